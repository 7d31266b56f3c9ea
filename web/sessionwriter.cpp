// The writer of the session files, off the web loop: one thread, started by the first job
// and ended by stop(), that writes each browser's last state asked (a newer state replaces
// one still waiting: the last wins), sets again the time of a file whose record has not
// changed, and checks, lists and tidies the folder when that is asked (before the files
// asked meanwhile). No sync: a session file lost to a power cut means a new login. At most
// MAX_QUEUED_FILES browsers wait for their file; a state refused for that is asked again at
// the browser's next reply.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/threadkit.h"
#include "web/sessionparts.h"
#include "web/sessions.h"

namespace mv {

namespace {

using namespace sessionparts;

// Browsers whose file waits for its write, at most.
constexpr std::size_t MAX_QUEUED_FILES = 1024;

// The browsers' jobs wait here, one per browser, and the worker runs one per job posted to
// it: a newer state replaces the one waiting without a post of its own.
class SessionWriter {
public:
    SessionWriter() {
        // Made before the writer, they go after it.
        hold_record_book();
        hold_session_folder();
    }
    ~SessionWriter() { stop(); }
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    bool write(const std::string& zuuid, std::uint64_t asked, std::string path, std::string text) {
        return queue(zuuid, Job{asked, std::move(path), std::move(text)});
    }
    void touch(const std::string& zuuid, std::string path) { queue(zuuid, Job{0, std::move(path), std::nullopt}); }
    void tidy() {
        std::lock_guard lock(m_);
        if (tidy_) return;
        tidy_ = worker_.post(next_job());
    }
    // Waits until the jobs asked before are done.
    void flush() { worker_.flush(); }
    // Does the jobs waiting, then ends and joins the thread; a later job starts it again.
    // A job asked during the stop that the stop drops stays in memory (as for a full disk).
    void stop() {
        worker_.flush();
        worker_.stop();
    }

private:
    struct Job {
        std::uint64_t asked = 0;
        std::string path;
        std::optional<std::string> text;  // none: the file's time is set
    };

    // Each one runs (or drops) the first of the jobs waiting: the tidy, else the browser
    // asked first.
    QueueWorker::Job next_job() {
        return {[this] { run_next(); }, [this] { drop_next(); }};
    }
    bool queue(const std::string& zuuid, Job job) {
        std::lock_guard lock(m_);
        auto [it, added] = jobs_.try_emplace(zuuid);
        if (added) {
            if (order_.size() >= MAX_QUEUED_FILES || !worker_.post(next_job())) {
                jobs_.erase(it);
                return false;
            }
            order_.push_back(zuuid);
            it->second = std::move(job);
        } else if (job.text) {
            it->second = std::move(job);  // a waiting write or touch gives way to the newer state
        }
        return true;
    }
    // The next job waiting, taken off the list: none when it is the tidy.
    std::optional<std::pair<std::string, Job>> take_next(bool& tidy) {
        std::lock_guard lock(m_);
        tidy = std::exchange(tidy_, false);
        if (tidy || order_.empty()) return std::nullopt;
        std::string zuuid = std::move(order_.front());
        order_.pop_front();
        auto found = jobs_.find(zuuid);
        Job job = std::move(found->second);
        jobs_.erase(found);
        return std::pair{std::move(zuuid), std::move(job)};
    }
    void run_next() {
        bool tidy = false;
        auto next = take_next(tidy);
        if (tidy) tidy_folder();
        if (next) run_job(next->first, next->second);
    }
    void drop_next() {
        bool tidy = false;
        auto next = take_next(tidy);
        if (next && next->second.text) file_unwritten(next->first, next->second.asked);
    }
    static void run_job(const std::string& zuuid, const Job& job) {
        // A folder refused since the job was asked takes nothing: the record stays in memory.
        if (!folder_takes_files()) {
            if (job.text) file_unwritten(zuuid, job.asked);
            return;
        }
        if (!job.text) {
            if (::utimensat(AT_FDCWD, job.path.c_str(), nullptr, 0) != 0 && errno == ENOENT) file_removed(zuuid);
            return;
        }
        // Never half a file for a reader, never readable by other users. The reply told what
        // the handler did: a file that cannot be written (a full disk) is said on the
        // console, and the record stays pinned in memory.
        try {
            replace_file(job.path, *job.text, 0600, false);
        } catch (const std::system_error& e) {
            console_line(std::string("!!!!ERROR session non écrite: ") + e.what());
            file_unwritten(zuuid, job.asked);
            return;
        }
        file_written(zuuid, job.asked);
        note_new_session_file(zuuid);
    }

    std::mutex m_;
    std::unordered_map<std::string, Job> jobs_;
    std::deque<std::string> order_;  // the browsers of jobs_, first asked first
    bool tidy_ = false;              // a tidy is asked, not begun
    // Last: stopped first, before what its jobs use goes.
    QueueWorker worker_{"sessions"};
};

SessionWriter& writer() {
    static SessionWriter w;
    return w;
}

}  // namespace

namespace sessionparts {

bool write_file(const std::string& zuuid, std::uint64_t asked, std::string path, std::string text) {
    return writer().write(zuuid, asked, std::move(path), std::move(text));
}

void touch_file(const std::string& zuuid, std::string path) { writer().touch(zuuid, std::move(path)); }

void ask_tidy() { writer().tidy(); }

void flush_writer() { writer().flush(); }

}  // namespace sessionparts

void flush_session_files() { writer().flush(); }

void stop_session_writer() { writer().stop(); }

}  // namespace mv
