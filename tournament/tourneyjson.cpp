#include "tournament/tourneyjson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/jsonwriter.h"
#include "foundation/textkit.h"
#include "tournament/tiebreaks.h"

namespace mv {

namespace {

// The local date and time of now, "YYYY-MM-DD HH:MM:SS" and, unless zero, ".ffffff". The
// text of a second is made once per thread for that second.
std::string local_stamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    long long micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (micros < 0) micros += 1000000;
    struct Second {
        std::time_t secs = 0;
        char text[64] = {};
        int size = -1;
    };
    thread_local Second second;
    if (second.size < 0 || second.secs != secs) {
        std::tm tm{};
        localtime_r(&secs, &tm);
        second.size = std::snprintf(second.text, sizeof second.text, "%04d-%02d-%02d %02d:%02d:%02d",
                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        second.secs = secs;
    }
    std::string stamp;
    stamp.reserve(static_cast<std::size_t>(second.size) + 7);
    stamp.append(second.text, static_cast<std::size_t>(second.size));
    if (micros != 0) {
        char fraction[7] = {'.'};
        for (int i = 6; i >= 1; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
        stamp.append(fraction, sizeof fraction);
    }
    return stamp;
}

std::string round_label(int rnd) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Rd%02d", rnd);
    return buf;
}

// A column of a joueur row as text: a text as stored, a number in decimal, null "None".
std::string column_text(const Value& row, const char* column) { return text_form(row.at(column)); }

}  // namespace

namespace {

Value params_of(std::string stamp, const Value& colors) {
    Value params = Value::object();
    params["format"] = "1.1";
    params["prg"] = std::string(VERSION);
    params["stamp"] = std::move(stamp);
    params["colors"] = colors;
    return params;
}

}  // namespace

Value json_params() { return params_of(local_stamp(), *event_list_shared("colors")); }

ParamsText json_params_text() {
    struct Written {
        std::mutex mutex;
        std::shared_ptr<const Value> colors;
        std::string before, after;  // the text around the stamp
        std::uint64_t fixed = 0;
    };
    static auto& written = *new Written;
    auto colors = event_list_shared("colors");
    std::string stamp = local_stamp();
    std::lock_guard lock(written.mutex);
    if (colors != written.colors) {
        // The stamp is digits and separators: a text of its own size and kind marks its place.
        const std::string mark = "0000-00-00 00:00:00.000000";
        const std::string text = json_dumps(params_of(mark, *colors));
        const std::string key = "\"stamp\": \"" + mark + "\"";
        const std::size_t at = text.find(key);
        if (at == std::string::npos) {
            std::string whole = json_dumps(params_of(std::move(stamp), *colors));
            const std::uint64_t fixed = text_hash(whole);
            return {whole, whole.size(), 0, fixed};
        }
        written.before = text.substr(0, at + key.size() - mark.size() - 1);
        written.after = text.substr(at + key.size() - 1);
        written.fixed = text_hash(written.after, text_hash(written.before));
        written.colors = std::move(colors);
    }
    ParamsText out{{}, written.before.size(), stamp.size(), written.fixed};
    out.text.reserve(written.before.size() + stamp.size() + written.after.size());
    out.text += written.before;
    out.text += stamp;
    out.text += written.after;
    return out;
}

Value internezedu2json(CTournoi& trn, const Value& xinfo, int rnd) {
    Value doc = generate_json_rond_p12(trn, xinfo, rnd);
    return std::move(doc["data"]);
}

int add2json_internezedu_rond(CTournoi& trn, const Value& xinfo, Value& json_data, int rnd) {
    Value rnd_data = internezedu2json(trn, xinfo, rnd);
    // The entry shows the tournament's own info map, which the round has just changed.
    if (json_data.contains("info")) json_data["info"] = trn.info;
    if (rnd_data.empty()) return 0;
    json_data["data"][round_label(rnd)] = std::move(rnd_data);
    return rnd + 1;
}

namespace {

// "players" of json_trn from the joueur rows of the pairing file `db_name`.
void players_of_rows(const Value& rows, const std::string& db_name, Value& json_trn) {
    Value players = Value::array();
    for (const Value& row : rows) {
        const Value& nom = row.at("Nom");
        if (!nom.is_string()) throw TournamentError("joueur row with a Nom that is not a text in " + db_name);
        if (nom.get_ref<const std::string&>() == "EXEMPT") continue;
        Value p = Value::object();
        p["nom"] = nom.get<std::string>() + " " + column_text(row, "Prenom");
        p["cat"] = column_text(row, "Cat");
        p["elo"] = column_text(row, "Elo") + " " + column_text(row, "Fide");
        p["rapide"] = column_text(row, "Rapide") + " " + column_text(row, "RapideFide");
        p["blitz"] = column_text(row, "Blitz") + " " + column_text(row, "BlitzFide");
        p["club"] = column_text(row, "Club") + " - " + column_text(row, "Ligue") + " " + column_text(row, "Federation");
        p["CP"] = column_text(row, "CP");
        players.push_back(std::move(p));
    }
    json_trn["players"] = std::move(players);
}

}  // namespace

void add2json_players(const std::string& db_name, Value& json_trn) {
    CTournoi trn(db_name);
    players_of_rows(trn.get_playersdb(), db_name, json_trn);
}

Value generate_tournoi_intern2json(const std::string& db_name, const Value& xinfo, int rnd, const Value& extra) {
    CTournoi trn(db_name);
    // Another program saving the file is waited for, as a write would be.
    trn.read_wait = pairingfile::busy_wait();
    trn.get_info();
    Value json_trn = Value::object();
    json_trn["info"] = trn.info;
    json_trn["data"] = Value::object();
    if (!extra.is_null() && !extra.empty()) json_trn["extra"] = extra;
    if (rnd == 0) {
        const long long max_rnd = smart_i(trn.info.at("NbrRondes"));
        int irnd = 1;
        for (int i = 1; irnd != 0 && i <= max_rnd; ++i) irnd = add2json_internezedu_rond(trn, xinfo, json_trn, i);
    } else {
        add2json_internezedu_rond(trn, xinfo, json_trn, rnd);
    }
    // The player list comes from the rows of this same load: one read of the file makes
    // the whole entry. The rows are not needed afterwards.
    players_of_rows(trn.playerdb, db_name, json_trn);
    trn.playerdb = Value();
    json_trn["GA"] = add2json_ga(trn);
    return json_trn;
}

namespace {

// The last entry made of each tournament (by order and file), for an export during which
// its file stays locked past the wait: a locked file is not a broken one. Only the
// tournaments of the last export are kept.
class LastEntries {
public:
    void keep(const std::string& key, Value entry) {
        std::lock_guard lk(m_);
        entries_[key] = std::move(entry);
    }
    std::optional<Value> find(const std::string& key) {
        std::lock_guard lk(m_);
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void keep_only(const std::set<std::string>& keys) {
        std::lock_guard lk(m_);
        std::erase_if(entries_, [&](const auto& e) { return !keys.contains(e.first); });
    }

private:
    std::mutex m_;
    std::map<std::string, Value> entries_;
};

LastEntries& last_entries() {
    static LastEntries entries;
    return entries;
}

}  // namespace

std::size_t generate_json_interne_eventfile(std::string_view /*event_dir*/) {
    const Value extra = get_event_list_extra();
    const std::vector<tournoi_info> tournois = get_event_list_tournoi();

    Value json_event = Value::object();
    json_event["params"] = json_params();
    json_event["extra"] = extra;
    json_event["Trn"] = Value::object();
    std::set<std::string> listed;
    std::vector<std::pair<std::string, std::string>> made;  // (key, order) of the entries made now
    for (std::size_t index = 0; index < tournois.size(); ++index) {
        const tournoi_info& info = tournois[index];
        const Value title = index < extra.size() ? extra[index].value("Title", Value()) : Value();
        const std::string ord = std::to_string(info.ord);
        const std::string key = ord + "\n" + info.db_name;
        listed.insert(key);
        try {
            json_event["Trn"][ord] = generate_tournoi_intern2json(info.db_name, title);
            made.emplace_back(key, ord);
        } catch (const pairingfile::FileError& e) {
            if (e.trouble() != pairingfile::Trouble::busy) {
                console_line("!!!!ERROR export " + text_form(title) + " " + info.db_name + ": " + e.what());
                continue;
            }
            auto last = last_entries().find(key);
            if (!last) {
                // Uploading the event without it would show it gone: the next tick tries again.
                console_line("export remis: " + text_form(title) + " " + info.db_name + " occupé: " + e.what());
                throw;
            }
            console_line("export: " + text_form(title) + " " + info.db_name + " occupé, dernier état repris");
            json_event["Trn"][ord] = std::move(*last);
        } catch (const std::exception& e) {
            // One unreadable tournament must not hold back the export of the others.
            console_line("!!!!ERROR export " + text_form(title) + " " + info.db_name + ": " + e.what());
        }
    }

    last_entries().keep_only(listed);

    // The text goes out in pieces: the document never exists again as one large text.
    ReplacingFile line(event_outfname("i_event.json"));
    json_dump(json_event, std::nullopt, [&](std::string_view piece) { line.write(piece); });
    line.commit();
    // The indented copy, three times the size, is for reading by hand: a disk without room
    // for it keeps its previous version and holds up nothing else.
    try {
        ReplacingFile indented(event_outfname("i_event_indent.json"));
        json_dump(json_event, 4, [&](std::string_view piece) { indented.write(piece); });
        indented.commit();
    } catch (const std::exception& e) {
        console_line(std::string("!!!!ERROR export i_event_indent.json: ") + e.what());
    }
    const std::size_t exported = json_event["Trn"].size();
    // The entries just exported serve a later export during a lock: moved, not copied.
    for (auto& [key, ord] : made) last_entries().keep(key, std::move(json_event["Trn"][ord]));
    return exported;
}

}  // namespace mv
