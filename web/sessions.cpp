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
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/jsonwriter.h"
#include "foundation/pathlayer.h"
#include "foundation/refusallines.h"
#include "foundation/settings.h"
#include "foundation/threadname.h"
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
// The time of a file whose record has not changed is set again at most this often while its
// browser is answered: its age tells when it was last used, in days.
constexpr auto TOUCH_EVERY = std::chrono::hours(1);
// Browsers whose file waits for its write, at most.
constexpr std::size_t MAX_QUEUED_FILES = 1024;

using SteadyClock = std::chrono::steady_clock;

std::string sessions_dir();
void note_new_session_file(const std::string& zuuid);
void ask_tidy();

std::string session_file_path(const std::string& dir, const std::string& zuuid) {
    return pathlayer::join(dir, zuuid + ".json");
}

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

// The sessions folder as last checked: the version of the settings it was read at, the
// setting's text (empty: memory only), whether the folder may be used, the session files
// counted in it, the identifiers that have one (`listed` false: the folder could not be
// read through, a file is then looked for on disk).
struct SessionFolder {
    std::mutex mutex;
    std::optional<std::uint64_t> version;
    std::string current;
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

// Lock held. Whether the sessions folder may be used, the setting read again only when the
// settings changed; a setting not seen before has its folder checked (and tidied) at once.
// `tidy` tells when the folder's tidying is due again (the writer runs it).
bool folder_usable_locked(SessionFolder& f, bool* tidy = nullptr) {
    const std::uint64_t version = settings_version();
    if (f.version != version) {
        f.version = version;
        f.current = getcfg("general", "sessions_dir", "");
        if (!f.current.empty() && f.setting != f.current) {
            f.setting = f.current;
            f.usable = true;
            tidy_locked(f);
        }
    }
    if (f.current.empty() || !f.usable) return false;
    if (tidy && std::chrono::steady_clock::now() - f.tidied > TIDY_EVERY) {
        f.tidied = std::chrono::steady_clock::now();
        *tidy = true;
    }
    return true;
}

// The sessions folder setting when the folder may be used, else empty.
std::string sessions_dir() {
    SessionFolder& f = session_folder();
    bool tidy = false;
    std::string dir;
    {
        std::lock_guard lock(f.mutex);
        if (folder_usable_locked(f, &tidy)) dir = f.current;
    }
    if (tidy) ask_tidy();
    return dir;
}

// A file the writer wrote is in the listing (once), and the folder is trimmed past its cap.
void note_new_session_file(const std::string& zuuid) {
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    if (!f.usable || !f.ids.insert(zuuid).second) return;
    ++f.files;
    if (f.files > static_cast<std::size_t>(getcfg_whole("general", "sessions_max_files", DEFAULT_MAX_FILES, 1)))
        tidy_locked(f);
}

// Whether the sessions folder may hold a file of `zuuid`: known from the folder's listing,
// looked for on disk only when the folder could not be listed.
bool may_have_file(const std::string& zuuid) {
    std::string dir;
    {
        SessionFolder& f = session_folder();
        std::lock_guard lock(f.mutex);
        if (!folder_usable_locked(f)) return false;
        if (f.listed) return f.ids.count(zuuid) > 0;
        dir = f.current;
    }
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(session_file_path(dir, zuuid), ec);
    return fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory);
}

