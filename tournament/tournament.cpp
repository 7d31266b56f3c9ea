// Tournament records, result tables, converters and the loader of a pairing file.
#include "tournament/tournament.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "eventdb/pairingfile.h"
#include "foundation/boundedmap.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/textkit.h"

namespace mv {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so an accented letter stored
// in two bytes counts once. The text is not checked for valid UTF-8.
std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

struct ResultRow {
    std::string_view code;
    std::string_view disp;
    Points points;
    Points adjusted;
};

constexpr Points W0 = Points::whole(0);
constexpr Points W1 = Points::whole(1);
constexpr Points HALF = Points::real(0.5);

// A row's position is its result code, so rows must not be reordered: stored files hold the
// numbers. Points and adjusted points differ for codes 4, 5, 6 and 8; code 6, for example, scores
// 1 but adjusts to 0.5.
constexpr std::array<ResultRow, RESULT_CODE_MAX + 1> kResults{{
    {".", "", W0, W0},
    {"-", "0", W0, W0},
    {"=", "X", HALF, HALF},
    {"+", "1", W1, W1},
    {"<", "F", W0, HALF},
    {"!", "F", W0, HALF},
    {">", "1", W1, HALF},
    {")", "H", HALF, HALF},
    {"(", "h", W0, HALF},
    {"0", "0", W0, W0},
    {"?", "?", W0, W0},
}};

const ResultRow& result_row(int code) {
    // The check comes before the cast, since a negative code would turn into a huge index. Callers
    // also use this function just to reject a bad code.
    if (code < 0 || code > RESULT_CODE_MAX) throw TournamentError("result code out of range: " + std::to_string(code));
    return kResults[static_cast<std::size_t>(code)];
}

int to_int(long long v, std::string_view what) {
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw TournamentError(std::string(what) + " out of range: " + std::to_string(v));
    return static_cast<int>(v);
}

// Column look-up in joueur rows. The rows of one statement share their column order, so
// the position found in one row is tried first in the next.
class Column {
public:
    explicit Column(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    const Value& in(const Value& row) {
        if (row.is_object()) {
            const auto& obj = row.get_ref<const Value::object_t&>();
            // The remembered position is only a hint: a row may be shorter or ordered differently,
            // so both the size and the name are checked before it is used. When it misses, the
            // scan below finds the column and moves the hint. The answer refers into the row and
            // lives no longer than it.
            if (pos_ < obj.size()) {
                const auto& entry = *(obj.begin() + static_cast<std::ptrdiff_t>(pos_));
                if (entry.first == name_) return entry.second;
            }
            for (std::size_t i = 0; i < obj.size(); ++i) {
                const auto& entry = *(obj.begin() + static_cast<std::ptrdiff_t>(i));
                if (entry.first == name_) {
                    pos_ = i;
                    return entry.second;
                }
            }
        }
        throw TournamentError("joueur: missing column " + name_);
    }

private:
    std::string name_;
    std::size_t pos_ = 0;
};

// An empty (null) cell reads as 0 through smart_i. A missing column throws, and so does a value
// that does not fit an int.
int whole_column(Column& col, const Value& row) { return to_int(smart_i(col.in(row)), col.name()); }

// Only a missing entry throws; a null one is returned as it is, and the caller decides whether
// null will do. The reference points into infodb.
const Value& info_entry(const Value& infodb, const std::string& name) {
    const auto it = infodb.find(name);
    if (it == infodb.end()) throw TournamentError("info: missing entry " + name);
    return *it;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Points

Points Points::from_value(const Value& v) {
    if (v.is_number_integer()) return whole(v.get<long long>());
    if (v.is_number_float()) return real(v.get<double>());
    throw TournamentError("not a number: " + text_form(v));
}

// Keeps the difference between whole and real points in the output: a whole 1 becomes the integer
// 1, a real 1 the floating-point 1.0.
Value Points::to_value() const {
    if (fractional) return Value(value);
    return Value(static_cast<long long>(value));
}

// ---------------------------------------------------------------------------------------
// Tables

std::string_view code_resultat(int code) { return result_row(code).code; }
std::string_view disp_resultat(int code) { return result_row(code).disp; }
Points point_code_resultat(int code) { return result_row(code).points; }
Points point_ajust_code_resultat(int code) { return result_row(code).adjusted; }

const std::map<std::string, int>& titre_level() {
    static const std::map<std::string, int> levels{
        {"g", 10}, {"m", 9}, {"gf", 8}, {"mf", 7}, {"f", 6}, {"ff", 5}, {"c", 4}, {"cf", 3}, {"-", 1}, {"", 0},
    };
    return levels;
}

// The title is trimmed but compared with its case. An empty title gives 0, whereas an unknown one
// is reported on the console and gives 1, the same level as "-".
int get_titre_level(const Value& fide_titre) {
    if (fide_titre.is_string()) {
        const auto& levels = titre_level();
        const auto it = levels.find(std::string(trim(fide_titre.get_ref<const std::string&>())));
        if (it != levels.end()) return it->second;
    }
    console_line("code titre inconnu :(" + text_form(fide_titre) + ")");
    return 1;
}

// ---------------------------------------------------------------------------------------
// Converters

std::string smart_s(const Value& val) {
    if (val.is_null()) return {};
    if (val.is_string() && val.get_ref<const std::string&>() == "None") return {};
    return text_form(val);
}

long long smart_i(const Value& val) {
    if (val.is_null()) return 0;
    if (val.is_number_integer()) return val.get<long long>();
    if (val.is_number_float()) {
        const double d = val.get<double>();
        // The bound sits just below the largest long long (about 9.22e18), because converting a
        // double outside that range is undefined behaviour. Within it the fraction is cut towards
        // zero: 3.9 gives 3 and -3.9 gives -3.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw TournamentError("not a whole number: " + text_form(val));
        return static_cast<long long>(std::trunc(d));
    }
    if (val.is_boolean()) return val.get<bool>() ? 1 : 0;
    if (val.is_string()) {
        if (auto v = parse_whole(val.get_ref<const std::string&>())) return *v;
    }
    throw TournamentError("not a whole number: " + repr_form(val));
}

double smart_f(const Value& val) {
    if (val.is_null()) return 0.0;
    if (val.is_number()) return val.get<double>();
    if (val.is_boolean()) return val.get<bool>() ? 1.0 : 0.0;
    if (val.is_string()) {
        const std::string text(trim(val.get_ref<const std::string&>()));
        if (!text.empty()) {
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            // The conversion must use up the whole trimmed text, so "12x" throws instead of
            // reading as 12. Blank text throws as well.
            if (end == text.c_str() + text.size()) return d;
        }
    }
    throw TournamentError("not a number: " + repr_form(val));
}

std::string smart_is(const Value& val) {
    if (val.is_null()) return "0";
    return text_form(val);
}

// Turns a slash-separated date into year-month-day. ijour is the position of the day, 0 or 1, and
// the month takes the other one: with ijour 1, "03/25/1985" becomes "1985-03-25". Null, or a text
// under 8 characters, gives the default date.
std::string smart_d(const Value& val, int ijour) {
    static const std::string kDefault = "1930-01-01";
    if (val.is_null()) return kDefault;
    const std::string text = text_form(val);
    if (code_point_count(text) < 8) return kDefault;
    const std::string first_word = split(trim(text), ' ').front();
    const auto parts = split(first_word, '/');
    // Without three slash-separated parts the first word is returned unchecked, so "1985-03-25
    // 00:00:00" becomes "1985-03-25".
    if (parts.size() < 3) return std::string(first_word);
    auto read = [&](int pos) -> long long {
        if (pos < 0 || pos > 2) throw TournamentError("date part position out of range");
        // The leading zero lets an empty part read as 0 instead of failing.
        std::string digits = "0";
        digits += trim(parts[static_cast<std::size_t>(pos)]);
        if (auto v = parse_digits(digits)) return *v;
        throw TournamentError("not a date: " + std::string(first_word));
    };
    const long long day = read(ijour);
    const long long month = read(1 - ijour);
    long long year = read(2);
    // Short years belong to the 1900s: 85 becomes 1985 and 5 becomes 1905.
    if (year < 1000) year += 1900;
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", year, month, day);
    return buf;
}

// ---------------------------------------------------------------------------------------
// Records

Value CRonde::fields() const {
    Value f = Value::object();
    // The load creates record 0, the state before round 1, without a pairing, so it shows its
    // scores alone.
    if (!has_pairing) {
        f["point_ronde"] = point_ronde.to_value();
        f["point_cumul"] = point_cumul.to_value();
        f["reel_total"] = reel_total.to_value();
        f["fictif_total"] = fictif_total.to_value();
        return f;
    }
    f["no_table"] = no_table;
    f["ref_adv"] = ref_adv;
    f["couleur"] = couleur;
    f["res_code"] = res_code;
    f["point_ronde"] = point_ronde.to_value();
    f["disp_ronde"] = disp_ronde;
    f["reel_total"] = reel_total.to_value();
    f["fictif_total"] = fictif_total.to_value();
    f["point_cumul"] = point_cumul.to_value();
    return f;
}

// Round 0 is valid and means the record before the first round. The sign is tested before the
// cast, which would otherwise turn a negative round into a large index.
const CRonde& CPlayer::ronde(int r) const {
    if (r < 0 || static_cast<std::size_t>(r) >= rondes.size())
        throw TournamentError("player " + std::to_string(ref) + " has no round " + std::to_string(r));
    return rondes[static_cast<std::size_t>(r)];
}

// Casting const away is allowed here because the player itself is not const in this overload, and
// it keeps the range check in one place.
CRonde& CPlayer::ronde(int r) { return const_cast<CRonde&>(std::as_const(*this).ronde(r)); }

const CRonde& CPlayer::pairing_of(int r) const {
    const CRonde& rec = ronde(r);
    if (!rec.has_pairing) throw TournamentError("round record " + std::to_string(r) + " has no pairing");
    return rec;
}

Value CPlayer::fields() const {
    Value f = Value::object();
    f["ref"] = ref;
    f["nom"] = nom;
    f["prenom"] = prenom;
    f["ne_le"] = ne_le;
    f["titre_fide"] = titre_fide;
    f["titre_level"] = titre_level;
    f["elo"] = elo;
    f["type_elo"] = type_elo;
    f["fixe"] = fixe;
    Value deps = Value::array();
    for (const auto& d : departages) deps.push_back(d.to_value());
    f["departages"] = std::move(deps);
    Value rds = Value::object();
    for (std::size_t r = 0; r < rondes.size(); ++r) rds[std::to_string(r)] = rondes[r].fields();
    f["rondes"] = std::move(rds);
    f["reel_total"] = reel_total.to_value();
    f["all_total"] = all_total.to_value();
    // The key is absent until an adjusted score has been set, which a reader can tell apart from a
    // score of 0.
    if (pts_adjust) f["pts_adjust"] = pts_adjust->to_value();
    return f;
}

DumpRef dump_node(const CPlayer& player) {
    // Named because items() refers to the value it walks; a temporary could be gone before the
    // loop ends.
    const Value f = player.fields();
    std::vector<std::pair<std::string, DumpRef>> attrs;
    for (const auto& [key, val] : f.items()) {
        // The rounds are taken from the player's records and not from the field value, where they
        // are objects under text keys. This way the dump shows numeric keys and each round as a
        // CRonde record.
        if (key == "rondes") {
            std::vector<std::pair<Value, DumpRef>> entries;
            for (std::size_t r = 0; r < player.rondes.size(); ++r) {
                std::vector<std::pair<std::string, DumpRef>> ra;
                const Value rf = player.rondes[r].fields();
                for (const auto& [rk, rv] : rf.items()) ra.emplace_back(rk, DumpNode::make_scalar(rv));
                entries.emplace_back(Value(static_cast<long long>(r)), DumpNode::make_record("CRonde", std::move(ra)));
            }
            attrs.emplace_back(key, DumpNode::make_map(std::move(entries)));
        } else if (val.is_array()) {
            std::vector<DumpRef> items;
            for (const auto& item : val) items.push_back(DumpNode::make_scalar(item));
            attrs.emplace_back(key, DumpNode::make_list(std::move(items)));
        } else {
            attrs.emplace_back(key, DumpNode::make_scalar(val));
        }
    }
    return DumpNode::make_record("CPlayer", std::move(attrs));
}

Value pairing_board::to_value() const {
    Value v = Value::object();
    v["B"] = B;
    v["N"] = N;
    v["res"] = res;
    v["disp"] = disp;
    return v;
}

// ---------------------------------------------------------------------------------------
// Tournament

CTournoi::CTournoi(std::string fname) : fname(std::move(fname)) { init_fields(); }

// Puts the loaded state back to that of a new tournament. The 1000 stands only until
// _load_tournoi_info replaces it with the number of rounds. rows_dropped_ is not touched here;
// reload clears it.
void CTournoi::init_fields() {
    infodb = Value();
    info = Value();
    playerdb = Value();
    isload = false;
    dernier_ronde_non_complete = 1000;
    dernier_ronde_avec_appariement = 0;
    dernier_ronde_complete = 0;
    no_exempt = 0;
    suisse_seuil2 = 0;
    suisse_seuil1 = 0;
    departage_name.clear();
    departage_header.clear();
    players.clear();
    suisse_mode = SUISSE_NONE;
}

namespace {
// Shared by all tournaments of the process. The atomic increment gives each load and each
// with_results copy its own number, even when several threads work at once.
std::atomic<std::uint64_t> last_serial{0};
}  // namespace

void CTournoi::load_tournoi() {
    if (isload) return;
    // The info must be read first, since building the players needs the number of rounds, the
    // rating class and the pairing mode. isload is set only after both steps, so a load that
    // throws leaves the tournament marked as not loaded and the next getter tries again.
    _load_tournoi_info();
    _load_tournoi_players();
    isload = true;
    serial_ = ++last_serial;
}

void CTournoi::reload() {
    init_fields();
    // The load brings back full rows, so get_playersdb may hand them out again.
    rows_dropped_ = false;
    load_tournoi();
}

Value& CTournoi::get_info() {
    load_tournoi();
    return info;
}

Value& CTournoi::get_infodb() {
    load_tournoi();
    return infodb;
}

PlayerMap& CTournoi::get_players() {
    load_tournoi();
    return players;
}

Value& CTournoi::get_playersdb() {
    load_tournoi();
    // After drop_rows playerdb still holds rows, but cut to a few columns; throwing here keeps a
    // caller from taking them for full ones.
    if (rows_dropped_) throw TournamentError("rows not kept: " + fname);
    return playerdb;
}

// Const methods cannot start a load, so they demand one that has already happened.
void CTournoi::require_loaded() const {
    if (!isload) throw TournamentError("tournament not loaded: " + fname);
}

int CTournoi::get_last_ronde() const {
    require_loaded();
    // Without a Swiss mode this is the first round with a missing result, or the last round when
    // none is missing. In the Swiss modes it is the last round in which a player has a colour, 0
    // when nothing is paired yet, and then loops over rounds 1..rnd do nothing.
    return suisse_mode == SUISSE_NONE ? dernier_ronde_non_complete : dernier_ronde_avec_appariement;
}

void CTournoi::_load_tournoi_info() {
    const auto rows = pairingfile::read_info(fname, read_wait);
    infodb = Value::object();
    info = Value::object();
    departage_name.clear();
    for (const auto& row : rows) {
        if (row.size() < 2) throw TournamentError("info: a row needs a name and a value");
        // When a name occurs twice, the later row wins.
        infodb[smart_s(row[0])] = row[1];
    }
    for (const char* key : {"NbrRondes", "RondeActive"}) {
        const Value& v = info_entry(infodb, key);
        // Checked explicitly because smart_i would quietly turn null into 0, and the tournament
        // would load with no rounds.
        if (v.is_null()) throw TournamentError(std::string("info: ") + key + " is empty");
        info[key] = to_int(smart_i(v), key);
    }
    info["Nom"] = info_entry(infodb, "Nom");
    info["Homologation"] = info_entry(infodb, "Homologation");
    // Starts at the last round; _build_players only ever lowers it, to the first round with a
    // missing result.
    dernier_ronde_non_complete = info["NbrRondes"].get<int>();
    for (const char* key : {"Dep1", "Dep2", "Dep3"}) departage_name.push_back(info_entry(infodb, key));
    // One empty header for each of the three names, so that a tie-break can be stored by its
    // index. A header stays empty when its tie-break has no name.
    departage_header.assign(3, std::string());
}

namespace {

// True the first time the player `ref` is met without a rating in this version of `file`,
// the file as a pairing program saved it (its identity): the server's own result and
// check-in writes change no rating, and each export reloads every file, so reloads and
// writes report nobody twice. A few hundred files are remembered at most.
bool first_unrated_report(const std::string& file, int ref) {
    struct Seen {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
        std::set<int> refs;
    };
    // Guards the map below, which all loads share. The file's version is read before the lock is
    // taken, so no thread waits for another one's file access.
    static std::mutex mutex;
    static ClearedWhenFull<std::string, Seen> files(256);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    if (const auto version = pairingfile::version_of(file)) identity.emplace(version->dev, version->ino);
    std::lock_guard lock(mutex);
    Seen& seen = files[file];
    // A different identity means the file was replaced, so its ratings may have changed and
    // reporting starts afresh. A file whose version cannot be read has no identity, and two such
    // reads compare equal.
    if (seen.identity != identity) {
        seen.identity = identity;
        seen.refs.clear();
    }
    // The insertion succeeds only for a new ref, so it both answers the question and remembers the
    // player.
    return seen.refs.insert(ref).second;
}

}  // namespace

void CTournoi::_load_tournoi_players() {
    playerdb = pairingfile::read_players(fname, read_wait);
    _build_players();
}

namespace {

// A player's scores from its result codes: each record's points, the running real points,
// the accelerated pairings' fictitious points on the early records, and the player's totals.
// Record 0's totals start from the whole 0 again.
void score_player(CPlayer& player, int nb_rondes, int mode, int seuil1, int seuil2) {
    // Expects record 0 and one record for every round. Each score field is set anew, so the
    // function can run again on scored records, as with_results does after changing a code.
    auto& rondes = player.rondes;
    CRonde& before = rondes.at(0);
    before.point_ronde = Points::whole(0);
    before.reel_total = Points::whole(0);
    before.fictif_total = Points::whole(0);
    before.point_cumul = before.reel_total + before.fictif_total;
    // The round counter: all_total reads the fictitious points of the record it ends on.
    int counter = 0;
    Points total = Points::real(0.0);
    for (int r = 1; r <= nb_rondes; ++r) {
        counter = r;
        CRonde& rec = rondes[static_cast<std::size_t>(r)];
        rec.point_ronde = point_code_resultat(rec.res_code);
        rec.disp_ronde = std::string(disp_resultat(rec.res_code));
        total += rec.point_ronde;
        rec.reel_total = total;
        rec.fictif_total = Points::whole(0);
        rec.point_cumul = rec.reel_total + rec.fictif_total;
    }

    // Accelerated pairings: fictitious points on the early records. Records the tournament
    // does not have (too few rounds) simply get none.
    const int last_record = nb_rondes;
    auto add_fictif = [&](int k, Points f) {
        CRonde& rec = rondes[static_cast<std::size_t>(k)];
        // fictif_total is replaced but point_cumul is added to, so each record may get this once
        // per run, after the loop above has set point_cumul back.
        rec.fictif_total = f;
        rec.point_cumul = rec.point_cumul + f;
    };
    // Players at or above seuil1 get 1 point on records 0 and 1, and HaleySoft adds a half on
    // record 2. The counter then rests on record 1, or 0 without rounds, so a real total of 3
    // gives an all_total of 4. Record 2 does not move the counter.
    if ((mode == SUISSE_HALEY || mode == SUISSE_HALEYSOFT) && player.elo >= seuil1) {
        for (int k = 0; k <= 1 && k <= last_record; ++k) {
            counter = k;
            add_fictif(k, Points::whole(1));
        }
        if (mode == SUISSE_HALEYSOFT && 2 <= last_record) add_fictif(2, HALF);
    } else if (mode == SUISSE_SAD) {
        const double half_rounds = static_cast<double>(nb_rondes) / 2.0;
        // The last three records get nothing: with 7 rounds the points go to records 0 to 4. With
        // fewer than 3 rounds the loop does not run and the counter stays on the last round.
        for (int k = 0; k <= nb_rondes - 3; ++k) {
            counter = k;
            // The real total after round k decides the amount, so the running totals must be
            // complete by now.
            const double r = rondes[static_cast<std::size_t>(k)].reel_total.value;
            Points f;
            if (player.elo >= seuil1) {
                f = Points::whole(2);
            } else if (player.elo >= seuil2) {
                f = r >= 3 ? Points::whole(2) : r >= 1.5 ? Points::real(1.5) : Points::whole(1);
            } else {
                // The order of the tests matters. With 9 rounds, half is 4.5, so 4.5 points
                // already earn 2 and the 1.5 step is never reached. With 11 rounds, half is 5.5,
                // and 5 points earn 1.5.
                f = r >= half_rounds ? Points::whole(2)
                    : r >= 4.5       ? Points::real(1.5)
                    : r >= 3         ? Points::whole(1)
                    : r >= 1.5       ? HALF
                                     : Points::whole(0);
            }
            add_fictif(k, f);
        }
    }

    player.reel_total = total;
    // For a player without acceleration the counter is still on the last round, whose fictitious
    // points are 0, and all_total equals the real total.
    player.all_total = total + rondes[static_cast<std::size_t>(counter)].fictif_total;
}

}  // namespace

void CTournoi::_build_players() {
    players.clear();
    uncounted_.clear();
    const int nb_rondes = info.at("NbrRondes").get<int>();

    // ClassElo holds the name of the rating column itself. The kind of rating sits in a matching
    // column, with "Fide" for any class other than Rapide and Blitz.
    const std::string class_elo = smart_s(info_entry(infodb, "ClassElo"));
    const std::string& rating_col = class_elo;
    const std::string kind_col = class_elo == "Rapide" ? "RapideFide" : class_elo == "Blitz" ? "BlitzFide" : "Fide";

    const std::string pairing = smart_s(info_entry(infodb, "Pairing"));
    // Called only for the accelerated modes, so a file with another pairing mode loads even
    // without EloBase1 and EloBase2.
    auto thresholds = [&] {
        suisse_seuil1 = to_int(smart_i(info_entry(infodb, "EloBase1")), "EloBase1");
        suisse_seuil2 = to_int(smart_i(info_entry(infodb, "EloBase2")), "EloBase2");
    };
    if (pairing == "Standard") {
        suisse_mode = SUISSE_STANDARD;
    } else if (pairing == "Haley") {
        suisse_mode = SUISSE_HALEY;
        thresholds();
    } else if (pairing == "SAD") {
        suisse_mode = SUISSE_SAD;
        thresholds();
    } else if (pairing == "HaleySoft") {
        suisse_mode = SUISSE_HALEYSOFT;
        thresholds();
    } else if (pairing == "Berger") {
        suisse_mode = SUISSE_NONE;
    } else {
        console_line("MODE " + pairing + " non pris en charge");
        // An unknown mode is reported and treated like Berger, so the load goes on without
        // acceleration and get_last_ronde goes by missing results.
        suisse_mode = SUISSE_NONE;
    }

    // Built once for all rows, since each Column keeps the position it found. A single Column
    // shared between names could not do that.
    Column c_ref("Ref"), c_nom("Nom"), c_prenom("Prenom"), c_nele("NeLe"), c_titre("FideTitre"), c_rating(rating_col),
        c_kind(kind_col), c_fixe("Fixe");
    struct RoundColumns {
        Column adv, cl, res;
    };
    std::vector<RoundColumns> round_cols;
    for (int r = 1; r <= nb_rondes; ++r) {
        round_cols.push_back({Column(pairingfile::round_column(r, "Adv")), Column(pairingfile::round_column(r, "Cl")),
                              Column(pairingfile::round_column(r, "Res"))});
    }

    std::size_t rows = 0;
    int byes = 0;
    for (const Value& row : playerdb) {
        ++rows;
        CPlayer player(whole_column(c_ref, row), smart_s(c_nom.in(row)), smart_s(c_prenom.in(row)));
        // The 1 says that the day is the second part of the date, after the month.
        player.ne_le = smart_d(c_nele.in(row), 1);
        player.titre_fide = smart_s(c_titre.in(row));
        player.titre_level = get_titre_level(player.titre_fide);
        if (player.nom == "EXEMPT") {
            no_exempt = player.ref;
            ++byes;
        }
        // The bye's own row is not counted, because no_exempt was set just above. Its ref goes
        // into uncounted_, as no_exempt keeps only the last bye when there are several, and
        // _count_rounds must leave out the same players.
        const bool counted = player.ref != no_exempt;
        if (!counted) uncounted_.push_back(player.ref);

        const int elo = whole_column(c_rating, row);
        // The order of the tests matters: first_unrated_report remembers the player it is asked
        // about, so it must be called only for one that is counted and has no rating.
        if (elo == 0 && counted && first_unrated_report(fname, player.ref))
            console_line("WARN : " + player.nom + " sans Elo");
        player.elo = elo;
        player.type_elo = smart_s(c_kind.in(row));
        player.fixe = whole_column(c_fixe, row);

        auto& rondes = player.rondes;
        rondes.reserve(static_cast<std::size_t>(nb_rondes) + 1);
        // Record 0 comes first so that rondes[r] is round r.
        rondes.emplace_back();
        for (int r = 1; r <= nb_rondes; ++r) {
            RoundColumns& cols = round_cols[static_cast<std::size_t>(r - 1)];
            CRonde rec;
            rec.has_pairing = true;
            rec.no_table = 0;
            rec.ref_adv = whole_column(cols.adv, row);
            rec.couleur = smart_s(cols.cl.in(row));
            rec.res_code = whole_column(cols.res, row);
            // Checked here, as the load reads each code: a code outside the tables fails it.
            result_row(rec.res_code);

            // Keeps the lowest round with a missing result among counted players; colour "F" does
            // not hold a round open. If 9 rounds are planned and the first code 0 is in round 4,
            // this gives 4 and the last complete round is 3.
            if (rec.res_code == 0 && counted && rec.couleur != "F" && r < dernier_ronde_non_complete)
                dernier_ronde_non_complete = r;
            if ((rec.couleur == "N" || rec.couleur == "B") && dernier_ronde_avec_appariement < r)
                dernier_ronde_avec_appariement = r;
            rondes.push_back(std::move(rec));
        }
        score_player(player, nb_rondes, suisse_mode, suisse_seuil1, suisse_seuil2);

        // Copied before the move, because the player is moved from in the same call. A repeated
        // Ref replaces the earlier player.
        const int ref = player.ref;
        players.insert_or_assign(ref, std::move(player));
    }
    dernier_ronde_complete = dernier_ronde_non_complete - 1;
    // Fewer players than rows means that a Ref was repeated. with_results relies on this flag,
    // since the records alone could not then reproduce what a load of the rows gives.
    one_row_each_ = rows == players.size() && byes <= 1;
}

// The round counters from the players' records, as the load works them out from the rows
// (the same when each Ref has one row).
void CTournoi::_count_rounds() {
    // Both counters start over, because a new result can move the first incomplete round up, while
    // the loop can only lower it.
    const int nb_rondes = info.at("NbrRondes").get<int>();
    dernier_ronde_non_complete = nb_rondes;
    dernier_ronde_avec_appariement = 0;
    for (const auto& [ref, player] : players) {
        const bool counted = std::find(uncounted_.begin(), uncounted_.end(), ref) == uncounted_.end();
        for (int r = 1; r <= nb_rondes; ++r) {
            const CRonde& rec = player.rondes[static_cast<std::size_t>(r)];
            if (rec.res_code == 0 && counted && r < dernier_ronde_non_complete && rec.couleur != "F")
                dernier_ronde_non_complete = r;
            if (dernier_ronde_avec_appariement < r && (rec.couleur == "N" || rec.couleur == "B"))
                dernier_ronde_avec_appariement = r;
        }
    }
    dernier_ronde_complete = dernier_ronde_non_complete - 1;
}

void CTournoi::drop_rows() {
    require_loaded();
    // Only what a player's card shows beside the players' records stays of each row.
    Value kept = Value::array();
    for (const Value& row : playerdb) {
        Value cut = Value::object();
        for (const char* column : {"Ref", "Federation", "Ligue", "Club"})
            if (const auto it = row.find(column); it != row.end()) cut[column] = *it;
        kept.push_back(std::move(cut));
    }
    playerdb = std::move(kept);
    // From here on get_playersdb throws, and with_results leaves the rows alone because their
    // result columns are gone.
    rows_dropped_ = true;
}

std::shared_ptr<CTournoi> CTournoi::with_results(const std::vector<ResultWrite>& written) const {
    require_loaded();
    if (!one_row_each_) throw TournamentError("joueur: a Ref with several rows or several byes: read again");
    // All changes go into a full copy. This tournament stays as it is for those still using it,
    // and a throw further down discards the copy.
    auto out = std::make_shared<CTournoi>(*this);
    const int nb_rondes = info.at("NbrRondes").get<int>();
    std::vector<int> changed;
    for (const ResultWrite& w : written) {
        const auto it = out->players.find(w.ref);
        if (it == out->players.end()) throw TournamentError("joueur: no row for a result written");
        if (w.rnd < 1 || w.rnd > nb_rondes) throw TournamentError("joueur: no round " + std::to_string(w.rnd));
        CRonde& rec = it->second.rondes[static_cast<std::size_t>(w.rnd)];
        // The result was meant for a particular opponent; if the record names another one, the
        // pairing is not the one the writer saw.
        if (rec.ref_adv != w.adv) throw TournamentError("joueur: a result written for another pairing");
        // Called only for its range check, before the code is stored.
        result_row(w.code);
        rec.res_code = w.code;
        changed.push_back(w.ref);
    }
    // Rescoring waits until all codes are in place. A player with several results is scored more
    // than once, which gives the same scores.
    for (int ref : changed)
        score_player(out->players.at(ref), nb_rondes, out->suisse_mode, out->suisse_seuil1, out->suisse_seuil2);
    out->_count_rounds();
    // The copy brought the old serial along and needs its own, as its results differ.
    out->serial_ = ++last_serial;
    // Full rows get the same codes as the records, so that the two still agree.
    if (!out->playerdb.is_null() && !out->rows_dropped_) {
        Column c_ref("Ref");
        for (Value& row : out->playerdb) {
            const int ref = whole_column(c_ref, row);
            for (const ResultWrite& w : written) {
                if (w.ref != ref) continue;
                const auto it = row.find(pairingfile::round_column(w.rnd, "Res"));
                if (it == row.end())
                    throw TournamentError("joueur: missing column " + pairingfile::round_column(w.rnd, "Res"));
                *it = w.code;
            }
        }
    }
    return out;
}

namespace {

// Memory of a value, roughly: the nodes, and the texts too long to sit inside them.
std::size_t value_bytes(const Value& v) {
    std::size_t n = sizeof(Value);
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (text.size() > 15) n += text.capacity();
    } else if (v.is_object()) {
        for (const auto& [key, item] : v.get_ref<const Value::object_t&>())
            n += sizeof(std::string) + (key.size() > 15 ? key.capacity() : 0) + value_bytes(item);
    } else if (v.is_array()) {
        for (const auto& item : v) n += value_bytes(item);
    }
    return n;
}

// An estimate: the names and round records are counted by capacity, the memory they reserve, while
// smaller texts such as colours are left out.
std::size_t tournoi_bytes(const CTournoi& trn) {
    std::size_t n = sizeof(CTournoi) + value_bytes(trn.infodb) + value_bytes(trn.info) + value_bytes(trn.playerdb);
    for (const auto& [ref, player] : trn.players) {
        n += sizeof(CPlayer) + 64 + player.nom.capacity() + player.prenom.capacity();
        n += player.rondes.capacity() * sizeof(CRonde);
    }
    return n;
}

}  // namespace

namespace {
// Reading, looking up and keeping after a write must all use this one key, or a tournament kept by
// one would not be found by the others.
constexpr const char* LOADED_KEY = "tournoi";
}  // namespace

pairingfile::Kept<CTournoi> loaded_tournoi(const std::string& fname) {
    return pairingfile::kept_read<CTournoi>(fname, LOADED_KEY, [&] {
        auto trn = std::make_shared<CTournoi>(fname);
        trn->load_tournoi();
        // Dropped before the size is measured, so that the size describes what is really kept. The
        // size is taken before trn is moved away.
        trn->drop_rows();
        const std::size_t bytes = tournoi_bytes(*trn);
        return pairingfile::Reading<CTournoi>{std::move(trn), bytes};
    });
}

namespace {

// Registered once each, as their modules load; never destroyed (a module's code).
std::mutex remakers_mutex;
std::vector<MadeFromTournoi>& remakers_list() {
    // Created on first use, so a module may register while static objects are still being set up,
    // whatever their order.
    static auto& list = *new std::vector<MadeFromTournoi>;
    return list;
}
std::vector<MadeFromTournoi> remakers() {
    std::lock_guard lock(remakers_mutex);
    // Returns a copy, so the lock is released before any remake runs. A remake may take long, or
    // register another, without blocking on this mutex.
    return remakers_list();
}

}  // namespace

void remake_after_writes(MadeFromTournoi remake) {
    std::lock_guard lock(remakers_mutex);
    remakers_list().push_back(std::move(remake));
}

// Meant to be called before a write, with the answer passed on to keep_after_write. An empty
// answer, whether nothing was kept or something failed, makes that function keep nothing.
LoadedAt loaded_as_it_is(const std::string& fname) {
    try {
        const auto seen = pairingfile::version_read(fname);
        if (!seen) return {};
        auto kept = pairingfile::kept_sure<CTournoi>(fname, LOADED_KEY, *seen);
        if (!kept) return {};
        return {std::move(kept), *seen, pairingfile::Keeping(fname)};
    } catch (const std::exception&) {
        return {};
    }
}

void keep_after_write(const std::string& fname, const LoadedAt& before,
                      const std::optional<pairingfile::WriteSpan>& written, const std::vector<ResultWrite>& results) {
    // Whatever is kept, the readers that wait for it are let go on the way out.
    struct End {
        const LoadedAt& before;
        // Being a destructor, this runs on the early return as well as after an exception, so
        // waiting readers are released on each path.
        ~End() { before.keeping.end(); }
    } end{before};
    // The write must have started from the very version the kept tournament was read at. Otherwise
    // another write came in between, and adding these results would miss its changes.
    if (!before.tournoi || !written || !(written->before == before.version)) return;
    try {
        // A check-in changes nothing the tournament holds: the same one serves the new version.
        std::shared_ptr<const CTournoi> trn = before.tournoi;
        if (!results.empty()) trn = before.tournoi->with_results(results);
        const std::size_t bytes = tournoi_bytes(*trn);
        // The tournament is kept before the remakes run, so one that throws stops the later
        // remakes but does not undo this step.
        pairingfile::keep_written<CTournoi>(fname, LOADED_KEY, pairingfile::Reading<CTournoi>{trn, bytes}, *written);
        for (const auto& remake : remakers()) remake(fname, *written, *trn);
    } catch (const std::exception&) {
        // Read again by the next reader, as after any write.
    }
}

void keep_with_results(const std::string& fname, const LoadedAt& before,
                       const std::optional<pairingfile::WriteSpan>& written, int rnd,
                       const std::vector<std::pair<int, int>>& codes) {
    std::vector<ResultWrite> results;
    if (codes.size() == 2) {
        // Each player's entry names the other as opponent, which with_results checks against the
        // pairing. In round 2, codes {4, 3} and {9, 1} become player 4 against 9 with code 3 and
        // player 9 against 4 with code 1.
        results.push_back({rnd, codes[0].first, codes[1].first, codes[0].second});
        results.push_back({rnd, codes[1].first, codes[0].first, codes[1].second});
    }
    // Anything but one board is not worked out here: nothing is kept.
    if (results.empty()) {
        // Passing empty results on would count as a check-in and keep the old results under the
        // new version. So the function stops here and releases the waiting readers itself.
        before.keeping.end();
        return;
    }
    keep_after_write(fname, before, written, results);
}

}  // namespace mv
