// Browser sessions: the records in memory by identifier, read from their session files, and
// the request steps that give a request its identifier and hand a changed record to the
// session files' writer.
#include "web/sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/jsonwriter.h"
#include "foundation/refusallines.h"
#include "web/sessionparts.h"
#include "web/webfacade.h"

namespace mv {

namespace fs = std::filesystem;

using namespace sessionparts;

namespace {

// Python-like truth of a stored value.
bool is_false(const Value& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() == 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return v.empty();
}

// The time of a file whose record has not changed is set again at most this often while its
// browser is answered: its age tells when it was last used, in days.
constexpr auto TOUCH_EVERY = std::chrono::hours(1);
using SteadyClock = std::chrono::steady_clock;

// What reading a record's session file found; `saved`: the content, when the file holds it
// as this server writes it.
struct FileState {
    bool on_disk = false;
    bool worth = false;
    std::shared_ptr<const Value> saved;
};

// A fresh record, or the content of the browser's session file when there is one and
// `probe` allows looking for it. A file that cannot be read or holds no JSON object gives
// the fresh record and a console line (the file's text is never shown: it holds the login
// token).
std::shared_ptr<SessionRecord> make_record(const std::string& zuuid, bool probe, FileState& state) {
    auto record = std::make_shared<SessionRecord>(Value::object());
    (*record)["sid"] = zuuid;
    (*record)["!modified"] = false;
    if (!probe || !is_zuuid(zuuid)) return record;
    std::string dir = sessions_dir();
    if (dir.empty()) return record;
    std::string path = session_file_path(dir, zuuid);
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            console_line("session file " + path + " cannot be read (" + ec.message() + "), new session");
        return record;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        console_line("session file " + path + " cannot be read, new session");
        return record;
    }
    const std::string read = text.str();
    Value content = Value::parse(read, nullptr, false);
    if (content.is_discarded() || !content.is_object()) {
        console_line("session file " + path + " holds no JSON object, new session");
        return record;
    }
    state.on_disk = true;
    for (auto it = content.begin(); it != content.end() && !state.worth; ++it) state.worth = !is_server_key(it.key());
    if (json_dumps(content, 4) == read) state.saved = std::make_shared<const Value>(content);
    *record = std::move(content);
    return record;
}

// What a reply owes a worth record's file.
enum class Due {
    nothing,  // the file holds the record, or will once the writes asked are done
    touch,    // the same, but the file's time is to be set again (its age)
    write,    // the record differs from what its file holds
};

// The records in memory by identifier, least recently used last. A record is "worth" a
// file once a handler has stored something in it beyond the keys the server sets itself; a
// worth record whose changes are not in its session file yet is "pinned": it is never
// dropped, except when no browser can name it (RecordHold).
struct RecordBook {
    struct Entry {
        std::shared_ptr<SessionRecord> record;
        std::list<std::string>::iterator pos;  // in `droppable` unless pinned
        bool pinned = false;
        bool worth = false;
        bool on_disk = false;
        // The record as its file holds it once the writes asked are done; null when not known.
        std::shared_ptr<const Value> saved;
        std::uint64_t asked = 0;    // writes asked for the file
        std::uint64_t written = 0;  // the last of them done
        std::optional<SteadyClock::time_point> touched;  // the file's time last set; none: not known
    };
    std::mutex mutex;
    std::list<std::string> droppable;  // most recent first
    std::unordered_map<std::string, Entry> entries;
    std::size_t limit = 10000;

