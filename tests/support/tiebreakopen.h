#pragma once
// The small open whose adjusted scores, tie-breaks and crosstable the tests work out by hand.
#include "foundation/value.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace mvtest::tiebreakopen {

inline constexpr int A = 1, B = 2, C = 3, D = 4, E = 5, BYE = 6;

// Five players over three played rounds of `nbr_rondes`, with the tie-breaks `dep1` to `dep3`:
//   round 1: A-B 1-0, C-D draw, E has the bye (1 point)
//   round 2: A-C draw, B-E 0-1, D has no opponent and a half-point bye (code 7)
//   round 3: E-A 0-1, B wins by forfeit against D (codes 6 and 5), C has the bye
inline mv::pairingfixture::Tournament open_fixture(const mv::Value& dep1, const mv::Value& dep2, const mv::Value& dep3,
                                                   int nbr_rondes = 5) {
    using mv::pairingfixture::Result;
    mv::pairingfixture::Tournament t = mv::pairingfixture::tournament("Open", nbr_rondes);
    t.set_info("Dep1", dep1).set_info("Dep2", dep2).set_info("Dep3", dep3);
    t.add("ALPHA", "Anne", 2000);
    t.add("BRAVO", "Bob", 1800);
    t.add("CHARLIE", "Cyd", 1600);
    t.add("DELTA", "Dan", 1700);
    t.add("ECHO", "Eve", 1500);
    t.add_bye();
    t.pair(1, A, B, Result::WhiteWins).pair(1, C, D, Result::Draw).bye(1, E, 3);
    t.pair(2, A, C, Result::Draw).pair(2, B, E, Result::BlackWins).set_round(D, 2, 0, "F", 7);
    t.pair(3, E, A, Result::BlackWins).pair_codes(3, B, D, 6, 5).bye(3, C, 3);
    return t;
}

}  // namespace mvtest::tiebreakopen
