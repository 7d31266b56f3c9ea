// The sessions folder: its setting, its check (owner-only), its listing of the browsers that
// have a file and its tidying (old and surplus files removed). The listing and the tidying
// run on the session files' writer, the folder's lock held only to read or take in their
// outcome: a request never waits for the folder.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/pathlayer.h"
#include "foundation/settings.h"
#include "web/sessionparts.h"
#include "web/sessions.h"

namespace mv {

namespace fs = std::filesystem;

namespace {

constexpr long long DEFAULT_KEEP_DAYS = 6;  // the life of the "zuuid" cookie
constexpr long long DEFAULT_MAX_FILES = 2000;
constexpr auto TIDY_EVERY = std::chrono::hours(1);

// The sessions folder as last checked: the version of the settings it was read at, the
// setting's text (empty: memory only), whether the folder may be used, and its listing: the
// session files counted in it and the identifiers that have one (`listed` false: not listed
// yet, or it could not be read through; a file is then looked for on disk). `generation`
// tells a listing begun before a change of the setting from one begun after it.
struct SessionFolder {
    std::mutex mutex;
    std::optional<std::uint64_t> version;
    std::string current;
    std::optional<std::string> setting;
    bool usable = false;
    std::size_t files = 0;
    std::unordered_set<std::string> ids;
    bool listed = false;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point tidied;
    std::function<void()> on_tidy;
};

SessionFolder& session_folder() {
    static SessionFolder f;
    return f;
}

long long max_files_setting() { return getcfg_whole("general", "sessions_max_files", DEFAULT_MAX_FILES, 1); }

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

// Lock held. Whether the sessions folder may be used, the setting read again only when the
// settings changed. A setting not seen before is to be checked and listed, and the folder's
// tidying comes due again after a while: `tidy` tells, for the writer.
bool folder_usable_locked(SessionFolder& f, bool& tidy) {
    const std::uint64_t version = settings_version();
    if (f.version != version) {
        f.version = version;
        f.current = getcfg("general", "sessions_dir", "");
        if (!f.current.empty() && f.setting != f.current) {
            f.setting = f.current;
            f.usable = true;
            f.ids.clear();
            f.files = 0;
            f.listed = false;
            ++f.generation;
            f.tidied = std::chrono::steady_clock::now();
            tidy = true;
        }
    }
    if (f.current.empty() || !f.usable) return false;
    if (std::chrono::steady_clock::now() - f.tidied > TIDY_EVERY) {
        f.tidied = std::chrono::steady_clock::now();
        tidy = true;
    }
    return true;
}

}  // namespace

namespace sessionparts {

std::string session_file_path(const std::string& dir, const std::string& zuuid) {
    return pathlayer::join(dir, zuuid + ".json");
}

std::string sessions_dir() {
    SessionFolder& f = session_folder();
    bool tidy = false;
    std::string dir;
    {
        std::lock_guard lock(f.mutex);
        if (folder_usable_locked(f, tidy)) dir = f.current;
    }
    if (tidy) ask_tidy();
    return dir;
}

bool may_have_file(const std::string& zuuid) {
    SessionFolder& f = session_folder();
    bool tidy = false;
    std::string dir;
    {
        std::lock_guard lock(f.mutex);
        if (folder_usable_locked(f, tidy) && f.listed) return f.ids.count(zuuid) > 0;
        if (f.usable) dir = f.current;
    }
    if (tidy) ask_tidy();
    if (dir.empty()) return false;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(session_file_path(dir, zuuid), ec);
    return fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory);
}

void tidy_folder() {
    SessionFolder& f = session_folder();
    std::string dir;
    std::uint64_t generation = 0;
    std::function<void()> on_tidy;
    {
        std::lock_guard lock(f.mutex);
        if (!f.usable || !f.setting) return;
        dir = pathlayer::separators(*f.setting);
        generation = f.generation;
        f.tidied = std::chrono::steady_clock::now();
        on_tidy = f.on_tidy;
    }
    if (!make_private(dir)) {
        std::lock_guard lock(f.mutex);
        if (f.generation == generation) f.usable = false;
        return;
    }
    const long long days = getcfg_whole("general", "sessions_keep_days", DEFAULT_KEEP_DAYS, 1);
    const auto max_files = static_cast<std::size_t>(max_files_setting());
    const auto oldest_kept = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);

    // The files unused for longer than the setting's days go, then the least recently used
    // ones beyond the cap (down to nine tenths of it).
    struct Found {
        fs::file_time_type used;
        fs::path path;
        std::string zuuid;
    };
    std::vector<Found> kept;
    std::unordered_set<std::string> ids;
    auto remove = [&ids](const Found& file) {
        std::error_code ec;
        fs::remove(file.path, ec);
        // A cut write's temporary says nothing of the browser's file.
        if (file.path.filename() != file.zuuid + ".json" || fs::exists(fs::symlink_status(file.path, ec))) return;
        ids.erase(file.zuuid);
        file_removed(file.zuuid);
    };
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto zuuid = session_file_owner(name);
        // Whatever stands at a session file's place is looked at when its browser comes.
        if (zuuid && name == *zuuid + ".json") ids.insert(*zuuid);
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
    if (on_tidy) on_tidy();
    // Only the writer adds to the listing, and it is here: the listing is whole.
    std::lock_guard lock(f.mutex);
    if (f.generation != generation) return;
    f.ids = std::move(ids);
    f.listed = !ec;
    f.files = kept.size();
}

void note_new_session_file(const std::string& zuuid) {
    SessionFolder& f = session_folder();
    {
        std::lock_guard lock(f.mutex);
        if (!f.usable || !f.ids.insert(zuuid).second) return;
        if (++f.files <= static_cast<std::size_t>(max_files_setting())) return;
    }
    tidy_folder();
}

bool folder_takes_files() {
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    return f.usable && !f.current.empty();
}

void forget_listing() {
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    f.version.reset();
    f.setting.reset();
    f.ids.clear();
    f.files = 0;
    f.listed = false;
    ++f.generation;
}

std::size_t listed_files() {
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    return f.usable ? f.files : 0;
}

void hold_session_folder() { session_folder(); }

}  // namespace sessionparts

using namespace sessionparts;

std::string open_sessions_dir() {
    // A new setting is checked and listed by the writer: waited for here, at the start-up.
    if (sessions_dir().empty()) return {};
    flush_writer();
    return sessions_dir();
}

std::size_t tidy_session_files() {
    flush_writer();
    if (sessions_dir().empty()) return 0;
    ask_tidy();
    flush_writer();
    return listed_files();
}

std::size_t session_file_count() {
    if (sessions_dir().empty()) return 0;
    flush_writer();
    return listed_files();
}

void on_session_tidy(std::function<void()> hook) {
    SessionFolder& f = session_folder();
    std::lock_guard lock(f.mutex);
    f.on_tidy = std::move(hook);
}

}  // namespace mv
