#pragma once
// Tournament model: one pairing file read into a tournament (CTournoi), its players
// (CPlayer) and their round records (CRonde); the result tables, the round pairing table,
// the standings and board orders, and the two JSON forms of a round.
//
// The records are plain data. A CTournoi reads its file once, on the first getter, and is
// meant for one request or one export; a CTournoi that is being read or changed is never
// shared between threads. The pages share loaded ones read-only (loaded_tournoi), each
// request working on its own copy.
//
// Number kinds matter: a whole 0 and a fractional 0.0 print differently in the JSON
// documents, so scores are held as `Points` (a value plus its kind).
#include <array>
#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "eventdb/pairingfile.h"
#include "foundation/dump.h"
#include "foundation/value.h"

namespace mv {

// A load, a conversion or a look-up of the tournament model that cannot be done.
class TournamentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A score with its kind: whole (0, 1, 2) or fractional (0.0, 0.5, 2.5). A sum is whole
// only when both terms are whole. Comparisons look at the value alone.
struct Points {
    double value = 0.0;
    bool fractional = false;

    static constexpr Points whole(long long v) { return {static_cast<double>(v), false}; }
    static constexpr Points real(double v) { return {v, true}; }
    // A whole or fractional JSON number; anything else throws TournamentError.
    static Points from_value(const Value& v);

    Value to_value() const;

    friend constexpr Points operator+(Points a, Points b) { return {a.value + b.value, a.fractional || b.fractional}; }
    Points& operator+=(Points b) { return *this = *this + b; }
    friend constexpr bool operator==(Points a, Points b) { return a.value == b.value; }
    friend constexpr std::partial_ordering operator<=>(Points a, Points b) { return a.value <=> b.value; }
};

// ---------------------------------------------------------------------------------------
// Result tables, title levels, pairing systems

inline constexpr int RESULT_CODE_MAX = 10;
// Each throws TournamentError for a code outside 0..10.
std::string_view code_resultat(int code);    // one-character code: "." "-" "=" "+" ...
std::string_view disp_resultat(int code);    // display text: "" "0" "X" "1" "F" "H" ...
Points point_code_resultat(int code);        // points of the result
Points point_ajust_code_resultat(int code);  // points in the adjusted score

// Title code -> level ("g" 10 ... "-" 1, "" 0).
const std::map<std::string, int>& titre_level();

inline constexpr int SUISSE_STANDARD = 0;
inline constexpr int SUISSE_HALEY = 1;
inline constexpr int SUISSE_SAD = 2;
inline constexpr int SUISSE_HALEYSOFT = 3;
inline constexpr int SUISSE_BAK = 10;
// Round robin ("Berger") and unsupported systems.
inline constexpr int SUISSE_NONE = -1;

// Level of a title code (blanks around it ignored, case kept). An unknown code, or a value
// that is not a text, prints "code titre inconnu :(<code>)" and answers 1.
int get_titre_level(const Value& fide_titre);

// ---------------------------------------------------------------------------------------
// Converters of raw column values

// "" for null and for the text "None", else the text form.
std::string smart_s(const Value& val);
// 0 for null; whole numbers as they are, fractional ones truncated, booleans 1/0, a text
// spelling a whole number (blanks around allowed). Other texts throw TournamentError.
long long smart_i(const Value& val);
// 0.0 for null, else the value as a real number (a text must spell a number).
double smart_f(const Value& val);
// "0" for null, else the text form.
std::string smart_is(const Value& val);
// A date as "YYYY-MM-DD": text dates are "/"-separated with the day at position `ijour`
// and the month at 1 - ijour; a date value keeps its first word; null or a text shorter
// than 8 characters gives "1930-01-01". A part that is not digits throws TournamentError.
std::string smart_d(const Value& val, int ijour);

// ---------------------------------------------------------------------------------------
// Records

// One round of one player. Record 0 (before round 1) holds only the totals; its pairing
// fields are absent (`has_pairing` false) and pairing_of() refuses them.
struct CRonde {
    bool has_pairing = false;
    // pairing fields, records 1..N
    int no_table = 0;
    int ref_adv = 0;         // opponent's Ref, 0 = none
    std::string couleur;     // "B" White, "N" Black, anything else: no board
    int res_code = 0;        // 0..10
    std::string disp_ronde;  // disp_resultat(res_code)
    // totals, every record
    Points point_ronde;
    Points reel_total;
    Points fictif_total;  // accelerated-pairing points of this record
    Points point_cumul;   // reel_total + fictif_total

