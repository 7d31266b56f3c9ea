#pragma once
// Tournament model: one pairing file read into a tournament (CTournoi), its players
// (CPlayer) and their round records (CRonde); the result tables, the round pairing table,
// the standings and board orders, and the two JSON forms of a round.
//
// The records are plain data. A CTournoi reads its file once, on the first getter, and is
// meant for one request or one export; a CTournoi that is being read or changed is never
// shared between threads. The pages share loaded ones read-only (loaded_tournoi), without
// their rows: a write of ours brings the shared one up to date from what it wrote.
//
// Number kinds matter: a whole 0 and a fractional 0.0 print differently in the JSON
// documents, so scores are held as `Points` (a value plus its kind).
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// A result code written by the server: the row of Ref `ref` whose opponent in round `rnd`
// is `adv` now holds `code` there.
struct ResultWrite {
    int rnd = 0;
    int ref = 0;
    int adv = 0;
    int code = 0;
};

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
    // A copy holding these result codes where the file's rows now hold them, the rest as
    // loaded: what a load after writing them would make, its rows too when it has them. Only
    // the players written and the round counters are worked out again. Throws on an unloaded
    // tournament, on one whose rows repeat a Ref or name two byes (a load decides those), and
    // on a write whose row the tournament does not have.
    std::shared_ptr<CTournoi> with_results(const std::vector<ResultWrite>& written) const;

    // Drops the rows (playerdb) of a loaded tournament but for each one's Ref, Federation,
    // Ligue and Club (a player's card shows them); it then answers no get_playersdb(): the
    // shared tournaments need the players only.
    void drop_rows();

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

    // Throws TournamentError unless loaded.
    void require_loaded() const;
    // The number of the load, or of the update by with_results, that this tournament (or
    // the one it was copied from) comes from; 0 before a load. Never given twice in a run:
    // two tournaments with one number hold the same.
    std::uint64_t serial() const { return serial_; }

private:
    void _load_tournoi_info();
    void _load_tournoi_players();
    void _build_players();
    void _count_rounds();
    table_info _affectation_table(int rnd) const;

    std::uint64_t serial_ = 0;
    bool rows_dropped_ = false;
    // Each Ref has one row and at most one row is the bye: a player's records are then all
    // its row made, and a write's change can be worked out from the players alone.
    bool one_row_each_ = false;
    // Players whose records leave the first incomplete round alone (the bye).
    std::vector<int> uncounted_;
};

// The loaded tournament of a pairing file (without its rows), shared read-only between
// threads and kept until the file changes (pairingfile's kept reads): the file is read at
// most once per version, and a write of ours brings it up to date (keep_after_write). While
// another program locks it, the last one loaded (current false); when none was, or the
// load fails, the error.
pairingfile::Kept<CTournoi> loaded_tournoi(const std::string& fname);

// The loaded tournament of `fname` kept for the file as it is now, if any, with the version
// of the file it serves for: taken by a write of ours on the file's worker before it writes.
// While it lives, readers that find nothing kept after our commit wait for what the write
// keeps (pairingfile::Keeping) rather than read the file.
struct LoadedAt {
    std::shared_ptr<const CTournoi> tournoi;  // null: none kept
    pairingfile::Version version;
    mutable pairingfile::Keeping keeping;
};
LoadedAt loaded_as_it_is(const std::string& fname);

// After a write of ours (`written`: its span; `results`: the codes it wrote, none for a
// check-in, which changes nothing of the tournament), the tournament kept before it brought
// up to date and kept for the file as the write left it: the next reader finds it without
// reading the file again. Only when the file was still at that version just before the
// commit: otherwise another program changed it meanwhile, and nothing is kept. Nothing is
// kept either when it cannot be made (the next reader reads the file); nothing is thrown.
// Ends `before`'s wait of the readers.
void keep_after_write(const std::string& fname, const LoadedAt& before,
                      const std::optional<pairingfile::WriteSpan>& written, const std::vector<ResultWrite>& results);
// What else is kept for a pairing file and made from its loaded tournament alone (the round
// feeds) is made again within keep_after_write: once the tournament brought up to date is
// kept, each function registered here is called with the file, the write's span and that
// tournament (the one kept before, unchanged by a check-in), before the readers that wait
// are let go. It keeps, for span.after, its values that were kept for span.before, made
// again or as they were; one it leaves is made by the next reader. It throws nothing.
using MadeFromTournoi =
    std::function<void(const std::string& fname, const pairingfile::WriteSpan& span, const CTournoi& now)>;
void remake_after_writes(MadeFromTournoi remake);

// The same for one board of round `rnd`: `codes` are its two players' (Ref, code).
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
// The same on a loaded tournament (throws on one not loaded).
std::vector<std::size_t> sort_pairing(const std::vector<pairing_board>& pairs, int rnd, const CTournoi& trn);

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

// The round feed's text: json_dumps of the "info" and of the "data" of
// generate_json_rond_p12(trn, trn_id, rnd, [], true), "TrnID" = trn_id added to the info,
// written from a loaded tournament that is only read (shared ones included). Throws as
// generate_json_rond_p12 does.
struct FeedText {
    std::string info;
    std::string data;                   // "[" rows joined by ", " "]"
    std::vector<std::size_t> row_ends;  // where each row's text ends in `data`
};
FeedText round_feed_text(const CTournoi& trn, const std::string& trn_id, int rnd);

}  // namespace mv