    // The record in memory, made most recently used; null when there is none.
    std::shared_ptr<SessionRecord> find(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return nullptr;
        Entry& e = it->second;
        if (!e.pinned) droppable.splice(droppable.begin(), droppable, e.pos);
        return e.record;
    }
    // The record, made when not in memory (its file read, outside the lock, when `probe`).
    std::shared_ptr<SessionRecord> get(const std::string& zuuid, bool probe) {
        if (auto found = find(zuuid)) return found;
        FileState state;
        auto record = make_record(zuuid, probe, state);
        std::lock_guard lock(mutex);
        auto [it, made] = entries.try_emplace(zuuid);
        if (made) {
            droppable.push_front(zuuid);
            // The age of a file read is not known: its time is set at the first reply.
            Entry& e = it->second;
            e.record = std::move(record);
            e.pos = droppable.begin();
            e.worth = state.worth;
            e.on_disk = state.on_disk;
            e.saved = std::move(state.saved);
            evict(zuuid);
        }
        return it->second.record;
    }
    // What the reply owes the file of a record marked "!modified": nothing when the record
    // is worth no file (then not pinned) or equals what its file holds or will hold (then
    // unpinned once the writes asked are done), a touch when its file's time is due.
    Due due(const std::string& zuuid, const Value& record, SteadyClock::time_point now) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return Due::nothing;
        Entry& e = it->second;
        if (!e.worth) {
            unpin_locked(zuuid, e);
            return Due::nothing;
        }
        if (!e.saved || *e.saved != record) return Due::write;
        if (e.asked != e.written) return Due::nothing;
        unpin_locked(zuuid, e);
        if (!e.on_disk || (e.touched && now - *e.touched < TOUCH_EVERY)) return Due::nothing;
        e.touched = now;
        return Due::touch;
    }
    // A write of `saved` asked: its number.
    std::uint64_t asking(const std::string& zuuid, std::shared_ptr<const Value> saved) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return 0;
        it->second.saved = std::move(saved);
        return ++it->second.asked;
    }
    // The write `asked` is done: the record is no longer pinned unless a later one is asked.
    void written(const std::string& zuuid, std::uint64_t asked) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return;
        Entry& e = it->second;
        e.on_disk = true;
        e.touched = SteadyClock::now();
        e.written = std::max(e.written, asked);
        if (e.written == e.asked) unpin_locked(zuuid, e);
    }
    // The write `asked` did not happen: unless a later one is asked, the next reply asks again.
    void unwritten(const std::string& zuuid, std::uint64_t asked) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return;
        Entry& e = it->second;
        e.written = std::max(e.written, asked);
        if (e.asked == asked) e.saved.reset();
    }
    // A record that holds only what the server sets itself is never written: not pinned.
    void pin(const std::string& zuuid, bool worth) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return;
        Entry& e = it->second;
        e.worth = e.worth || worth;
        if (!e.worth) return;
        if (!e.pinned) {
            droppable.erase(e.pos);
            e.pinned = true;
        }
    }
    // Lock held.
    void unpin_locked(const std::string& zuuid, Entry& e) {
        if (!e.pinned) return;
        droppable.push_front(zuuid);
        e.pos = droppable.begin();
        e.pinned = false;
    }
    // Drops the record, pinned or not.
    void forget(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return;
        if (!it->second.pinned) droppable.erase(it->second.pos);
        entries.erase(it);
    }
    // The file is gone: the record's next reply writes it again.
    void file_removed(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return;
        it->second.on_disk = false;
        it->second.saved.reset();
    }
    // Lock held.
    void evict(const std::string& keep) {
        while (entries.size() > limit && !droppable.empty() && droppable.back() != keep) {
            entries.erase(droppable.back());
            droppable.pop_back();
        }
    }
};

RecordBook& book() {
    static RecordBook b;
    return b;
}

}  // namespace

namespace sessionparts {

bool is_server_key(std::string_view key) { return key == "sid" || key == "!modified" || key == "count"; }

void file_written(const std::string& zuuid, std::uint64_t asked) { book().written(zuuid, asked); }

void file_unwritten(const std::string& zuuid, std::uint64_t asked) { book().unwritten(zuuid, asked); }

void file_removed(const std::string& zuuid) { book().file_removed(zuuid); }

void hold_record_book() { book(); }

}  // namespace sessionparts

namespace {

// A request's hold on the record of an identifier made for it: unless the reply took the
// identifier to the browser, nobody can use the record again, and it is dropped when the
// request ends, whichever way it ends.
struct RecordHold {
    explicit RecordHold(std::string id) : zuuid(std::move(id)) {}
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;
    ~RecordHold() {
        if (!delivered) book().forget(zuuid);
    }
    std::string zuuid;
    bool delivered = false;
};

const std::string& request_zuuid(const Request& request) {
    if (!request.ctx || !request.ctx->zuuid) throw SessionError("request has no browser identifier");
    return *request.ctx->zuuid;
}

// The record of a browser's identifier in memory, else read from its session file; null
// when neither knows it. An identifier made for this request has no file to look for. An
// identifier of the issued form that the server does not know is not looked up on disk: the
// folder's listing tells.
std::shared_ptr<SessionRecord> known_record(const Request& request) {
    const std::string& zuuid = request_zuuid(request);
    if (auto found = book().find(zuuid)) return found;
    if (request.ctx->zuuid_made || !may_have_file(zuuid)) return nullptr;
    return book().get(zuuid, true);
}

// The request's record, made when there is none.
std::shared_ptr<SessionRecord> request_record(const Request& request) {
    if (auto known = known_record(request)) return known;
    return book().get(request_zuuid(request), false);
}

}  // namespace

std::shared_ptr<SessionRecord> get_zsession_cache(const std::string& zuuid) { return book().get(zuuid, true); }