    // The fields in their first-set order ("point_ronde", "point_cumul", "reel_total",
    // "fictif_total" for record 0; "no_table" ... "point_cumul" otherwise).
    Value fields() const;
};

struct CPlayer {
    CPlayer(int ref, std::string nom, std::string prenom) : ref(ref), nom(std::move(nom)), prenom(std::move(prenom)) {}

    int ref;
    std::string nom;  // "EXEMPT" for the bye row
    std::string prenom;
    std::string ne_le;  // smart_d of NeLe
    std::string titre_fide;
    int titre_level = 0;
    int elo = 0;  // the rating chosen by ClassElo, 0 = none
    std::string type_elo;
    int fixe = 0;  // fixed board, 0 = none
    std::array<Points, 3> departages{Points::real(0.0), Points::real(0.0), Points::real(0.0)};
    std::vector<CRonde> rondes;  // index = round number; 0 = before round 1
    Points reel_total = Points::real(0.0);
    Points all_total = Points::real(0.0);
    std::optional<Points> pts_adjust;  // set by the tie-breaks

    // Record r; TournamentError when the player has none (r < 0 or above the rounds).
    const CRonde& ronde(int r) const;
    CRonde& ronde(int r);
    // Record r with its pairing fields; TournamentError for record 0 or a missing one.
    const CRonde& pairing_of(int r) const;

    // The fields in first-set order, rondes as a map "0".."N" of CRonde::fields().
    Value fields() const;
};

// The record nodes of a player for the structural dump ("CPlayer", "CRonde" headers).
DumpRef dump_node(const CPlayer& player);

using PlayerMap = std::map<int, CPlayer>;  // by Ref, ascending

// The player of Ref `ref`; TournamentError when there is none.
const CPlayer& player_at(const PlayerMap& players, int ref);

// One board of a round's pairing table.
struct pairing_board {
    int B = 0;         // White's Ref
    int N = 0;         // Black's Ref
    std::string res;   // code_resultat of White's code then Black's
    std::string disp;  // "" without results, "1-F" for a bye on Black, else "1-0", "X-X"...

    Value to_value() const;  // {"B", "N", "res", "disp"}
};

// The pairing table of one round: boards in ascending order of the lower Ref.
struct table_info {
    std::vector<pairing_board> pairing;
};

// ---------------------------------------------------------------------------------------
// Tournament

class CTournoi {
public:
    explicit CTournoi(std::string fname);

    // Reset state: nothing read, isload false, dernier_ronde_non_complete 1000.
    void init_fields();
    // Reads the file unless already loaded. A failed load leaves isload false; the next
    // getter starts again from the header. Errors reach the caller.
    void load_tournoi();
    // Full second load.
    void reload();

    // Each loads first, then answers the tournament's own object (not a copy).
    Value& get_info();
    Value& get_infodb();
    PlayerMap& get_players();
    Value& get_playersdb();

    // The current round: dernier_ronde_non_complete for round robins and unsupported
    // systems, else dernier_ronde_avec_appariement. Throws on an unloaded tournament.
    int get_last_ronde() const;
    // Pairing table of round `rnd` (0: get_last_ronde()). Does not load; throws on an
    // unloaded tournament, a round without records or an opponent without a row.
    table_info get_pairing(int rnd = 0) const;
    // A copy whose round `rnd` holds these result codes (Ref, code) where the file's rows
    // now hold them, the rest as loaded: what a load after writing them would make. Throws
    // on an unloaded tournament or a Ref without a row.
    std::shared_ptr<CTournoi> with_results(int rnd, const std::vector<std::pair<int, int>>& codes) const;

