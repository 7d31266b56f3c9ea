#pragma once
// The event export: one JSON document for the whole event (header block, tournament list,
// and per tournament its info, the rows of every paired round, its players and its
// crosstable), written as "i_event.json" (one line) and "i_event_indent.json" (indented by
// 4) in the folder "out" of the event folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/value.h"
#include "tournament/tournament.h"

namespace mv {

// {"format": "1.1", "prg": VERSION, "stamp": local "YYYY-MM-DD HH:MM:SS[.ffffff]",
//  "colors": the event section "colors"}.
Value json_params();
// The same as JSON text (json_dumps), all but the stamp written once per loaded event, and
// where the stamp's value lies in it (none when `stamp_size` is 0); `fixed`: the text before
// the stamp hashed (text_hash), then the text after it.
struct ParamsText {
    std::string text;
    std::size_t stamp_at = 0;
    std::size_t stamp_size = 0;
    std::uint64_t fixed = 0;
};
ParamsText json_params_text();

// Builds the document for the loaded event and writes both files. A tournament whose
// pairing file cannot be read or used is left out of "Trn" with the console line
// "!!!!ERROR export <title> <db_name>: <error>"; the others are exported. Each file is
// written to a temporary file of the same folder and renamed over the old one, so a reader
// sees the previous file or the new one, never a part. `event_dir` is not read. Failures to
// serialise or write "i_event.json" reach the caller; a failure of the indented copy is the
// console line "!!!!ERROR export i_event_indent.json: <error>" and its old version stays.
// Answers how many tournaments "Trn" holds.
std::size_t generate_json_interne_eventfile(std::string_view event_dir = "");

// The entry of one tournament: "info", "data" (round label "Rd01".. -> rows), "extra"
// (only when given and not empty), "players", "GA". `rnd` 0: rounds 1, 2, ... up to the
// first without boards; otherwise that round alone. Errors reach the caller.
Value generate_tournoi_intern2json(const std::string& db_name, const Value& xinfo, int rnd = 0,
                                   const Value& extra = Value());

// Stores the rows of round `rnd` under its label in json_data["data"] and answers rnd + 1;
// answers 0 (nothing stored) when the round has no boards. "info" of json_data follows the
// tournament's info map (which gains "last_pairing_ronde").
int add2json_internezedu_rond(CTournoi& trn, const Value& xinfo, Value& json_data, int rnd);

// The rows of round `rnd` in export form, without references.
Value internezedu2json(CTournoi& trn, const Value& xinfo, int rnd);

// json_trn["players"]: one map per joueur row of `db_name` except "EXEMPT", every value a
// text ("nom", "cat", "elo", "rapide", "blitz", "club", "CP").
void add2json_players(const std::string& db_name, Value& json_trn);

}  // namespace mv
