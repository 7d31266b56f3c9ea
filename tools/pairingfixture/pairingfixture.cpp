#include "tools/pairingfixture/pairingfixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace mv::pairingfixture {

namespace {

struct db_closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct stmt_finalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw std::runtime_error("pairing fixture: " + what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("pairing fixture: " + msg + " in " + sql);
    }
}

std::string quote_ident(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void bind_value(sqlite3* db, sqlite3_stmt* st, int idx, const Value& v) {
    int rc;
    if (v.is_null()) {
        rc = sqlite3_bind_null(st, idx);
    } else if (v.is_boolean()) {
        rc = sqlite3_bind_int(st, idx, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer()) {
        rc = sqlite3_bind_int64(st, idx, v.get<long long>());
    } else if (v.is_number_float()) {
        rc = sqlite3_bind_double(st, idx, v.get<double>());
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
        throw std::runtime_error("pairing fixture: a list or map cannot be stored in a column");
    }
    if (rc != SQLITE_OK) fail(db, "bind");
}

struct column {
    std::string name;
    std::string type;
};

// The fixed columns of `joueur`, before and after the round columns.
const std::vector<column>& head_columns() {
    static const std::vector<column> cols = {
        {"Ref", "INTEGER"},         {"Nom", "VARCHAR(60)"},      {"Prenom", "VARCHAR(60)"},
        {"NeLe", "DATETIME"},       {"FideTitre", "VARCHAR(3)"}, {"Elo", "INTEGER"},
        {"Rapide", "INTEGER"},      {"Blitz", "INTEGER"},        {"Fide", "VARCHAR(1)"},
        {"RapideFide", "VARCHAR(1)"}, {"BlitzFide", "VARCHAR(1)"}, {"Fixe", "INTEGER"},
    };
    return cols;
}

const std::vector<column>& tail_columns() {
    static const std::vector<column> cols = {
        {"Pointe", "BIT"},          {"Cat", "VARCHAR(10)"},      {"Club", "VARCHAR(80)"},
        {"Ligue", "VARCHAR(10)"},   {"Federation", "VARCHAR(3)"}, {"CP", "VARCHAR(10)"},
        {"FideCode", "VARCHAR(12)"}, {"ClubRef", "INTEGER"},     {"Commentaire", "VARCHAR(255)"},
        {"RefFFE", "VARCHAR(12)"},
    };
    return cols;
}

Value birth_value(const Value& v, bool as_text) {
    if (!v.is_string() || as_text) return v;
    const auto& s = v.get_ref<const std::string&>();
    // A bare date becomes a date-and-time, as the pairing program stores it.
    if (s.size() == 10 && s[4] == '-' && s[7] == '-') return s + " 00:00:00";
    return v;
}

std::string type_for(const Value& v) {
    if (v.is_boolean()) return "BIT";
    if (v.is_number_integer()) return "INTEGER";
    if (v.is_number_float()) return "DOUBLE";
    return "VARCHAR(255)";
}

}  // namespace

std::string round_column(int round, std::string_view suffix) {
    char b[32];
    std::snprintf(b, sizeof b, "Rd%02d", round);
    return std::string(b) + std::string(suffix);
}

Tournament tournament(std::string nom, int rounds, std::string homologation) {
    Tournament t;
    t.info["NbrRondes"] = rounds;
    t.info["RondeActive"] = 1;
    t.info["Nom"] = std::move(nom);
    t.info["Homologation"] = std::move(homologation);
    t.info["Dep1"] = "Brésilien";
    t.info["Dep2"] = "Solkoff";
    t.info["Dep3"] = "Performance";
    t.info["ClassElo"] = "Elo";
    t.info["Pairing"] = "Standard";
    t.info["EloBase1"] = 0;
    t.info["EloBase2"] = 0;
    return t;
}

Player& Tournament::add(std::string nom, std::string prenom, int elo) {
    int next = 1;
    for (const auto& p : players) next = std::max(next, p.ref + 1);
    Player p;
    p.ref = next;
    p.nom = std::move(nom);
    p.prenom = std::move(prenom);
    p.elo = elo;
    players.push_back(std::move(p));
    return players.back();
}

Player& Tournament::add_bye() {
    for (auto& p : players) {
        if (p.nom == "EXEMPT") return p;
    }
    Player& b = add("EXEMPT", "", 0);
    b.fide.clear();
    b.rapide_fide.clear();
    b.blitz_fide.clear();
    b.federation.clear();
    b.cat.clear();
    return b;
}

Player& Tournament::at(int ref) {
    for (auto& p : players) {
        if (p.ref == ref) return p;
    }
    throw std::out_of_range("pairing fixture: no player with Ref " + std::to_string(ref));
}

Tournament& Tournament::set_round(int ref, int round, int opponent, std::string colour, int code) {
    at(ref).rounds[round] = RoundEntry{opponent, std::move(colour), code};
    return *this;
}

Tournament& Tournament::pair_codes(int round, int white, int black, int white_code, int black_code) {
    set_round(white, round, black, "B", white_code);
    set_round(black, round, white, "N", black_code);
    return *this;
}

Tournament& Tournament::pair(int round, int white, int black, Result r) {
    switch (r) {
        case Result::WhiteWins:
            return pair_codes(round, white, black, 3, 1);
        case Result::BlackWins:
            return pair_codes(round, white, black, 1, 3);
        case Result::Draw:
            return pair_codes(round, white, black, 2, 2);
        case Result::Pending:
            break;
    }
    return pair_codes(round, white, black, 0, 0);
}

Tournament& Tournament::bye(int round, int ref, int code, std::string colour) {
    const int bye_ref = add_bye().ref;
    return set_round(ref, round, bye_ref, std::move(colour), code);
}

Tournament& Tournament::set_info(const std::string& name, Value v) {
    info[name] = std::move(v);
    return *this;
}

int Tournament::round_column_count() const {
    int n = round_columns;
    if (auto it = info.find("NbrRondes"); it != info.end() && it->is_number_integer())
        n = std::max(n, it->get<int>());
    for (const auto& p : players) {
        if (!p.rounds.empty()) n = std::max(n, p.rounds.rbegin()->first);
    }
    return n;
}

void Tournament::write(const std::filesystem::path& file) const {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.string().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_ptr db(raw);
    if (rc != SQLITE_OK) fail(db.get(), "open " + file.string());

    exec(db.get(), "BEGIN");
    exec(db.get(), "CREATE TABLE info (Variable VARCHAR(50), Valeur VARCHAR(255))");
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.get(), "INSERT INTO info (Variable, Valeur) VALUES (?, ?)", -1, &st, nullptr) !=
            SQLITE_OK)
            fail(db.get(), "prepare info");
        stmt_ptr ins(st);
        for (auto it = info.begin(); it != info.end(); ++it) {
            sqlite3_reset(st);
            bind_value(db.get(), st, 1, it.key());
            bind_value(db.get(), st, 2, it.value());
            if (sqlite3_step(st) != SQLITE_DONE) fail(db.get(), "insert info");
        }
    }

    // Columns: fixed head, the round groups, fixed tail, then extra columns in first-seen order.
    std::vector<column> cols = head_columns();
    const int nrounds = round_column_count();
    for (int r = 1; r <= nrounds; ++r) {
        cols.push_back({round_column(r, "Adv"), "INTEGER"});
        cols.push_back({round_column(r, "Cl"), "VARCHAR(1)"});
        cols.push_back({round_column(r, "Res"), "INTEGER"});
    }
    for (const auto& c : tail_columns()) cols.push_back(c);
    if (nele_as_text) cols[3].type = "VARCHAR(20)";
    for (const auto& p : players) {
        for (auto it = p.extra.begin(); it != p.extra.end(); ++it) {
            const bool known = std::any_of(cols.begin(), cols.end(), [&](const column& c) { return c.name == it.key(); });
            if (!known) cols.push_back({it.key(), type_for(it.value())});
        }
    }
    std::string create = "CREATE TABLE joueur (";
    std::string insert = "INSERT INTO joueur (";
    std::string marks;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) {
            create += ", ";
            insert += ", ";
            marks += ", ";
        }
        create += quote_ident(cols[i].name) + " " + cols[i].type;
        insert += quote_ident(cols[i].name);
        marks += "?";
    }
    exec(db.get(), create + ")");
    insert += ") VALUES (" + marks + ")";

    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), insert.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(db.get(), "prepare joueur");
    stmt_ptr ins(st);
    for (const auto& p : players) {
        Value row = Value::object();
        row["Ref"] = p.ref;
        row["Nom"] = p.nom;
        row["Prenom"] = p.prenom;
        row["NeLe"] = birth_value(p.ne_le, nele_as_text);
        row["FideTitre"] = p.fide_titre;
        row["Elo"] = p.elo;
        row["Rapide"] = p.rapide;
        row["Blitz"] = p.blitz;
        row["Fide"] = p.fide;
        row["RapideFide"] = p.rapide_fide;
        row["BlitzFide"] = p.blitz_fide;
        row["Fixe"] = p.fixe;
        for (int r = 1; r <= nrounds; ++r) {
            auto it = p.rounds.find(r);
            const RoundEntry e = it == p.rounds.end() ? RoundEntry{} : it->second;
            row[round_column(r, "Adv")] = e.opponent;
            row[round_column(r, "Cl")] = e.colour;
            row[round_column(r, "Res")] = e.result;
        }
        row["Pointe"] = p.pointe;
        row["Cat"] = p.cat;
        row["Club"] = p.club;
        row["Ligue"] = p.ligue;
        row["Federation"] = p.federation;
        row["CP"] = p.cp;
        row["FideCode"] = p.fide_code;
        row["ClubRef"] = p.club_ref;
        row["Commentaire"] = p.commentaire;
        row["RefFFE"] = p.ref_ffe;
        for (auto it = p.extra.begin(); it != p.extra.end(); ++it) row[it.key()] = it.value();

        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (std::size_t i = 0; i < cols.size(); ++i) {
            auto it = row.find(cols[i].name);
            bind_value(db.get(), st, static_cast<int>(i + 1), it == row.end() ? Value() : *it);
        }
        if (sqlite3_step(st) != SQLITE_DONE) fail(db.get(), "insert player " + p.nom);
    }
    ins.reset();
    exec(db.get(), "COMMIT");
}

}  // namespace mv::pairingfixture
