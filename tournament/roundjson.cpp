// The two JSON forms of a round: the display form and the export form.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "foundation/corelib.h"
#include "foundation/jsonwriter.h"
#include "tournament/tournament.h"

namespace mv {

namespace {

std::string without_spaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// "Pts" and "Rating" of one side of an export row; a bye side (named "EXEMPT") has no
// scores, whichever colour it plays.
void fill_block(Value& block, const Value& row, const std::string& prefix) {
    const Value& name = row.at(prefix + "nom_all");
    block["name"] = name;
    // The early return is needed: add_info_table_player writes no fictif_total for the bye, so
    // reading it below would throw. A bye gets the number 0 for "Pts", other players a text.
    if (name.is_string() && name.get_ref<const std::string&>() == "EXEMPT") {
        block["Pts"] = 0;
        block["Rating"] = "";
        return;
    }
    const Value& fictif = row.at(prefix + "fictif_total");
    std::string pts = float2str(row.at(prefix + "reel_total"));
    // Accelerated points are shown apart from the real ones: 3.5 real and 1 fictitious give
    // "3.5+1". Without any, the plus sign is left out too.
    if (fictif.get<double>() > 0) {
        pts += '+';
        pts += float2str(fictif);
    }
    block["Pts"] = pts;
    block["Rating"] = text_form(row.at(prefix + "elo")) + text_form(row.at(prefix + "type_elo"));
}

}  // namespace

// Adds one side of a board to the row, with each key prefixed by "B_" or "N_" so that both sides
// fit in one object. Any colour other than "B" selects Black.
void add_info_table_player(Value& tjs, std::string_view color, const pairing_board& t1, int rnd, CTournoi& trn) {
    const int ref = color == "B" ? t1.B : t1.N;
    const CPlayer& player = player_at(trn.get_players(), ref);
    const std::string prefix = std::string(color) + "_";
    tjs[prefix + "nom_all"] = player.prenom.empty() ? player.nom : player.nom + " " + player.prenom;
    if (ref != trn.no_exempt) {
        // The scores are those before the round, the same record that sort_pairing ranks by.
        const CRonde& before = player.ronde(rnd - 1);
        tjs[prefix + "reel_total"] = before.reel_total.to_value();
        tjs[prefix + "point_cumul"] = before.point_cumul.to_value();
        tjs[prefix + "fictif_total"] = before.fictif_total.to_value();
        tjs[prefix + "elo"] = player.elo;
        tjs[prefix + "type_elo"] = player.type_elo;
    } else {
        // The bye shows its nom alone and has empty texts for scores and rating, which float2str
        // refuses; fill_block therefore has to recognise it by name.
        tjs[prefix + "nom_all"] = player.nom;
        tjs[prefix + "reel_total"] = "";
        tjs[prefix + "point_cumul"] = "";
        tjs[prefix + "elo"] = "";
        tjs[prefix + "type_elo"] = "";
    }
}

Value generate_json_rond(CTournoi& trn, int rnd, const Value& /*extra*/) {
    const PlayerMap& players = trn.get_players();
    Value& info = trn.get_info();
    if (rnd == 0) rnd = trn.get_last_ronde();
    // info is a reference into the tournament, so this entry stays in trn after the call.
    info["last_pairing_ronde"] = trn.get_last_ronde();

    const table_info table = trn.get_pairing(rnd);
    const auto& pairs = table.pairing;
    const auto list_idx = sort_pairing(pairs, rnd, trn);

    Value data = Value::array();
    int numero_ordre = 1;
    int numero_table = 1;
    for (std::size_t idx : list_idx) {
        const pairing_board& t1 = pairs[idx];
        Value tjs = Value::object();
        tjs["Ord"] = numero_ordre;
        tjs["B"] = t1.B;
        tjs["N"] = t1.N;
        tjs["RES"] = t1.disp;
        tjs["NUM"] = numero_table;
        const int num_blanc = player_at(players, t1.B).fixe;
        const int num_noir = player_at(players, t1.N).fixe;
        // A fixed board number replaces the running one, and the larger wins if both players have
        // one. The counter still advances: if the third board shows 12, the fourth shows 4.
        if (num_blanc != 0 || num_noir != 0) tjs["NUM"] = std::max(num_blanc, num_noir);
        ++numero_table;
        ++numero_ordre;
        add_info_table_player(tjs, "B", t1, rnd, trn);
        add_info_table_player(tjs, "N", t1, rnd, trn);
        data.push_back(std::move(tjs));
    }
    Value doc = Value::object();
    doc["info"] = info;
    doc["data"] = std::move(data);
    return doc;
}

// A fraction below 0.1 is dropped: 3.05 gives "3", while 3.5 gives "3.5".
std::string float2str(double f) {
    const double i = std::floor(f);
    const double d = f - i;
    if (d < 0.1) return text_form(Value(static_cast<long long>(i)));
    return text_form(Value(f));
}

// Integers skip the conversion to double. Anything that is not a number, such as the empty text of
// a bye, throws.
std::string float2str(const Value& f) {
    if (f.is_number_integer()) return text_form(f);
    if (f.is_number()) return float2str(f.get<double>());
    throw TournamentError("not a score: " + repr_form(f));
}

// Reshapes the display rows into the export form, with one block per player. f_with_ref adds the
// Refs to the row and to both blocks, and the current round to info.
Value generate_json_rond_p12(CTournoi& trn, const Value& xinfo, int rnd, const Value& extra, bool f_with_ref) {
    Value doc = generate_json_rond(trn, rnd, extra);
    // generate_json_rond resolved 0 in its own copy of rnd, so it has to be resolved again for the
    // "Ronde" entries.
    if (rnd == 0) rnd = trn.get_last_ronde();
    Value& info = trn.get_info();
    // Like last_pairing_ronde, this is stored in the tournament's own info, which is what the
    // result carries, not the copy under doc["info"].
    if (f_with_ref) info["cur_ronde"] = rnd;

    Value rows = Value::array();
    int index = 0;
    for (const Value& row : doc["data"]) {
        Value row_data = Value::object();
        row_data["TrnId"] = xinfo;
        row_data["Ronde"] = rnd;
        row_data["Ord"] = ++index;
        if (f_with_ref) {
            row_data["Ref1"] = row.at("B");
            row_data["Ref2"] = row.at("N");
        }
        row_data["RES"] = without_spaces(row.at("RES").get<std::string>());
        row_data["NUM"] = row.at("NUM");
        Value p1 = Value::object();
        Value p2 = Value::object();
        if (f_with_ref) {
            p1["Ref"] = row.at("B");
            p2["Ref"] = row.at("N");
        }
        fill_block(p1, row, "B_");
        fill_block(p2, row, "N_");
        row_data["p1"] = std::move(p1);
        row_data["p2"] = std::move(p2);
        rows.push_back(std::move(row_data));
    }
    Value out = Value::object();
    out["info"] = info;
    out["data"] = std::move(rows);
    return out;
}

namespace {

// 24 characters hold any 64-bit number, which needs at most 20 with its sign. to_chars writes no
// terminating zero, so the text is appended up to res.ptr.
void put_whole(std::string& out, long long n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// float2str of a score as its JSON value gives it, appended: whole numbers and halves, the
// scores a result table makes, written at once.
void put_score(std::string& out, Points p) {
    // Must give the same text as float2str: 4 becomes "4" and 2.5 becomes "2" followed by ".5".
    // Other fractions, negative halves and very large halves go through float2str itself.
    const double whole = std::floor(p.value);
    if (!p.fractional || p.value - whole < 0.1) {
        put_whole(out, static_cast<long long>(whole));
    } else if (p.value - whole == 0.5 && whole >= 0 && whole < 1e15) {
        put_whole(out, static_cast<long long>(whole));
        out += ".5";
    } else {
        out += float2str(p.value);
    }
}

// A player's block of a feed row: {"Ref": .., "name": .., "Pts": .., "Rating": ..}, as
// generate_json_rond_p12 makes it from the round JSON's entries of that side.
void put_block(std::string& out, const CPlayer& player, int rnd, const CTournoi& trn) {
    out += "{\"Ref\": ";
    put_whole(out, player.ref);
    out += ", \"name\": ";
    const bool bye_side = player.ref == trn.no_exempt;
    // The bye shows its nom alone even if a prenom is set, as in add_info_table_player.
    const bool nom_alone = bye_side || player.prenom.empty();
    if (nom_alone) {
        json_quote_append(out, player.nom);
    } else {
        json_quote_append(out, player.nom + " " + player.prenom);
    }
    // The name decides here, as in fill_block, not the Ref. A bye under another name passes this
    // test and is refused by the throw below, where the other path fails on the absent key.
    if (nom_alone && player.nom == "EXEMPT") {
        out += ", \"Pts\": 0, \"Rating\": \"\"}";
        return;
    }
    // The bye's side of the round JSON has no accelerated points to read.
    if (bye_side) throw TournamentError("no fictif_total for the bye " + std::to_string(player.ref));
    const CRonde& before = player.ronde(rnd - 1);
    std::string pts;
    put_score(pts, before.reel_total);
    // Same rule as in fill_block: the second number appears only when it is above zero.
    if (before.fictif_total.value > 0) {
        pts += '+';
        put_score(pts, before.fictif_total);
    }
    out += ", \"Pts\": ";
    json_quote_append(out, pts);
    out += ", \"Rating\": ";
    std::string rating;
    put_whole(rating, player.elo);
    rating += player.type_elo;
    json_quote_append(out, rating);
    out += '}';
}

}  // namespace

// Writes directly as text the export rows that generate_json_rond_p12 builds as values with
// f_with_ref set. The tournament is const here and must already be loaded.
FeedText round_feed_text(const CTournoi& trn, const std::string& trn_id, int rnd) {
    trn.require_loaded();
    const PlayerMap& players = trn.players;
    const int last = trn.get_last_ronde();
    if (rnd == 0) rnd = last;
    // A copy, so the three entries added below do not reach the tournament. All of them have to be
    // set before json_dumps runs.
    Value info = trn.info;
    info["last_pairing_ronde"] = last;
    const table_info table = trn.get_pairing(rnd);
    const auto& pairs = table.pairing;
    const auto list_idx = sort_pairing(pairs, rnd, trn);
    info["cur_ronde"] = rnd;
    info["TrnID"] = trn_id;

    FeedText out;
    out.info = json_dumps(info);
    // The id is the same in each row, so it is quoted once and reused.
    const std::string trn_text = json_quote(trn_id);
    std::string& data = out.data;
    // The estimate only saves reallocations; a longer text still grows the string.
    data.reserve(pairs.size() * 260 + 2);
    out.row_ends.reserve(pairs.size());
    data += '[';
    int numero = 1;
    for (std::size_t idx : list_idx) {
        const pairing_board& t1 = pairs[idx];
        const CPlayer& white = player_at(players, t1.B);
        const CPlayer& black = player_at(players, t1.N);
        int num = numero;
        // The numbering rule of generate_json_rond: a fixed number wins, the larger of two.
        if (white.fixe != 0 || black.fixe != 0) num = std::max(white.fixe, black.fixe);
        std::string res = t1.disp;
        res.erase(std::remove(res.begin(), res.end(), ' '), res.end());
        // The separator goes before each row but the first, so it is not part of the row that ends
        // before it.
        if (numero > 1) data += ", ";
        data += "{\"TrnId\": ";
        data += trn_text;
        data += ", \"Ronde\": ";
        put_whole(data, rnd);
        data += ", \"Ord\": ";
        put_whole(data, numero);
        data += ", \"Ref1\": ";
        put_whole(data, t1.B);
        data += ", \"Ref2\": ";
        put_whole(data, t1.N);
        data += ", \"RES\": ";
        json_quote_append(data, res);
        data += ", \"NUM\": ";
        put_whole(data, num);
        data += ", \"p1\": ";
        put_block(data, white, rnd, trn);
        data += ", \"p2\": ";
        put_block(data, black, rnd, trn);
        data += '}';
        // The offset just past the closing brace. The first row starts at 1, after the bracket,
        // and a later one 2 characters after the previous end, past the comma and blank.
        out.row_ends.push_back(data.size());
        ++numero;
    }
    // A round without boards gives "[]" and no row ends.
    data += ']';
    return out;
}

}  // namespace mv
