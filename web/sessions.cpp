// Browser sessions: the identifier cookie "zuuid", the records in memory by identifier
// and their session files.
#include "web/sessions.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/jsonwriter.h"
#include "foundation/pathlayer.h"
#include "foundation/settings.h"
#include "web/webfacade.h"

namespace mv {

namespace fs = std::filesystem;

namespace {

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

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

// Keys the server sets by itself: a record that holds nothing else is worth no file.
bool is_server_key(std::string_view key) { return key == "sid" || key == "!modified" || key == "count"; }

constexpr long long DEFAULT_KEEP_DAYS = 6;  // the life of the "zuuid" cookie
constexpr long long DEFAULT_MAX_FILES = 2000;
constexpr auto TIDY_EVERY = std::chrono::hours(1);

std::string sessions_dir();
void note_new_session_file(const std::string& zuuid);

std::string session_file_path(const std::string& dir, const std::string& zuuid) {
    return pathlayer::join(dir, zuuid + ".json");
}

// What reading a record's session file found.
struct FileState {
    bool on_disk = false;
    bool worth = false;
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
    Value content = Value::parse(text.str(), nullptr, false);
    if (content.is_discarded() || !content.is_object()) {
        console_line("session file " + path + " holds no JSON object, new session");
        return record;
    }
    state.on_disk = true;
    for (auto it = content.begin(); it != content.end() && !state.worth; ++it) state.worth = !is_server_key(it.key());
    *record = std::move(content);
    return record;
}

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
            it->second = Entry{std::move(record), droppable.begin(), false, state.worth, state.on_disk};
            evict(zuuid);
        }
        return it->second.record;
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
    void unpin(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end() || !it->second.pinned) return;
        droppable.push_front(zuuid);
        it->second.pos = droppable.begin();
        it->second.pinned = false;
    }
    bool worth(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        return it != entries.end() && it->second.worth;
    }
    // Records that the file is on disk; true when it was not before.
    bool saved(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        return it != entries.end() && !std::exchange(it->second.on_disk, true);
    }
    // Drops the record, pinned or not.
    void forget(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it == entries.end()) return;
        if (!it->second.pinned) droppable.erase(it->second.pos);
        entries.erase(it);
    }
    void file_removed(const std::string& zuuid) {
        std::lock_guard lock(mutex);
        auto it = entries.find(zuuid);
        if (it != entries.end()) it->second.on_disk = false;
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

// The sessions folder as last checked: the setting's text, whether the folder may be used,
// the session files counted in it, the identifiers that have one (`listed` false: the folder
// could not be read through, a file is then looked for on disk).
struct SessionFolder {
    std::mutex mutex;
    std::optional<std::string> setting;
    bool usable = false;
    std::size_t files = 0;
    std::unordered_set<std::string> ids;
    bool listed = false;
    std::chrono::steady_clock::time_point tidied;
};

SessionFolder& session_folder() {
    static SessionFolder f;
    return f;
}

// Session files hold login tokens: the folder is kept owner-only. It is never made here:
// the start-up makes the default one.
bool make_private(const std::string& dir) {
    auto refuse = [&dir](const std::string& why) {
        console_line("!!!!ERROR: sessions folder " + dir + " refused (" + why + "): sessions are kept in memory only");
        return false;
    };
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return refuse(std::string("cannot be made owner-only: ") + std::strerror(errno));
    return true;
}

// "<zuuid>.json", or a temporary file of one left by a crash (".<zuuid>.json.XXXXXX.mvpart",
// or ".<zuuid>.json.XXXXXX" and "<zuuid>.json.XXXXXX" from earlier versions): a cut write's
// temporary goes with the session files' age and bound.
std::optional<std::string> session_file_owner(std::string name) {
    constexpr std::size_t id_size = 40;
    if (is_temporary_name(name)) name.resize(name.size() - kTemporarySuffix.size());
    if (name.size() == id_size + 13 && name.front() == '.') name.erase(0, 1);
    if (name.size() < id_size + 5 || name.compare(id_size, 5, ".json") != 0) return std::nullopt;
    if (name.size() != id_size + 5 && name.size() != id_size + 12) return std::nullopt;
    std::string id = name.substr(0, id_size);
    if (!is_zuuid(id)) return std::nullopt;
    return id;
}

// Removes the files unused for longer than the setting's days, then the least recently
// used ones beyond the cap (down to nine tenths of it). Lock held.
void tidy_locked(SessionFolder& f) {
    f.tidied = std::chrono::steady_clock::now();
    const std::string dir = pathlayer::separators(*f.setting);
    if (!make_private(dir)) {
        f.usable = false;
        return;
    }
    const long long days = getcfg_whole("general", "sessions_keep_days", DEFAULT_KEEP_DAYS, 1);
    const auto max_files =
        static_cast<std::size_t>(getcfg_whole("general", "sessions_max_files", DEFAULT_MAX_FILES, 1));
    const auto oldest_kept = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);

    struct Found {
        fs::file_time_type used;
        fs::path path;
        std::string zuuid;
    };
    std::vector<Found> kept;
    auto remove = [&f](const Found& file) {
        std::error_code ec;
        fs::remove(file.path, ec);
        if (!fs::exists(fs::symlink_status(file.path, ec))) f.ids.erase(file.zuuid);
        book().file_removed(file.zuuid);
    };
    std::error_code ec;
    f.ids.clear();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto zuuid = session_file_owner(name);
        // Whatever stands at a session file's place is looked at when its browser comes.
        if (zuuid && name == *zuuid + ".json") f.ids.insert(*zuuid);
        std::error_code fec;
        if (!zuuid || !it->is_regular_file(fec)) continue;
        Found file{it->last_write_time(fec), it->path(), *zuuid};
        if (fec) continue;
        if (file.used < oldest_kept)
            remove(file);
        else
            kept.push_back(std::move(file));
    }
    if (kept.size() > max_files) {
        std::sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
        const std::size_t keep = std::max<std::size_t>(1, max_files - max_files / 10);
        const std::size_t surplus = kept.size() - keep;
        for (std::size_t i = 0; i < surplus; ++i) remove(kept[i]);
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(surplus));
    }
    f.listed = !ec;
    f.files = kept.size();
}