void start_zsession(Request& owner) {
    if (!owner.ctx) owner.ctx = std::make_shared<http::RequestCtx>();
    if (owner.ctx->zuuid) {
        DPRINT("has already:", *owner.ctx->zuuid);
        return;
    }
    auto cookie = get_cookie(owner, "zuuid");
    if (cookie && is_zuuid(*cookie)) {
        owner.ctx->zuuid = std::move(*cookie);
    } else {
        owner.ctx->zuuid = new_zuuid();
        owner.ctx->zuuid_made = true;
        owner.ctx->session_hold = std::make_shared<RecordHold>(*owner.ctx->zuuid);
    }
}

bool propage_zsession_cookie(const Request& request, Reply& response) {
    if (!request.ctx || !request.ctx->zuuid) {
        DPRINT("WARNNING zuuid not exist");
        return false;
    }
    set_cookie(response, "zuuid", *request.ctx->zuuid, "Lax");
    if (auto hold = std::static_pointer_cast<RecordHold>(request.ctx->session_hold)) hold->delivered = true;
    return true;
}

void propage_zsession(Request& request, Reply& response) {
    if (!propage_zsession_cookie(request, response)) return;
    const std::string& zuuid = *request.ctx->zuuid;
    // A browser new to this request, or unknown, has a record only once its handler used the
    // session.
    auto record = known_record(request);
    if (!record) return;
    const auto modified = record->find("!modified");
    if (modified == record->end() || is_false(*modified)) return;
    // A record that holds only what the server set itself stays in memory, as any unchanged
    // one; one that its file holds already costs nothing.
    const Due due = book().due(zuuid, *record, SteadyClock::now());
    if (due == Due::nothing) return;
    const std::string dir = sessions_dir();
    if (dir.empty()) return;
    if (due == Due::touch) {
        touch_file(zuuid, session_file_path(dir, zuuid));
        return;
    }
    auto saved = std::make_shared<const Value>(*record);
    std::string text = json_dumps(*saved, 4);
    const std::uint64_t asked = book().asking(zuuid, std::move(saved));
    if (!write_file(zuuid, asked, session_file_path(dir, zuuid), std::move(text))) {
        book().unwritten(zuuid, asked);
        console_refusal_line("", "session non écrite",
                             "!!!!ERROR session non écrite: file d'écriture pleine ou thread non démarré");
    }
}

Value zsession_get(const Request& owner, const std::string& sess_var, const Value& defval) {
    auto record = request_record(owner);
    auto it = record->find(sess_var);
    if (it == record->end() || is_false(*it)) (*record)[sess_var] = defval;
    return (*record)[sess_var];
}

void zsession_set(const Request& owner, const std::string& sess_var, Value new_val) {
    const std::string& zuuid = request_zuuid(owner);
    auto record = request_record(owner);
    (*record)[sess_var] = std::move(new_val);
    (*record)["!modified"] = true;
    book().pin(zuuid, !is_server_key(sess_var));
}

void zsession_del(const Request& owner, const std::string& sess_var) {
    try {
        request_record(owner)->erase(sess_var);
    } catch (...) {
        // A missing key or identifier is no error here.
    }
}

std::string get_id_username(const Request& owner) {
    try {
        Value name = get_sess(owner, "username", "?");
        std::string text = text_form(name);
        if (text == "?") {
            const std::string& zuuid = request_zuuid(owner);
            text = zuuid.substr(zuuid.size() >= 12 ? zuuid.size() - 12 : 0);
        }
        return text;
    } catch (...) {
        console_line("?uid");
        return "uid";
    }
}

Value get_session_dict(const Request& owner) {
    if (!owner.ctx || !owner.ctx->zuuid) return nullptr;
    return *request_record(owner);
}

void start_app_session(SessionStepLists& owner) {
    owner.request_middleware.insert(owner.request_middleware.begin(), [](Request& r) { start_zsession(r); });
    owner.response_middleware.push_back([](Request& r, Reply& reply) { propage_zsession(r, reply); });
}

void set_session_record_limit(std::size_t limit) {
    std::lock_guard lock(book().mutex);
    book().limit = limit;
}

std::size_t session_record_limit() {
    std::lock_guard lock(book().mutex);
    return book().limit;
}

void drop_session_records() {
    // The writes asked land first: as after a stop.
    flush_writer();
    {
        std::lock_guard lock(book().mutex);
        book().entries.clear();
        book().droppable.clear();
    }
    // As after a restart: the folder is listed again at its next use.
    forget_listing();
}

std::size_t session_record_count() {
    std::lock_guard lock(book().mutex);
    return book().entries.size();
}

}  // namespace mv
