#pragma once
// The objects through which the server's threads cooperate, one of each per process:
// the lock glock for pairing-file work, the events gevent, gui_ready and web_ready, the
// thread registry my_threads() with the window's pause and force flags, the worker
// record InfoThread with create_thread / stop_all_thread, and the console-line writer out.
#include <any>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/console.h"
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
// reported as a line on standard error and the other threads go on.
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
    std::atomic<std::shared_ptr<void>> wapp;
};

ThreadRegistry& my_threads();
// glock, the plain (non-reentrant) lock serialising work on pairing files, is declared in
// singletons.h (the pairing files' owner, below this library, takes it too). Take it
// before goutlock.
// Set by stop_all_thread; nothing waits on it.
Event& gevent();
// Set once the control window is built (or at once when no window is used).
Event& gui_ready();
// Set when the web start is over, also after a failed start.
Event& web_ready();

// Starts a worker thread running func(record, named_args) and appends its record to
// my_threads().list1. When the thread cannot be started the error (std::system_error)
// reaches the caller and nothing is registered.
std::shared_ptr<InfoThread> create_thread(WorkerFunc func, NamedArgs named_args = {});

// Sets gevent and every registered worker's event, then waits for each worker in list
// order, without time limit. Records stay registered.
void stop_all_thread();

// Text forms used by out: decimal whole numbers; fractional numbers always show a
// fraction or an exponent (1.0, 2.5, 1e-05, 1e+16); a Value's scalars likewise, null
// "None", booleans "True"/"False", texts unchanged, lists and maps in JSON form.
std::string whole_text(long long value);
std::string whole_text(unsigned long long value);
std::string fraction_text(double value);
std::string value_text(const Value& value);

// Text form of one argument of out: a text is taken unchanged, any other value takes its
// own text form.
template <class T>
std::string out_text(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "True" : "False";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_same_v<T, Value>) {
        return value_text(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return whole_text(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return whole_text(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return fraction_text(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return value.string();
    } else {
        std::ostringstream text;
        text << value;
        return text.str();
    }
}

// One console line: the text forms of the values joined by one blank, written through
// the console sink under goutlock. out() writes an empty line.
template <class... A>
void out(const A&... values) {
    std::string line;
    [[maybe_unused]] bool first = true;
    ((line += (first ? "" : " "), line += out_text(values), first = false), ...);
    console_line(line);
}

}  // namespace mv