// The writer of the session files, off the web loop: one thread, started by the first job
// and ended by stop(), that writes each browser's last state asked (a newer state replaces
// one still waiting: the last wins), sets again the time of a file whose record has not
// changed, and tidies the folder when that is due. No sync: a session file lost to a power
// cut means a new login. At most MAX_QUEUED_FILES browsers wait for their file; a state
// refused for that is asked again at the browser's next reply.
class SessionWriter {
public:
    SessionWriter() {
        // Made before the writer, they go after it.
        book();
        session_folder();
    }
    ~SessionWriter() { stop(); }
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    // False when the queue is full or no thread can be started for it.
    bool write(const std::string& zuuid, std::uint64_t asked, std::string path, std::string text) {
        return queue(zuuid, Job{asked, std::move(path), std::move(text)});
    }
    void touch(const std::string& zuuid, std::string path) { queue(zuuid, Job{0, std::move(path), std::nullopt}); }
    void tidy() {
        std::lock_guard lock(m_);
        tidy_ = start_locked();
        wake_.notify_one();
    }
    // Waits until the jobs asked before are done (a job asked while a stop ended the thread
    // starts it again).
    void flush() {
        std::unique_lock lock(m_);
        if ((!order_.empty() || tidy_) && !stopping_ && !start_locked()) return;
        idle_.wait(lock, [this] { return order_.empty() && !tidy_ && !working_; });
    }
    // Does the jobs waiting, then ends and joins the thread; a later job starts it again.
    void stop() {
        {
            std::lock_guard lock(m_);
            if (!thread_.joinable()) return;
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        std::lock_guard lock(m_);
        stopping_ = false;
    }

private:
    struct Job {
        std::uint64_t asked = 0;
        std::string path;
        std::optional<std::string> text;  // none: the file's time is set
    };

    bool queue(const std::string& zuuid, Job job) {
        std::lock_guard lock(m_);
        auto [it, added] = jobs_.try_emplace(zuuid);
        if (added) {
            if (order_.size() >= MAX_QUEUED_FILES || !start_locked()) {
                jobs_.erase(it);
                return false;
            }
            order_.push_back(zuuid);
            it->second = std::move(job);
        } else if (job.text) {
            it->second = std::move(job);  // a waiting write or touch gives way to the newer state
        }
        wake_.notify_one();
        return true;
    }
    // Lock held. False when the thread is not running and cannot be started.
    bool start_locked() {
        if (thread_.joinable()) return true;
        try {
            thread_ = std::thread([this] {
                name_this_thread("sessions");
                run();
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || tidy_ || !order_.empty(); });
            if (!tidy_ && order_.empty()) break;  // stopping, nothing left
            working_ = true;
            if (tidy_) {
                tidy_ = false;
                lock.unlock();
                SessionFolder& f = session_folder();
                std::lock_guard folder(f.mutex);
                if (f.usable) tidy_locked(f);
            } else {
                const std::string zuuid = std::move(order_.front());
                order_.pop_front();
                auto found = jobs_.find(zuuid);
                Job job = std::move(found->second);
                jobs_.erase(found);
                lock.unlock();
                run_job(zuuid, job);
            }
            lock.lock();
            working_ = false;
            if (order_.empty() && !tidy_) idle_.notify_all();
        }
        working_ = false;
        idle_.notify_all();
    }
    static void run_job(const std::string& zuuid, const Job& job) {
        if (!job.text) {
            if (::utimensat(AT_FDCWD, job.path.c_str(), nullptr, 0) != 0 && errno == ENOENT) book().file_removed(zuuid);
            return;
        }
        // Never half a file for a reader, never readable by other users. The reply told what
        // the handler did: a file that cannot be written (a full disk) is said on the
        // console, and the record stays pinned in memory.
        try {
            replace_file(job.path, *job.text, 0600, false);
        } catch (const std::system_error& e) {
            console_line(std::string("!!!!ERROR session non écrite: ") + e.what());
            book().unwritten(zuuid, job.asked);
            return;
        }
        book().written(zuuid, job.asked);
        note_new_session_file(zuuid);
    }

    std::mutex m_;
    std::condition_variable wake_, idle_;
    std::unordered_map<std::string, Job> jobs_;
    std::deque<std::string> order_;  // the browsers of jobs_, first asked first
    bool tidy_ = false;
    bool working_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

SessionWriter& writer() {
    static SessionWriter w;
    return w;
}

void ask_tidy() { writer().tidy(); }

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
        writer().touch(zuuid, session_file_path(dir, zuuid));
        return;
    }
    auto saved = std::make_shared<const Value>(*record);
    std::string text = json_dumps(*saved, 4);
    const std::uint64_t asked = book().asking(zuuid, std::move(saved));
    if (!writer().write(zuuid, asked, session_file_path(dir, zuuid), std::move(text))) {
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

std::string open_sessions_dir() { return sessions_dir(); }

std::size_t tidy_session_files() {
    writer().flush();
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
    // The writes asked land first: as after a stop.
    writer().flush();
    {
        std::lock_guard lock(book().mutex);
        book().entries.clear();
        book().droppable.clear();
    }
    // As after a restart: the folder is listed again at its next use.
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    f.version.reset();
    f.setting.reset();
    f.ids.clear();
    f.listed = false;
}

void flush_session_files() { writer().flush(); }

void stop_session_writer() { writer().stop(); }

std::size_t session_record_count() {
    std::lock_guard lock(book().mutex);
    return book().entries.size();
}

}  // namespace mv
