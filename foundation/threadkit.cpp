#include "foundation/threadkit.h"

#include "foundation/stacktrace.h"
#include "foundation/threadname.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

namespace mv {

void Event::set() {
    // Notified under the lock: a waiter cannot return (and let the event go) while this
    // thread still uses it.
    std::lock_guard lock(mutex_);
    flag_ = true;
    cond_.notify_all();
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool Event::wait(double seconds) {
    std::unique_lock lock(mutex_);
    if (!(seconds > 0)) return flag_;
    // Very long time-outs would overflow the clock arithmetic; they mean "no limit".
    constexpr double kLongest = 1e9;
    if (seconds >= kLongest) {
        cond_.wait(lock, [this] { return flag_; });
        return true;
    }
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return cond_.wait_for(lock, span, [this] { return flag_; });
}

void Event::wait() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return flag_; });
}

InfoThread::InfoThread(WorkerFunc f, NamedArgs args) : func(std::move(f)), named_args(std::move(args)) {}

InfoThread::~InfoThread() {
    // The last reference may go on the worker's own thread or at process end while the
    // worker still runs: the thread is left to finish on its own.
    if (my_thread.joinable()) my_thread.detach();
}

void InfoThread::join() {
    std::lock_guard lock(join_mutex_);
    if (my_thread.joinable() && my_thread.get_id() != std::this_thread::get_id()) {
        my_thread.join();
    }
}

namespace {

// The error, then the worker's call stack down to the handler that caught it (the frames
// between the throw and the handler are gone by then).
void report_worker_error(std::string_view what) {
    std::string report = "Exception in worker thread: ";
    report += what;
    report += "\nStack of the worker thread (most recent call last):\n";
    for (const std::string& entry : call_stack()) report += entry + "\n";
    console_err_write(report);
}

}  // namespace

void InfoThread::start(std::shared_ptr<InfoThread> self) {
    // The thread keeps its record alive while it runs.
    my_thread = std::thread([self] {
        if (auto name = self->named_args.find("name"); name != self->named_args.end()) {
            if (const auto* text = std::any_cast<std::string>(&name->second)) name_this_thread(*text);
        }
        try {
            self->func(*self, self->named_args);
        } catch (const std::exception& error) {
            report_worker_error(error.what());
        } catch (...) {
            report_worker_error("unknown error");
        }
    });
}

QueueWorker::QueueWorker(std::string name, std::chrono::milliseconds idle) : name_(std::move(name)), idle_(idle) {}

QueueWorker::~QueueWorker() { stop(); }

bool QueueWorker::start_locked() {
    // A thread that left its loop at an idle end has nothing left to do: joined at once.
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    running_ = true;
    return true;
}

bool QueueWorker::post(Job job, std::size_t limit) {
    std::lock_guard lock(m_);
    if (jobs_.size() >= limit) return false;
    jobs_.push_back(std::move(job));
    if (running_ || stopping_) {
        wake_.notify_one();
        return true;
    }
    if (start_locked()) return true;
    jobs_.pop_back();
    return false;
}

std::vector<QueueWorker::Job> QueueWorker::take_front_while(const std::function<bool(const Job&)>& which) {
    std::vector<Job> taken;
    std::lock_guard lock(m_);
    while (!jobs_.empty() && which(jobs_.front())) {
        taken.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
    }
    if (jobs_.empty() && !busy_) done_.notify_all();
    return taken;
}

std::size_t QueueWorker::waiting() const {
    std::lock_guard lock(m_);
    return jobs_.size();
}

bool QueueWorker::idle() const {
    std::lock_guard lock(m_);
    return jobs_.empty() && !busy_;
}

void QueueWorker::flush() {
    std::unique_lock lock(m_);
    done_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void QueueWorker::run() {
    name_this_thread(name_);
    std::unique_lock lock(m_);
    const auto ready = [this] { return stopping_ || !jobs_.empty(); };
    for (;;) {
        if (idle_.count() > 0)
            wake_.wait_for(lock, idle_, ready);
        else
            wake_.wait(lock, ready);
        if (stopping_ || jobs_.empty()) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            job.run();
        } catch (const std::exception& error) {
            report_worker_error(error.what());
        } catch (...) {
            report_worker_error("unknown error");
        }
        // What the job holds goes before the next one, outside the lock.
        job = {};
        lock.lock();
        busy_ = false;
        if (jobs_.empty()) done_.notify_all();
    }
    running_ = false;
    done_.notify_all();
}

namespace {

void answer_dropped(std::deque<QueueWorker::Job>& jobs) {
    for (QueueWorker::Job& job : jobs) {
        try {
            if (job.dropped) job.dropped();
        } catch (...) {
            // The owner's answer failed; the stop goes on.
        }
    }
    jobs.clear();
}

}  // namespace

void QueueWorker::stop() {
    std::lock_guard one_stop(stop_m_);
    std::deque<Job> left;
    std::thread thread;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        left.swap(jobs_);
        thread = std::move(thread_);
    }
    wake_.notify_all();
    answer_dropped(left);
    if (thread.joinable()) thread.join();
    {
        std::lock_guard lock(m_);
        stopping_ = false;
        // The jobs posted during the stop start the thread again.
        if (jobs_.empty() || start_locked()) {
            done_.notify_all();
            return;
        }
        left.swap(jobs_);
        done_.notify_all();
    }
    answer_dropped(left);
}

ThreadRegistry& my_threads() {
    static ThreadRegistry registry;
    return registry;
}

Event& gevent() {
    static Event event;
    return event;
}

Event& gui_ready() {
    static Event event;
    return event;
}

Event& web_ready() {
    static Event event;
    return event;
}

namespace {

// The process-wide objects are made when the library is loaded, in this order.
[[maybe_unused]] const bool made_at_load = [] {
    my_threads();
    glock();
    goutlock();
    gevent();
    gui_ready();
    web_ready();
    return true;
}();

}  // namespace

std::shared_ptr<InfoThread> create_thread(WorkerFunc func, NamedArgs named_args) {
    auto record = std::make_shared<InfoThread>(std::move(func), std::move(named_args));
    record->start(record);
    my_threads().list1.push_back(record);
    return record;
}

void stop_all_thread() {
    gevent().set();
    auto& records = my_threads().list1;
    for (auto& record : records) record->event.set();
    // The reverse order of the starts: a worker started later may use one started before it.
    for (auto it = records.rbegin(); it != records.rend(); ++it) (*it)->join();
}

}  // namespace mv
