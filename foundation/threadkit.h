#pragma once
// The objects through which the server's threads cooperate, one of each per process:
// the lock glock, the events gevent, gui_ready and web_ready, the
// thread registry my_threads() with the window's pause and force flags, and the worker
// record InfoThread with create_thread / stop_all_thread. The console-line writer out,
// which the threads share, comes with it from outtext.h.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/guardedptr.h"
#include "foundation/outtext.h"
#include "foundation/singletons.h"
#include "foundation/value.h"

namespace mv {

// A flag that starts clear; setting it wakes every waiter. Nothing clears it.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    bool is_set() const;
    // Waits until the event is set or `seconds` have passed; answers true when it is set.
    bool wait(double seconds);
    // Waits without time limit.
    void wait();

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool flag_ = false;
};

// Named arguments of a worker. Events are handed over as non-owning `Event*`.
using NamedArgs = std::map<std::string, std::any>;

class InfoThread;
// A worker function: its own record first, then its named arguments.
using WorkerFunc = std::function<void(InfoThread&, const NamedArgs&)>;

// The record of one worker thread. Made by create_thread; the thread runs `func` with the
// record and its named arguments. An error escaping `func` ends that thread only: it is
// reported on standard error with the thread's call stack and the other threads go on.
class InfoThread {
public:
    InfoThread(WorkerFunc func, NamedArgs named_args);
    InfoThread(const InfoThread&) = delete;
    InfoThread& operator=(const InfoThread&) = delete;
    // A thread still running when the record goes (process end) is left to run out.
    ~InfoThread();

    // Waits, without time limit, until the thread has ended; at once when it has or was
    // never started. Safe to call again and from several threads.
    void join();

    // The named argument `name` as a T; std::out_of_range when absent,
    // std::bad_any_cast when it holds another type.
    template <class T>
    T arg(const std::string& name) const {
        return std::any_cast<T>(named_args.at(name));
    }

    WorkerFunc func;
    NamedArgs named_args;
    Event event;  // this worker's own stop event
    std::thread my_thread;

private:
    friend std::shared_ptr<InfoThread> create_thread(WorkerFunc func, NamedArgs named_args);
    void start(std::shared_ptr<InfoThread> self);
    std::mutex join_mutex_;
};

// A thread of its own for an owner's jobs: started by the first job posted, it runs the jobs
// one after the other in their order, and ends after `idle` without one (never when zero); a
// later post starts it again. stop() ends it after the job it runs and joins it: the jobs not
// begun are dropped, each answered by its `dropped` on the stopping thread. Jobs posted while
// a stop is under way wait for it to end, then start the thread. A job's error ends that job
// only (reported on standard error). Not for jobs that stop their own worker.
class QueueWorker {
public:
    struct Job {
        std::function<void()> run;
        std::function<void()> dropped;  // what the owner tells when `run` will not be run
    };
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    explicit QueueWorker(std::string name, std::chrono::milliseconds idle = {});
    ~QueueWorker();
    QueueWorker(const QueueWorker&) = delete;
    QueueWorker& operator=(const QueueWorker&) = delete;

    // Queues `job`, starting the thread when none runs. False, and nothing queued, when
    // `limit` jobs already wait or the thread cannot be started.
    bool post(Job job, std::size_t limit = kUnbounded);
    // Takes the jobs at the head of the queue as long as `which` takes them: for a job that
    // does the work of those behind it (a write committed with the writes next to it).
    std::vector<Job> take_front_while(const std::function<bool(const Job&)>& which);
    // The jobs waiting, not begun.
    std::size_t waiting() const;
    // No job runs or waits.
    bool idle() const;
    // Waits until no job runs or waits.
    void flush();
    void stop();

private:
    void run();
    // Lock held. False when the thread cannot be started.
    bool start_locked();

    const std::string name_;
    const std::chrono::milliseconds idle_;
    std::mutex stop_m_;  // one stop at a time, taken before m_
    mutable std::mutex m_;
    std::condition_variable wake_, done_;
    std::deque<Job> jobs_;
    bool running_ = false;  // the thread is in its loop
    bool busy_ = false;     // a job runs
    bool stopping_ = false;
    std::thread thread_;
};

// The thread registry. `list1` is touched only by the main thread (create_thread and
// stop_all_thread); the flags are single atomic values written and read without a lock.
// `wapp` holds the control window once its run step has stored it (null until then).
struct ThreadRegistry : SObject {
    std::vector<std::shared_ptr<InfoThread>> list1;
    std::atomic<bool> global_pause{false};
    std::atomic<bool> force_backup{false};
    std::atomic<bool> force_pusblish{false};
    GuardedPtr<void> wapp;
};

ThreadRegistry& my_threads();
// glock, the plain (non-reentrant) process-wide lock, is declared in singletons.h; the
// pairing files' work takes each file's own glock (eventdb/pairingfile.h). Take it before
// goutlock.
// Set by stop_all_thread; nothing waits on it.
Event& gevent();
// Set once the control window is built (or at once when no window is used).
Event& gui_ready();
// Set when the web start is over, also after a failed start.
Event& web_ready();

// Starts a worker thread running func(record, named_args) and appends its record to
// my_threads().list1. The thread takes the named argument `name` (a std::string) as its own
// name. When the thread cannot be started the error (std::system_error)
// reaches the caller and nothing is registered.
std::shared_ptr<InfoThread> create_thread(WorkerFunc func, NamedArgs named_args = {});

// Sets gevent and every registered worker's event, then waits for each worker in the
// reverse order of the list (the last started first), without time limit. Records stay
// registered.
void stop_all_thread();

}  // namespace mv