    std::string fname;
    Value infodb;                       // every info entry, row order; null until read
    Value info;                         // NbrRondes, RondeActive, Nom, Homologation (+ callers' keys)
    std::vector<Value> departage_name;  // Dep1, Dep2, Dep3 as stored
    std::vector<std::string> departage_header;
    Value playerdb;  // every joueur row (row_dict), ascending Ref
    PlayerMap players;
    int suisse_mode = SUISSE_NONE;
    int suisse_seuil1 = 0;
    int suisse_seuil2 = 0;
    int no_exempt = 0;
    int dernier_ronde_non_complete = 1000;
    int dernier_ronde_complete = 0;
    int dernier_ronde_avec_appariement = 0;
    bool isload = false;
    // How long a load waits for a file that another program locks (then Trouble::busy).
    pairingfile::Wait read_wait = pairingfile::NO_WAIT;

private:
    void _load_tournoi_info();
    void _load_tournoi_players();
    void _build_players();
    table_info _affectation_table(int rnd) const;
    void require_loaded() const;
};

// The loaded tournament of a pairing file, shared read-only between threads and kept until
// the file changes (pairingfile's kept reads): the file is loaded at most once per version.
// While another program locks it, the last one loaded (current false); when none was, or
// the load fails, the error.
pairingfile::Kept<CTournoi> loaded_tournoi(const std::string& fname);

// The loaded tournament of `fname` kept for the file as it is now, if any, with the version
// of the file it serves for (for a write of ours that follows on the file's worker).
struct LoadedAt {
    std::shared_ptr<const CTournoi> tournoi;  // null: none kept
    pairingfile::Version version;
};
LoadedAt loaded_as_it_is(const std::string& fname);

// After that write (`written`: its span), the same brought up to date with the result codes
// it wrote in round `rnd` (Ref, code), kept for the file as the write left it: the next
// reader finds it without reading the file again. Only when the file was still at that
// version just before the commit: otherwise another program changed it meanwhile, and
// nothing is kept. Nothing is kept either when it cannot be made; nothing is thrown.
void keep_with_results(const std::string& fname, const LoadedAt& before,
                       const std::optional<pairingfile::WriteSpan>& written, int rnd,
                       const std::vector<std::pair<int, int>>& codes);

// ---------------------------------------------------------------------------------------
// Orders

// References in standings order after round `rnd`: point_cumul of record rnd descending,
// then elo descending, titre_level descending, nom, prenom; ties keep ascending Ref.
std::vector<int> get_players_sorted(const PlayerMap& trn_player, int rnd);

// Positions into `pairs` in board order for round `rnd` (scores before the round): boards
// whose Black is the bye last; then the leading score, the sum of both scores and the
// better player's key (points, elo, title level, nom, prenom); ties keep their order.
std::vector<std::size_t> sort_pairing(const std::vector<pairing_board>& pairs, int rnd, CTournoi& trn);

// ---------------------------------------------------------------------------------------
// Round JSON documents

// {"info": <trn info with "last_pairing_ronde">, "data": [rows in board order]}.
// `rnd` 0 means get_last_ronde(). `extra` is accepted and not read.
Value generate_json_rond(CTournoi& trn, int rnd, const Value& extra = Value::array());

// Adds the entries of side `color` ("B" or "N") of board `t1` to the row `tjs`.
void add_info_table_player(Value& tjs, std::string_view color, const pairing_board& t1, int rnd, CTournoi& trn);

// Score as text: the whole part alone when the fraction is under 0.1 ("3" for 3.0 and
// 3.05), else the shortest text of the number ("2.5").
std::string float2str(double f);
std::string float2str(const Value& f);

// The export form of a round: rows with "TrnId" (= xinfo), "Ronde", "Ord", "RES", "NUM",
// "p1", "p2"; with `f_with_ref` also "Ref1", "Ref2", the blocks' "Ref" and info "cur_ronde".
// A bye side (name "EXEMPT", on either colour) has "Pts" the number 0 and "Rating" "".
Value generate_json_rond_p12(CTournoi& trn, const Value& xinfo, int rnd, const Value& extra = Value::array(),
                             bool f_with_ref = false);

}  // namespace mv
