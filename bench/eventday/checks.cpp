// The day's checks: the pairing files read directly with SQLite, the feeds against the
// results acknowledged before them, the sites' uploads, the last export against the files,
// and the backups' copies against the results answered before each began.
#include <algorithm>
#include <ctime>
#include <iterator>

#include "bench/eventday/day.h"

namespace eventday {

// The round number is padded to two digits, so round 3 with "Adv" gives "Rd03Adv", the form in
// which read_pairing_file looks up the columns of a round. The buffer holds 31 characters, and
// snprintf cuts a longer name.
std::string round_column(int rnd, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "Rd%02d%s", rnd, suffix);
    return name;
}

// SQLite returns a null pointer for a NULL column, which becomes an empty string here. The text
// belongs to the statement and lasts only until its next step or conversion, so it is copied out
// at once.
std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// The query runs to its end, but only the first column of the first row is kept. The optional
// tells an empty first value, which is returned, from a result without rows, which throws.
std::string Sqlite::text(const std::string& sql) {
    std::optional<std::string> first;
    run(sql, {}, [&](sqlite3_stmt* st) {
        if (!first) first = column_text(st, 0);
    });
    if (!first) throw std::runtime_error("sqlite: no row: " + sql);
    return *first;
}

// In a URI, "?" and "#" would end the path and "%" would begin an escape, so these three are
// written as hex: "a#1" becomes "a%231". The immutable flag makes SQLite skip locking and change
// detection, so the file must not change while it is open.
std::string copy_uri(const fs::path& file) {
    std::string uri = "file:";
    for (const char c : fs::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            uri += hex;
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

std::string journal_mode(const fs::path& file) {
    return Sqlite(file, SQLITE_OPEN_READONLY, 5000).text("PRAGMA journal_mode");
}

// Both tables are read inside one transaction, so the info and the players come from the same
// state of the file even while another program writes to it. A missing NbrRondes, or a missing
// column once there is a player row, throws out of the function.
FileView read_pairing_file(const std::string& file, int busy_ms) {
    Sqlite db(file, SQLITE_OPEN_READONLY, busy_ms);
    FileView v;
    db.run("BEGIN");
    db.run("SELECT Variable, Valeur FROM info", {},
           [&](sqlite3_stmt* st) { v.info[column_text(st, 0)] = column_text(st, 1); });
    // This has to come before the players are read, because the row callback uses the number of
    // rounds to know which columns to fetch.
    v.nbr_rondes = std::stoi(v.info.at("NbrRondes"));
    db.run("SELECT * FROM joueur", {}, [&](sqlite3_stmt* st) {
        // Columns are found by name, so their order in the table does not matter, and an absent
        // one throws at the lookup.
        std::map<std::string, int> col;
        for (int i = 0; i < sqlite3_column_count(st); ++i) col[sqlite3_column_name(st, i)] = i;
        Row r;
        r.ref = sqlite3_column_int(st, col.at("Ref"));
        r.nom = column_text(st, col.at("Nom"));
        r.prenom = column_text(st, col.at("Prenom"));
        r.pointe = sqlite3_column_int(st, col.at("Pointe"));
        // Rounds count from 1 and are appended in order, so round n ends up at index n - 1 of
        // rounds.
        for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd) {
            Cell c;
            c.adv = sqlite3_column_int(st, col.at(round_column(rnd, "Adv")));
            c.cl = column_text(st, col.at(round_column(rnd, "Cl")));
            c.res = sqlite3_column_int(st, col.at(round_column(rnd, "Res")));
            r.rounds.push_back(c);
        }
        // The bye is an ordinary row with this name. It stays among the players, and its number is
        // remembered so that the other checks can leave it out.
        if (r.nom == "EXEMPT") v.exempt = r.ref;
        v.players[r.ref] = std::move(r);
    });
    db.run("COMMIT");
    return v;
}

// The caller only has to compare the text with "ok". Several findings are joined by "; ", and a
// file that cannot be opened or read gives the exception's message instead of throwing.
std::string integrity(const fs::path& copy) {
    try {
        Sqlite db(copy_uri(copy), SQLITE_OPEN_READONLY, 5000);
        std::string found;
        db.run("PRAGMA integrity_check", {}, [&](sqlite3_stmt* st) {
            if (!found.empty()) found += "; ";
            found += column_text(st, 0);
        });
        return found;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The code is the index: 3 shows "1", 2 shows "X", 1 shows "0", and 0, no result yet, shows
// nothing. Codes outside 0 to 10 show "?" rather than reading past the table.
const char* disp_of(int code) {
    static const char* const disp[] = {"", "0", "X", "1", "F", "F", "1", "H", "h", "0", "?"};
    return code >= 0 && code <= 10 ? disp[code] : "?";
}

double points_of(int code) {
    switch (code) {
        case 3:
        case 6: return 1.0;
        case 2:
        case 7: return 0.5;
        default: return 0.0;
    }
}

// Both players of a board carry it in their rows, so it is taken only from the row with the lower
// number. If 4 has "B" against 9 and 9 has "N" against 4, row 4 gives white 4, black 9, and row 9
// is skipped because 4 < 9. An opponent of 0 is skipped the same way for positive numbers, and so
// is a row with another colour.
std::vector<BoardRef> boards_of(const FileView& v, int rnd) {
    std::vector<BoardRef> boards;
    for (const auto& [ref, row] : v.players) {
        // A round outside 1 to the number of rounds read throws here.
        const Cell& c = row.rounds.at(static_cast<std::size_t>(rnd - 1));
        if (c.adv < ref || (c.cl != "B" && c.cl != "N")) continue;
        boards.push_back(c.cl == "B" ? BoardRef{ref, c.adv} : BoardRef{c.adv, ref});
    }
    return boards;
}

// Codes 3 and 1 give "1-0", and 2 and 2 give "X-X". The test for no result comes before the one
// for the bye, so a bye still without codes gives an empty text and not "1-F".
std::string board_disp(const FileView& v, const BoardRef& b, int rnd) {
    const int w = v.cell(b.white, rnd).res;
    // A black number with no row among the players counts as having no result, where the white one
    // is looked up without this test.
    const int k = v.players.count(b.black) ? v.cell(b.black, rnd).res : 0;
    if (w == 0 && k == 0) return "";
    if (b.black == v.exempt) return "1-F";
    return std::string(disp_of(w)) + "-" + disp_of(k);
}

// A round is complete when every board of it has both results; a bye is the pairing
// program's own business, not the arbiters'.
bool round_complete(const FileView& v, int rnd) {
    // A round without boards passes through this loop and counts as complete, which is why
    // round_in_progress tests for an empty round itself.
    for (const auto& b : boards_of(v, rnd)) {
        if (b.white == v.exempt || b.black == v.exempt) continue;
        if (v.cell(b.white, rnd).res == 0 || v.cell(b.black, rnd).res == 0) return false;
    }
    return true;
}

// The first round with a board without a result; nbr_rondes + 1 when all are played.
int round_in_progress(const FileView& v) {
    // A paired round that lacks a result comes first, even when an earlier round is empty. Only
    // when there is none does the second loop return the first unpaired round: with 1 to 3
    // complete and 4 unpaired, the answer is 4.
    for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd)
        if (!boards_of(v, rnd).empty() && !round_complete(v, rnd)) return rnd;
    for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd)
        if (boards_of(v, rnd).empty()) return rnd;
    return v.nbr_rondes + 1;
}

// The three results repeat in turn, so 4 gives "0-1". The number must not be negative, since its
// remainder would then index before the table.
std::string result_text(int k) {
    static const char* const results[] = {"1-0", "0-1", "X-X"};
    return results[k % 3];
}

// White's code comes first, then black's, in the codes that disp_of shows as "1", "0" and "X". Any
// text other than the two wins is taken as a draw.
std::pair<int, int> codes_of(const std::string& result) {
    if (result == "1-0") return {3, 1};
    if (result == "0-1") return {1, 3};
    return {2, 2};
}

// A body that does not parse, has no "data" array or has one malformed row gives nullopt as a
// whole. An empty vector therefore means a readable feed without boards. The last value of each
// row tells whether either side is the bye.
std::optional<std::vector<FeedRow>> feed_rows(const std::string& body) {
    try {
        const Value doc = Value::parse(body);
        if (!doc.contains("data") || !doc["data"].is_array()) return std::nullopt;
        std::vector<FeedRow> rows;
        for (const auto& row : doc["data"])
            rows.push_back({{row.at("Ref1").get<int>(), row.at("Ref2").get<int>()},
                            row.at("RES").get<std::string>(),
                            row.at("p1").at("name") == "EXEMPT" || row.at("p2").at("name") == "EXEMPT"});
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A feed sent at `sent` and read at `read` must show, for each board, the last result
// answered as written before `sent`, or one of the writes still going on meanwhile.
void check_feed(Shared& s, const std::string& trn, int rnd, const std::vector<FeedRow>& rows, Clock::time_point sent,
                Clock::time_point read) {
    // The lock is held for the whole comparison, because the shared writes are read and the stale
    // counters changed in the same loop.
    std::lock_guard lock(s.m);
    for (const auto& row : rows) {
        const auto it = s.writes_by_board.find({trn, rnd, row.board});
        if (it == s.writes_by_board.end()) continue;
        std::optional<std::size_t> last_before;
        std::set<std::string> acceptable;
        for (std::size_t i : it->second) {
            const Write& w = s.writes[i];
            // For a feed sent at 100 and read at 110, a write answered at 90 may be the last one
            // before it. One answered at 105, or sent at 102 and not answered, may or may not
            // show, so its value is accepted too. One sent at 112 cannot explain what was read.
            // The latest answer decides which write is last, not the order in the list.
            if (w.answered && *w.answered < sent) {
                if (!last_before || *w.answered > *s.writes[*last_before].answered) last_before = i;
            } else if (w.sent < read && !w.not_written) {
                acceptable.insert(w.result);
            }
        }
        // With no answer before the feed was sent, there is no value the feed is bound to show, so
        // the board is not judged.
        if (!last_before) continue;
        acceptable.insert(s.writes[*last_before].result);
        if (acceptable.count(row.res)) continue;
        ++s.stale_feeds;
        // Only the first five examples are kept for the report, while the counter goes on.
        if (s.stale_examples.size() < 5)
            s.stale_examples.push_back(trn + " round " + std::to_string(rnd) + " board " +
                                       std::to_string(row.board.white) + "-" + std::to_string(row.board.black) +
                                       ": feed \"" + row.res + "\", acknowledged \"" + s.writes[*last_before].result +
                                       "\"");
    }
}

void take_uploads(Uploads& u, mvtest::FakeOrvanta& orv, mvtest::FakeFedSite& fed, std::size_t trn_count,
                  const fs::path& scratch) {
    // The time is read once per call, so it is when the requests were collected, not when each one
    // arrived.
    const double now = since_start();
    for (const auto& r : orv.take_requests()) {
        for (const auto& f : r.files) {
            ++u.maker_tried;
            if (r.status == 200) ++u.maker_made;
            // This stays 0 when the upload does not parse or has no "Trn", so such an export is
            // counted as lacking tournaments.
            std::size_t present = 0;
            try {
                const Value doc = Value::parse(f.content);
                present = doc.at("Trn").size();
            } catch (const std::exception&) {
            }
            if (present < trn_count) {
                ++u.maker_lacking;
                bool in_lock = false;
                // A window counts for 30 seconds after its end, since an export may be collected
                // some time after the lock. A window from 100 to 120 still covers 150, but not
                // 151.
                for (const auto& [from, to] : u.lock_windows) in_lock |= now >= from && now <= to + 30;
                if (in_lock) ++u.maker_lacking_in_lock;
                if (u.problems.size() < 8)
                    u.problems.push_back("export at " + std::to_string(static_cast<int>(now)) + " s has " +
                                         std::to_string(present) + " of " + std::to_string(trn_count) + " tournaments" +
                                         (in_lock ? " (a file was locked)" : ""));
            } else if (r.status == 200) {
                // Only an export that was answered 200 and has enough tournaments replaces the
                // previous one, so a later partial export leaves the last full one in place.
                u.last_export = f.content;
            }
        }
    }
    for (const auto& r : fed.take_requests()) {
        for (const auto& f : r.files) {
            ++u.fed_tried;
            if (r.status == 200) ++u.fed_made;
            // SQLite reads from a path, so the uploaded bytes are written to a scratch file,
            // checked and removed. The connection is closed when integrity returns, before the
            // removal.
            const fs::path copy = scratch / ("upload-" + f.filename);
            write_text(copy, f.content);
            const std::string check = integrity(copy);
            fs::remove(copy);
            if (check == "ok") {
                ++u.fed_checked_ok;
                // The content kept for a filename is the latest that both passed the check and was
                // answered 200.
                if (r.status == 200) u.last_file[f.filename] = f.content;
            } else {
                ++u.fed_bad;
                if (u.problems.size() < 8) u.problems.push_back("uploaded " + f.filename + ": " + check);
            }
        }
    }
}

// An empty list means that the export and the files agree. The files are read now, so a result
// entered after the export was made appears as a difference.
std::vector<std::string> compare_export(const std::string& text, const std::vector<std::unique_ptr<Tournament>>& trns) {
    std::vector<std::string> diffs;
    Value doc;
    try {
        doc = Value::parse(text);
    } catch (const std::exception& e) {
        return {std::string("export unreadable: ") + e.what()};
    }
    const Value& all = doc["Trn"];
    for (const auto& tp : trns) {
        const Tournament& t = *tp;
        const FileView v = read_pairing_file(t.file);
        // The entry of the tournament is known by its name in its info.
        const Value* found = nullptr;
        // An info without "Nom" yields a null value, which does not equal the file's text, so that
        // entry is passed over.
        for (const auto& [key, e] : all.items())
            if (e.contains("info") && e["info"].value("Nom", Value()) == v.info.at("Nom")) found = &e;
        if (!found) {
            diffs.push_back(t.id + ": not in the export");
            continue;
        }
        const Value& entry = *found;
        // Rows are compared as text, so names must be built as the export writes them: surname, a
        // space and first name, or the surname alone for the bye and for a player without a first
        // name.
        const auto name = [&](int ref) {
            const Row& r = v.players.at(ref);
            return ref == v.exempt || r.prenom.empty() ? r.nom : r.nom + " " + r.prenom;
        };
        std::size_t players = 0;
        // Each comparison adds 0 or 1, so the bye's row is left out of the expected number.
        for (const auto& [ref, r] : v.players) players += ref != v.exempt;
        if (entry["players"].size() != players)
            diffs.push_back(t.id + ": " + std::to_string(entry["players"].size()) + " players exported, " +
                            std::to_string(players) + " in the file");
        for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd) {
            // Multisets ignore the order of the rows but keep duplicates: a board exported twice
            // and present once in the file leaves one row only in the export.
            std::multiset<std::string> in_file, exported;
            for (const auto& b : boards_of(v, rnd))
                in_file.insert(name(b.white) + " | " + name(b.black) + " | " + board_disp(v, b, rnd));
            char label[16];
            std::snprintf(label, sizeof label, "Rd%02d", rnd);
            // A round absent from the export leaves its set empty. That agrees with an unpaired
            // round, while for a paired one every board is reported as only in the file.
            if (entry["data"].contains(label))
                for (const auto& row : entry["data"][label])
                    exported.insert(row["p1"]["name"].get<std::string>() + " | " +
                                    row["p2"]["name"].get<std::string>() + " | " + row["RES"].get<std::string>());
            if (in_file == exported) continue;
            std::vector<std::string> only_file, only_export;
            // Both ranges must be sorted, which a multiset provides. One board with a different
            // result counts once on each side, as "A | B | 1-0" only in the file and "A | B | "
            // only in the export.
            std::set_difference(in_file.begin(), in_file.end(), exported.begin(), exported.end(),
                                std::back_inserter(only_file));
            std::set_difference(exported.begin(), exported.end(), in_file.begin(), in_file.end(),
                                std::back_inserter(only_export));
            diffs.push_back(t.id + " " + label + ": " + std::to_string(only_file.size()) + " rows only in the file" +
                            (only_file.empty() ? "" : " (" + only_file.front() + ")") + ", " +
                            std::to_string(only_export.size()) + " only in the export" +
                            (only_export.empty() ? "" : " (" + only_export.front() + ")"));
        }
    }
    return diffs;
}

// Two files with the same text agree in player numbers, points, pairings, results and info;
// players' names are not part of it. Player 5 with 12 points and one round against 8, colour "B",
// code 3, gives "5:12,8B3;". The backup report uses it to recognise a copy that holds a swapped-in
// backup.
std::string file_state(const FileView& v) {
    // Built piece by piece: GCC 12 warns of overlapping copies in a chain of "+".
    std::string s;
    for (const auto& [ref, r] : v.players) {
        s.append(std::to_string(ref)).append(":").append(std::to_string(r.pointe));
        for (const auto& c : r.rounds)
            s.append(",").append(std::to_string(c.adv)).append(c.cl).append(std::to_string(c.res));
        s += ";";
    }
    for (const auto& [k, val] : v.info) s.append(k).append("=").append(val).append(";");
    return s;
}

namespace {

// ---------------------------------------------------------------------------------------
// Backups

// When a backup began, from its folder's name ("bak-%d-%m-%yT%H-%M-%S-<label>", the
// server's local time, to the second); nullopt for another name.
std::optional<Wall::time_point> backup_start(const std::string& name) {
    if (!name.starts_with("bak-")) return std::nullopt;
    std::tm tm{};
    const char* rest = ::strptime(name.c_str() + 4, "%d-%m-%yT%H-%M-%S", &tm);
    // The time must be followed by the dash before the label, so a name that ends early or
    // continues otherwise is refused.
    if (!rest || *rest != '-') return std::nullopt;
    // The name does not say whether summer time applied. With -1, mktime works it out from the
    // local zone, which must therefore be the server's.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == -1) return std::nullopt;
    return Wall::from_time_t(t);
}

// The last change of a folder: a backup's last copy is renamed into its folder at its end.
Wall::time_point changed_at(const fs::path& dir) {
    struct stat st {};
    // When the folder cannot be read, the present moment stands for its end. This widens the span
    // in which writes and swaps are considered.
    if (::stat(dir.c_str(), &st) != 0) return Wall::now();
    return Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Each backup's copies against the results answered as written before it began (its
// folder's name: an answer in that same second is not counted): each board's last such
// result, or a value the copy may have read after the start, that of a write not answered
// before it (answered later, or without an answer) and sent before the backup's end (its
// folder's last change). A copy made while its file was replaced by a backup holds that
// backup. A copy absent is a backup that failed for that file: a fault explains it, or the
// day fails. Prints the row; false when a result is missing or nothing was checked.
bool Day::report_backup_copies() {
    struct Folder {
        Wall::time_point start, end;
        fs::path dir;
    };
    std::vector<Folder> folders;
    // With the error code, a missing auto_save folder gives no entries instead of an exception.
    // Nothing is then checked, and the final return reports failure.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(event_ / "auto_save", ec)) {
        const auto start = backup_start(e.path().filename().string());
        if (e.is_directory() && start) folders.push_back({*start, changed_at(e.path()), e.path()});
    }
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.start < b.start; });
    std::vector<std::string> swapped_in;  // what each swap's backup holds
    // Each swap adds exactly one entry, a message when its source cannot be read, so that
    // swapped_in[k] always belongs to swaps_[k].
    for (const Swap& sw : swaps_) {
        try {
            swapped_in.push_back(file_state(read_pairing_file(copy_uri(sw.source))));
        } catch (const std::exception& e) {
            swapped_in.push_back(e.what());
        }
    }

    bool ok = true;
    long copies = 0, as_backup = 0, results = 0, missing = 0, wal_results = 0, wal_missing = 0;
    std::map<std::string, long> absent;  // by what explains it
    std::vector<std::string> lines;
    for (const Folder& f : folders) {
        const std::string name = f.dir.filename().string();
        for (const auto& tp : s_.trns) {
            const Tournament& t = *tp;
            const fs::path copy = f.dir / t.file.filename();
            if (!fs::exists(copy)) {
                // The fault is looked for at the backup's end. An empty answer means that nothing
                // explains the absence, and the whole report then fails.
                const std::string by = explained_by({"backup copy absent", since_start(f.end)});
                ++absent[by.empty() ? "NO FAULT" : by];
                if (by.empty()) {
                    ok = false;
                    lines.push_back("backup " + name + ": no copy of " + t.id);
                }
                continue;
            }
            ++copies;
            // An unreadable copy leaves this empty, and the check goes on: each expected result is
            // then counted as missing from it.
            std::optional<FileView> v;
            std::string unreadable;
            try {
                v = read_pairing_file(copy_uri(copy));
            } catch (const std::exception& e) {
                unreadable = e.what();
            }
            bool held_backup = false;
            for (std::size_t k = 0; k < swaps_.size(); ++k) {
                const Swap& sw = swaps_[k];
                // The swap must overlap the backup, with one second allowed after its end: for a
                // backup from 5 s to 9 s, a swap starting at 10 s still counts. The contents must
                // also equal that swap's source, so the overlap alone excuses nothing.
                if (v && sw.trn == t.id && f.start <= sw.to && f.end + 1s >= sw.from)
                    held_backup |= file_state(*v) == swapped_in[k];
            }
            // Such a copy rightly shows an older state, so its results are neither checked nor
            // counted as missing.
            if (held_backup) {
                ++as_backup;
                continue;
            }
            long checked = 0, lacking = 0;
            std::string first;
            for (const auto& [key, at] : s_.writes_by_board) {
                const auto& [trn, rnd, board] = key;
                if (trn != t.id) continue;
                // A write without an answer is not before the start, so it falls among the values
                // that the copy may hold.
                const auto before = [&](const Write& w) { return w.answered_wall && *w.answered_wall < f.start; };
                const Write* last = nullptr;
                for (const std::size_t i : at)
                    if (before(s_.writes[i]) && (!last || *s_.writes[i].answered_wall > *last->answered_wall))
                        last = &s_.writes[i];
                // Without an answer before the backup began, the copy owes nothing for this board,
                // and it is not counted as checked.
                if (!last) continue;
                std::set<std::string> values{last->result};
                for (const std::size_t i : at) {
                    const Write& w = s_.writes[i];
                    // For a backup from 20 s to 24 s, "1-0" answered at 15 s is the last result. A
                    // "0-1" sent at 19 s and answered at 21 s is accepted too, while a write sent
                    // at 26 s is not.
                    if (!before(w) && !w.not_written && w.sent_wall < f.end + 1s) values.insert(w.result);
                }
                ++checked;
                std::string held = "unreadable";
                bool kept = false;
                // Both the missing view of an unreadable copy and a player absent from it throw in
                // here, which leaves the result as not kept and the text as "unreadable".
                try {
                    const Cell& cw = v.value().cell(board.white, rnd);
                    const Cell& cb = v.value().cell(board.black, rnd);
                    for (const auto& value : values) {
                        const auto [c1, c2] = codes_of(value);
                        // Both rows must hold the right code and also name each other as
                        // opponents, so the same result on another pairing does not count.
                        kept |= cw.res == c1 && cb.res == c2 && cw.adv == board.black && cb.adv == board.white;
                    }
                    held = std::to_string(cw.res) + "/" + std::to_string(cb.res);
                } catch (const std::exception&) {
                }
                if (kept) continue;
                ++lacking;
                // Only the first missing result of a copy is described, and the others appear in
                // its count.
                if (first.empty())
                    first = "round " + std::to_string(rnd) + " board " + std::to_string(board.white) + "-" +
                            std::to_string(board.black) + ", " + last->result + " answered " +
                            std::to_string(
                                std::chrono::duration_cast<std::chrono::milliseconds>(f.start - *last->answered_wall)
                                    .count()) +
                            " ms before the backup began, copy " + held;
            }
            results += checked;
            missing += lacking;
            // The WAL tournament is also counted apart, so that the report can tell whether its
            // results were checked at all.
            if (t.wal) {
                wal_results += checked;
                wal_missing += lacking;
            }
            if (lacking) {
                ok = false;
                lines.push_back("backup " + name + ", " + t.id + ": " + std::to_string(lacking) + " of " +
                                std::to_string(checked) + " results missing" +
                                (unreadable.empty() ? "" : " (unreadable: " + unreadable + ")") + "; first " + first);
            }
        }
    }
    std::string wal_trn;
    for (const auto& t : s_.trns)
        if (t->wal) wal_trn = t->id;
    std::printf(
        "%-44s %zu backups, %ld copies: %ld results answered before their backup began, %ld in the copies "
        "with their value, %ld missing (%s, in WAL mode: %ld, %ld missing)\n",
        "results in the backups' copies", folders.size(), copies, results, results - missing, missing, wal_trn.c_str(),
        wal_results - wal_missing, wal_missing);
    if (as_backup)
        std::printf("    %ld copies made while the file was replaced by its backup: that backup, whole\n", as_backup);
    std::string absent_text;
    long absent_count = 0;
    for (const auto& [by, n] : absent) {
        absent_count += n;
        absent_text += (absent_text.empty() ? "" : ", ") + std::to_string(n) + " [" + by + "]";
    }
    if (absent_count)
        std::printf("    %ld copies absent (a failed backup of that file): %s\n", absent_count, absent_text.c_str());
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) std::printf("    %s\n", lines[i].c_str());
    if (lines.size() > 12) std::printf("    and %zu more\n", lines.size() - 12);
    if (wal_results == 0) std::printf("    no result of %s was checked in a backup\n", wal_trn.c_str());
    // Finding nothing missing is not enough: at least one result must have been checked, and at
    // least one of them in a WAL tournament, so a day without usable backups does not pass.
    return ok && results > 0 && wal_results > 0;
}

}  // namespace eventday