// The sessions folder setting when the folder may be used, else empty. The folder is
// checked (and tidied) the first time a setting is seen, then tidied from time to time.
std::string sessions_dir() {
    std::string setting = getcfg("general", "sessions_dir", "");
    if (setting.empty()) return "";
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    if (f.setting != setting) {
        f.setting = setting;
        f.usable = true;
        tidy_locked(f);
    } else if (f.usable && std::chrono::steady_clock::now() - f.tidied > TIDY_EVERY) {
        tidy_locked(f);
    }
    return f.usable ? setting : "";
}

void note_new_session_file(const std::string& zuuid) {
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    if (!f.usable) return;
    f.ids.insert(zuuid);
    ++f.files;
    if (f.files > static_cast<std::size_t>(getcfg_whole("general", "sessions_max_files", DEFAULT_MAX_FILES, 1)))
        tidy_locked(f);
}

// Whether the sessions folder may hold a file of `zuuid`: known from the folder's listing,
// looked for on disk only when the folder could not be listed.
bool may_have_file(const std::string& zuuid) {
    const std::string dir = sessions_dir();
    if (dir.empty()) return false;
    {
        SessionFolder& f = session_folder();
        std::lock_guard lock(f.mutex);
        if (f.listed) return f.ids.count(zuuid) > 0;
    }
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(session_file_path(dir, zuuid), ec);
    return fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory);
}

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

bool is_zuuid(std::string_view text) {
    static constexpr std::string_view prefix = "vrq-";
    if (text.size() != prefix.size() + 36 || text.substr(0, prefix.size()) != prefix) return false;
    std::string_view u = text.substr(prefix.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? u[i] != '-' : !is_hex_lower(u[i])) return false;
    }
    // Version 4, variant RFC 4122.
    return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

std::string zuuid_from_bytes(std::array<unsigned char, 16> bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant RFC 4122
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "vrq-";
    text.reserve(40);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string new_zuuid() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "no random bytes");
        }
        got += static_cast<std::size_t>(n);
    }
    return zuuid_from_bytes(bytes);
}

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
    const std::string zuuid = *request.ctx->zuuid;
    // A browser new to this request, or unknown, has a record only once its handler used the
    // session.
    auto record = known_record(request);
    if (!record) return;
    if (is_false(record->value("!modified", Value(false)))) return;
    if (!book().worth(zuuid)) {
        // Only what the server set itself: kept in memory, as any unchanged record.
        book().unpin(zuuid);
        return;
    }
    std::string dir = sessions_dir();
    if (dir.empty()) return;
    // Never half a file for a reader, never readable by other users. The reply tells what
    // the handler did: a session file that cannot be written (a full disk) is said on the
    // console, and the record stays pinned in memory.
    try {
        replace_file(session_file_path(dir, zuuid), json_dumps(*record, 4), 0600);
    } catch (const std::system_error& e) {
        console_line(std::string("!!!!ERROR session non écrite: ") + e.what());
        return;
    }
    book().unpin(zuuid);
    if (book().saved(zuuid)) note_new_session_file(zuuid);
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

std::string open_sessions_dir() { return sessions_dir(); }

std::size_t tidy_session_files() {
    if (sessions_dir().empty()) return 0;
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    tidy_locked(f);
    return f.usable ? f.files : 0;
}

std::size_t session_file_count() {
    if (sessions_dir().empty()) return 0;
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    return f.files;
}

void drop_session_records() {
    {
        std::lock_guard lock(book().mutex);
        book().entries.clear();
        book().droppable.clear();
    }
    // As after a restart: the folder is listed again at its next use.
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    f.setting.reset();
    f.ids.clear();
    f.listed = false;
}

std::size_t session_record_count() {
    std::lock_guard lock(book().mutex);
    return book().entries.size();
}

}  // namespace mv
