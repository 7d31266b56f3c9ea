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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/threadname.h"
#include "web/sessionparts.h"
#include "web/sessions.h"

namespace mv {

namespace {

using namespace sessionparts;

// Browsers whose file waits for its write, at most.
constexpr std::size_t MAX_QUEUED_FILES = 1024;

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
                tidy_folder();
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
