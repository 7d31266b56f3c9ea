#include "tasks/publisher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/filekit.h"
#include "foundation/settings.h"
#include "foundation/singletons.h"
#include "foundation/textkit.h"
#include "tasks/fedsite.h"
#include "tasks/orvantasite.h"
#include "tasks/periodic.h"
#include "tournament/tourneyjson.h"

namespace mv {
namespace fs = std::filesystem;

namespace {

constexpr double REWRITE_AFTER_SECONDS = 36000.0;
// The marker's entries copied into its next version at most: past that it starts again with
// the new entry alone, as after ten hours (only its time is ever read back).
constexpr std::size_t MARKER_KEPT_BYTES = 4 * 1024 * 1024;

fs::path event_folder() {
    Value dir = event_param("sys", "dir", Value());
    if (!dir.is_string() || dir.get<std::string>().empty()) throw std::runtime_error("aucun événement chargé");
    return dir.get<std::string>();
}

// A key of section "event" as text; absent or null: empty.
std::string event_text(std::string_view key) {
    Value v = event_param("event", key, Value(""));
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    return event_param_str("event", key, Value(""));
}

// Whether the event file lists any tournament line.
bool lists_tournaments() {
    const Value lines = event_list("tournois");
    return lines.is_array() && !lines.empty();
}

double seconds_of(const struct timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<struct timespec> mtime_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

// When a pairing file's content last changed: its own modification time or, later, its
// write-ahead log's (a commit in that mode changes the log alone). {0, 0} when it cannot be
// read.
struct timespec content_changed(const std::string& file) {
    const auto version = pairingfile::version_of(file);
    if (!version) return {0, 0};
    const std::int64_t ns = std::max(version->mtime_ns, version->wal_mtime_ns);
    return {static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Now by the clock that dates the files' changes (the coarse one): a file changed after this
// moment is dated at or after it, never a tick before.
struct timespec files_clock_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// What of an event document a publication that changed nothing else does not change: its
// text around its stamp's value (the whole text when it has none). The stamp is a key of
// the parameters, the document's first block.
std::pair<std::string_view, std::string_view> around_stamp(std::string_view doc) {
    static constexpr std::string_view key = "\"stamp\": \"";
    const std::size_t at = doc.substr(0, 4096).find(key);
    if (at == std::string_view::npos) return {doc, {}};
    const std::size_t end = doc.find('"', at + key.size());
    if (end == std::string_view::npos) return {doc, {}};
    return {doc.substr(0, at + key.size()), doc.substr(end)};
}

std::optional<std::string> document_text(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    return read_all(fd.get(), std::size_t{1} << 30);
}

// Whether `target` already holds the document `source` holds, its stamp aside unless
// `exactly`. Such a target is left as it is: the phones' copies of it, and what the server
// keeps of it by its identity, stay good.
bool holds_document(const fs::path& target, const fs::path& source, bool exactly) {
    const auto old_text = document_text(target);
    if (!old_text) return false;
    const auto new_text = document_text(source);
    if (!new_text) return false;
    if (exactly) return *old_text == *new_text;
    return around_stamp(*old_text) == around_stamp(*new_text);
}

}  // namespace

std::mutex& publish_lock() {
    static std::mutex lock;
    return lock;
}

double file_mtime(const fs::path& file) {
    auto t = mtime_of(file);
    return t ? seconds_of(*t) : 0.0;
}

fs::path publish_marker_path() { return event_folder() / "auto_save" / "publish.txt"; }

double flag_time_file(const std::string& file_publish, const struct timespec& began, const struct timespec& dated) {
    const fs::path file = file_publish.empty() ? publish_marker_path() : fs::path(file_publish);
    const double st_time = file_mtime(file);
    std::string content;
    if (static_cast<double>(std::time(nullptr)) - st_time <= REWRITE_AFTER_SECONDS) {
        const UniqueFd old(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (old.valid())
            if (auto text = read_all(old.get(), MARKER_KEPT_BYTES)) content = std::move(*text);
    }
    content += "\nPublish : " + local_time_text("%d-%m-%yT%H-%M-%S", began.tv_sec);
    try {
        ReplacingFile marker(file.string());
        marker.write(content);
        marker.set_times({0, UTIME_NOW}, dated);
        marker.commit();
    } catch (const std::system_error& e) {
        throw std::runtime_error("écriture impossible: " + file.string() + " (" + e.code().message() + ")");
    }
    return st_time;
}

double flag_time_file(const std::string& file_publish) {
    const struct timespec now = files_clock_now();
    return flag_time_file(file_publish, now, now);
}

void publish_orvanta_protected(Event& event) {
    if (event.is_set()) return;
    const fs::path dir = event_folder();
    out("start publish orvanta:", local_time_text("%H:%M:%S"), dir);
    const std::string event_id = event_text("event_id");
    const std::string event_pass = event_text("event_pass");

    const std::size_t exported = generate_json_interne_eventfile(dir.string());
    if (event_id.empty()) {
        out("event_id manquant");
        return;
    }
    // An export without any of the tournaments listed (none of their files could be read)
    // would empty the phones' standings: the published document stays as it was.
    if (exported == 0 && lists_tournaments()) {
        out("!!!!ERROR publication: aucun tournoi de l'événement n'a pu être lu, 1event.json reste tel quel (ni "
            "copie locale ni envoi)");
        return;
    }
    const fs::path json = event_outfname("1event.json");
    // Each copy replaces its target in one step: the phones read the old document or the
    // new one, and a cut copy leaves the old one. A document that only its stamp would
    // change stays as it is.
    if (!holds_document(json, event_outfname("i_event.json"), false))
        copy_replacing(event_outfname("i_event.json"), json.string());
    if (!event_pass.empty())
        upload_orvanta_idpass(json.string(), event_id, event_pass);
    else
        out("event_pass manquant");

    // Where the copy goes and where /getevent reads: the operator hears of a difference once.
    if (const std::string ini_dir = getcfg(SYS_SECTION, "ini_dir"); !ini_dir.empty())
        tell_publication_target(fs::path(ini_dir) / "1event.json");
    if (const auto local = local_publish_folder()) {
        out("local_publish");
        if (!fs::exists(*local)) make_folder(*local);
        const fs::path copy = *local / "1event.json";
        if (!holds_document(copy, json, true)) copy_replacing(json.string(), copy.string());
    }
}

void publish_tournoi_protected(Event& event, bool flag_force) {
    SObject step;
    const fs::path auto_save = event_folder() / "auto_save";
    const std::vector<tournoi_info> tournois = get_event_list_tournoi();
    const fs::path marker = auto_save / "publish.txt";
    // The marker records a publication once it has ended: one cut short by a stop, a crash or
    // a power cut leaves it as the last whole one left it, and the next one sends every file
    // changed since.
    const double last_time = file_mtime(marker);
    const struct timespec began = files_clock_now();
    out("start publish FFE:", local_time_text("%H:%M:%S", began.tv_sec));

    // The oldest modification time among the files whose upload failed ({0, 0}: unreadable).
    std::optional<struct timespec> retry_from;
    bool whole = true;  // every tournament was looked at
    for (std::size_t i = 0; i < tournois.size(); ++i) {
        const tournoi_info& trn = tournois[i];
        // Forced: every file, whatever its time (even with a marker dated in the future).
        const struct timespec changed = content_changed(trn.db_name);
        if (flag_force || seconds_of(changed) >= last_time) {
            const std::string pwd = get_tournoi_password(trn.trn_id);
            const bool f_visible = trn.flag == "1";
            if (is_usable_password(pwd)) {
                step.set("text", Value(std::string(STEP_START)));
                try {
                    envoi_tournoi_copy(trn.no_homolog, pwd, trn.db_name, f_visible, step);
                } catch (const std::exception& e) {
                    out("erreur pendant " + step_text(step), e.what());
                    if (!retry_from || earlier(changed, *retry_from)) retry_from = changed;
                }
            } else {
                out("no pwd for ", trn.db_name);
            }
        }
        if (event.is_set()) {
            whole = i + 1 == tournois.size();
            break;
        }
    }

    if (whole) {
        // Dated when it began (files changed meanwhile go next time), or earlier still: at the
        // oldest change among the files that failed, so that the next one sends them again.
        const struct timespec dated = retry_from && earlier(*retry_from, began) ? *retry_from : began;
        try {
            if (!fs::exists(auto_save)) make_folders(auto_save);
            flag_time_file(marker.string(), began, dated);
        } catch (const std::exception& e) {
            // A marker that cannot be written (a read-only or full disk) holds up no upload:
            // the next publication sends the files changed since the last one it records.
            out("erreur publish:", e.what());
        }
    }
    out("publish FFE END");
}

void publish_tournoi(Event& event, bool flag_force) {
    std::lock_guard lock(publish_lock());
    // The two sites are apart: the maker's service failing (or hanging until the time-out)
    // must not keep the pairing files from the federation site.
    try {
        publish_orvanta_protected(event);
    } catch (const std::exception& e) {
        out("erreur publish orvanta:", e.what());
    }
    publish_tournoi_protected(event, flag_force);
}

void publish_loop(Event& stop, const PublishTickWait& wait, const PublishAction& publish) {
    // Cleared after the publication: a request made while it ran is served by it.
    const PeriodicJob job{"auto_publish", "publish", my_threads().force_pusblish, false};
    periodic_loop(job, stop, wait, publish);
}

void publish_worker(InfoThread& info_thread, const NamedArgs& args) {
    Event& stop = info_thread.event;
    gui_ready().wait(30.0);
    my_threads().force_pusblish = false;
    publish_loop(
        stop, [](Event& e) { return e.wait(1.0); }, [](Event& e, bool force) { publish_tournoi(e, force); });
}

}  // namespace mv
