#pragma once
// The objects through which the server's threads cooperate, one of each per process:
// the lock glock, the events gevent, gui_ready and web_ready, the
// thread registry my_threads() with the window's pause and force flags, and the worker
// record InfoThread with create_thread / stop_all_thread. The console-line writer out,
// which the threads share, comes with it from outtext.h.
#include <any>
#include <atomic>
#include <condition_variable>
#include <functional>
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
