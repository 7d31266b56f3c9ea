#include "foundation/threadkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The calling thread's name as /proc shows it.
std::string comm_of_this_thread() {
    std::ifstream in("/proc/thread-self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Collects what reaches the console sinks; threads left running are stopped at the end.
class ThreadKit : public ::testing::Test {
protected:
    void SetUp() override {
        mv::set_console_out([this](std::string_view text) { chunks.emplace_back(text); });
        mv::set_console_err([this](std::string_view text) { err += text; });
    }
    // Tests whose workers use their locals stop them before returning.
    void TearDown() override {
        mv::stop_all_thread();
        mv::set_console_out({});
        mv::set_console_err({});
        // Records are never removed by the kit; tests start from an empty registry.
        mv::my_threads().list1.clear();
    }
    std::string all_out() const {
        std::string text;
        for (const auto& c : chunks) text += c;
        return text;
    }
    std::vector<std::string> chunks;
    std::string err;
};

TEST_F(ThreadKit, OutJoinsTextFormsWithOneBlank) {
    struct Case {
        std::function<void()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[] { mv::out(); }, "\n"},
        {[] { mv::out("serveur web OK démarré"); }, "serveur web OK démarré\n"},
        {[] { mv::out("erreur démarrage web sur le port", 8080); }, "erreur démarrage web sur le port 8080\n"},
        {[] { mv::out("a", 12, std::string("b")); }, "a 12 b\n"},
        {[] { mv::out("a ", "b"); }, "a  b\n"},
        {[] { mv::out(" lead", "", "trail "); }, " lead  trail \n"},
        {[] { mv::out(-7, 3u, 'c', true, false); }, "-7 3 c True False\n"},
        {[] { mv::out(1.0, 2.5, -0.25); }, "1.0 2.5 -0.25\n"},
        {[] { mv::out(mv::Value(), mv::Value("txt"), mv::Value(4), mv::Value(0.5)); }, "None txt 4 0.5\n"},
        {[] { mv::out(std::filesystem::path("/tmp/x y")); }, "/tmp/x y\n"},
    };
    for (const auto& c : cases) {
        chunks.clear();
        c.call();
        EXPECT_EQ(all_out(), c.expected);
    }
}

TEST_F(ThreadKit, OutLinesFromSeveralThreadsNeverMix) {
    const int threads = 8;
    const int lines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) mv::out("thread", t, "line", i, "end");
        });
    }
    for (auto& w : writers) w.join();

    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < lines; ++i)
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
    std::istringstream text(all_out());
    std::set<std::string> seen;
    for (std::string line; std::getline(text, line);) {
        EXPECT_TRUE(expected.count(line)) << "mixed line: " << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen, expected);
}

TEST(ThreadKitEvent, WaitsAnswerWhetherTheEventWasSet) {
    mv::Event event;
    EXPECT_FALSE(event.is_set());

    auto start = Clock::now();
    EXPECT_FALSE(event.wait(0.05));
    EXPECT_GE(seconds_since(start), 0.045);
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(-1));

    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        event.set();
    });
    start = Clock::now();
    EXPECT_TRUE(event.wait(10));
    EXPECT_LT(seconds_since(start), 5);
    setter.join();

    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.wait(0));
    event.wait();  // set: answers at once
    event.set();   // setting again keeps it set
    EXPECT_TRUE(event.wait(0.01));
}

TEST(ThreadKitEvent, SettingWakesEveryWaiter) {
    mv::Event event;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            if (i % 2 == 0) {
                event.wait();
                ++woken;
            } else if (event.wait(30)) {
                ++woken;
            }
        });
    }
    std::this_thread::sleep_for(20ms);
    event.set();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken, 4);
}

// A waiter that lets the event go as soon as it is set (as the process's end does with the
// stop event) never leaves the setter using it (the sanitizers see a use after free).
TEST(ThreadKitEvent, AWaiterMayLetTheEventGoAsSoonAsItIsSet) {
    for (int i = 0; i < 3000; ++i) {
        auto event = std::make_unique<mv::Event>();
        mv::Event* raw = event.get();
        std::thread waiter([owned = std::move(event)]() mutable {
            owned->wait();
            owned.reset();
        });
        raw->set();
        waiter.join();
    }
}

TEST(ThreadKitEvent, GuiReadyWaiterGoesOnWhenItsTimeOutPasses) {
    // Nothing in this process builds a window.
    EXPECT_FALSE(mv::gui_ready().wait(0.01));
    EXPECT_FALSE(mv::gui_ready().is_set());
}

TEST_F(ThreadKit, CreateThreadStartsTheWorkerAndRegistersItLast) {
    mv::Event started;
    mv::Event release;
    std::string name_seen;
    const mv::InfoThread* record_seen = nullptr;
    auto worker = [&](mv::InfoThread& self, const mv::NamedArgs& args) {
        record_seen = &self;
        name_seen = std::any_cast<std::string>(args.at("name"));
        started.set();
        release.wait(10);
    };
    auto first = mv::create_thread(worker, {{"name", std::string("backup")}});
    ASSERT_TRUE(started.wait(10));
    EXPECT_EQ(mv::my_threads().list1.back(), first);
    EXPECT_EQ(record_seen, first.get());
    EXPECT_EQ(name_seen, "backup");
    EXPECT_EQ(first->arg<std::string>("name"), "backup");
    EXPECT_THROW(first->arg<std::string>("missing"), std::out_of_range);

    auto second = mv::create_thread([](mv::InfoThread&, const mv::NamedArgs&) {});
    EXPECT_EQ(mv::my_threads().list1.back(), second);
    ASSERT_EQ(mv::my_threads().list1.size(), 2u);
    EXPECT_EQ(mv::my_threads().list1.front(), first);
    release.set();
    mv::stop_all_thread();  // the workers use this test's locals
}

TEST_F(ThreadKit, WindowWorkerFindsItsStopEventByName) {
    mv::Event stop_event;
    auto worker = [](mv::InfoThread& self, const mv::NamedArgs&) { self.arg<mv::Event*>("event")->set(); };
    auto record = mv::create_thread(worker, {{"event", &stop_event}, {"name", std::string("gui")}});
    EXPECT_TRUE(stop_event.wait(10));
    record->join();
}

TEST_F(ThreadKit, StopAllTellsEveryWorkerBeforeWaitingForAny) {
    // The first worker ends only once the second has been told to stop too: a stop that
    // waited for each worker before telling the next would hold for the time-out.
    std::atomic<bool> saw_second_told{false};
    std::shared_ptr<mv::InfoThread> second;
    mv::Event second_registered;
    auto first_worker = [&](mv::InfoThread& self, const mv::NamedArgs&) {
        self.event.wait();
        second_registered.wait();
        saw_second_told = second->event.wait(5);
    };
    auto second_worker = [](mv::InfoThread& self, const mv::NamedArgs&) { self.event.wait(); };
    auto first = mv::create_thread(first_worker);
    second = mv::create_thread(second_worker);
    second_registered.set();

    auto start = Clock::now();
    mv::stop_all_thread();
    EXPECT_LT(seconds_since(start), 4);
    EXPECT_TRUE(saw_second_told);
    EXPECT_TRUE(mv::gevent().is_set());
    EXPECT_TRUE(first->event.is_set());
    EXPECT_EQ(mv::my_threads().list1.size(), 2u) << "records stay registered";

    // A second stop sets the events again and returns at once: every thread has ended.
    start = Clock::now();
    mv::stop_all_thread();
    EXPECT_LT(seconds_since(start), 1);
}

// A worker's thread carries the name it was given, as top -H and /proc show it: cut to the
// 15 bytes the kernel keeps, at a character's start.
TEST_F(ThreadKit, AWorkerThreadIsNamedAfterItsNameArgument) {
    struct Case {
        mv::NamedArgs args;
        std::string shown;
    };
    const std::string unnamed = comm_of_this_thread();
    const std::vector<Case> cases = {
        {{{"name", std::string("backup")}}, "backup"},
        {{{"name", std::string("publish")}, {"event", static_cast<mv::Event*>(nullptr)}}, "publish"},
        {{{"name", std::string("a-very-long-thread-name")}}, "a-very-long-thr"},
        {{{"name", std::string("fichier:été-été")}}, "fichier:été-"},  // not half of the é at byte 15
        {{}, unnamed},
    };
    for (const auto& c : cases) {
        std::string shown;
        mv::create_thread([&](mv::InfoThread&, const mv::NamedArgs&) { shown = comm_of_this_thread(); }, c.args)
            ->join();
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(ThreadKit, StopAllWithEmptyRegistrySetsGeventAndReturns) {
    ASSERT_TRUE(mv::my_threads().list1.empty());
    mv::stop_all_thread();
    EXPECT_TRUE(mv::gevent().is_set());
}

TEST_F(ThreadKit, AnEndedWorkerStaysRegisteredAndIsStillToldToStop) {
    mv::Event done;
    auto quick = mv::create_thread([&](mv::InfoThread&, const mv::NamedArgs&) { done.set(); });
    ASSERT_TRUE(done.wait(10));
    quick->join();
    quick->join();  // joining an ended thread again answers at once
    mv::stop_all_thread();
    EXPECT_TRUE(quick->event.is_set());
    EXPECT_EQ(mv::my_threads().list1.back(), quick);
}

TEST_F(ThreadKit, AWorkerThatThrowsEndsAloneAndIsReported) {
    mv::Event failed_ran;
    std::atomic<int> ticks{0};
    auto failing = mv::create_thread([&](mv::InfoThread&, const mv::NamedArgs&) {
        failed_ran.set();
        throw std::runtime_error("copie impossible");
    });
    auto steady = mv::create_thread([&](mv::InfoThread& self, const mv::NamedArgs&) {
        while (!self.event.wait(0.01)) ++ticks;
    });
    ASSERT_TRUE(failed_ran.wait(10));
    failing->join();  // the failing worker's thread has ended

    int before = ticks;
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(ticks.load(), before) << "the other worker must go on";
    EXPECT_NE(err.find("copie impossible"), std::string::npos) << err;
    EXPECT_EQ(all_out(), "");

    auto non_standard = mv::create_thread([](mv::InfoThread&, const mv::NamedArgs&) { throw 7; });
    non_standard->join();

    mv::stop_all_thread();
    EXPECT_EQ(mv::my_threads().list1.size(), 3u);
    EXPECT_EQ(mv::my_threads().list1.front(), failing);
}

TEST_F(ThreadKit, AWorkerErrorReachesStandardErrorWithTheThreadsStack) {
    mv::create_thread([](mv::InfoThread&, const mv::NamedArgs&) { throw std::runtime_error("disque plein"); })->join();
    mv::create_thread([](mv::InfoThread&, const mv::NamedArgs&) { throw 7; })->join();

    // Each report: the error, a header, then the stack entries, outermost first, down to
    // the thread kit's handler; an entry may carry its source line, indented.
    struct Report {
        std::string error;
        std::vector<std::string> entries;
    };
    std::vector<Report> reports;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Exception in worker thread: ", 0) == 0) {
            reports.push_back({line, {}});
            ASSERT_TRUE(std::getline(lines, line)) << err;
            EXPECT_EQ(line, "Stack of the worker thread (most recent call last):");
        } else if (line.rfind("File \"", 0) == 0) {
            ASSERT_FALSE(reports.empty()) << err;
            reports.back().entries.push_back(line);
        } else {
            EXPECT_EQ(line.rfind("    ", 0), 0u) << "not a source line: " << line;
        }
    }
    ASSERT_EQ(reports.size(), 2u) << err;
    EXPECT_EQ(reports[0].error, "Exception in worker thread: disque plein");
    EXPECT_EQ(reports[1].error, "Exception in worker thread: unknown error");
    for (const auto& report : reports) {
        ASSERT_FALSE(report.entries.empty()) << err;
        EXPECT_NE(report.entries.back().find("threadkit"), std::string::npos) << err;
        for (const auto& entry : report.entries)
            EXPECT_EQ(entry.find("call_stack"), std::string::npos) << "the capture shows itself: " << err;
    }
}

TEST(ThreadKitRecord, JoinOfANeverStartedRecordAnswersAtOnce) {
    mv::InfoThread record([](mv::InfoThread&, const mv::NamedArgs&) {}, {});
    EXPECT_FALSE(record.event.is_set());
    record.join();
    EXPECT_FALSE(record.my_thread.joinable());
}

}  // namespace

// ---- QueueWorker ------------------------------------------------------------------------

namespace {

// A door a job waits at until the test opens it.
class Door {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The threads of this process that carry `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        count += comm == name;
    }
    return count;
}

mv::QueueWorker::Job job_of(std::function<void()> run, std::function<void()> dropped = {}) {
    return mv::QueueWorker::Job{std::move(run), std::move(dropped)};
}

}  // namespace

TEST(QueueWorker, RunsTheJobsInTheirOrderOnOneNamedThreadThroughAnError) {
    std::string err;  // under err_m
    std::mutex err_m;
    mv::set_console_err([&](std::string_view text) {
        std::lock_guard lock(err_m);
        err += text;
    });
    mv::QueueWorker worker("qw-order");
    std::vector<int> done;  // touched by the worker's jobs only until the flush
    std::set<std::string> names;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(worker.post(job_of([&, i] {
            done.push_back(i);
            names.insert(comm_of_this_thread());
            threads.insert(std::this_thread::get_id());
            // An error ends its own job only.
            if (i == 50) throw std::runtime_error("job 50 failed");
        })));
    }
    worker.flush();
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(done, expected);
    EXPECT_EQ(names, std::set<std::string>{"qw-order"});
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    EXPECT_TRUE(worker.idle());
    worker.stop();
    mv::set_console_err({});
    EXPECT_NE(err.find("job 50 failed"), std::string::npos) << err;
}

TEST(QueueWorker, EndsAfterAnIdleWhileAndTheNextPostStartsItAgain) {
    mv::QueueWorker worker("qw-idle", 100ms);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::promise<std::string> ran;
        ASSERT_TRUE(worker.post(job_of([&] { ran.set_value(comm_of_this_thread()); })));
        auto answer = ran.get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the job was not run";
        EXPECT_EQ(answer.get(), "qw-idle");
        EXPECT_TRUE(mvtest::eventually([] { return threads_named("qw-idle") == 0; }, 30s))
            << "the thread stayed past its idle while";
    }
    // Without an idle while the thread waits for the stop.
    mv::QueueWorker staying("qw-stays");
    ASSERT_TRUE(staying.post(job_of([] {})));
    staying.flush();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(threads_named("qw-stays"), 1u);
    staying.stop();
    EXPECT_EQ(threads_named("qw-stays"), 0u);
}

// stop() lets the running job end and joins its thread; the jobs not begun are answered by
// their owner's `dropped`, never run; a job posted while the stop is under way runs after it.
TEST(QueueWorker, StopJoinsAfterTheRunningJobAndDropsTheRestToTheirOwner) {
    mv::QueueWorker worker("qw-stop");
    Door begun, go_on;
    std::atomic<bool> first_ended = false;
    std::vector<std::string> told;  // under told_m
    std::mutex told_m;
    const auto tell = [&](std::string what) {
        std::lock_guard lock(told_m);
        told.push_back(std::move(what));
    };
    std::promise<void> late_ran;
    ASSERT_TRUE(worker.post(job_of([&] {
        begun.open();
        go_on.wait();
        // Posted after the stop took the queue: it waits for the stop's end.
        worker.post(job_of([&] { late_ran.set_value(); }, [&] { tell("late dropped"); }));
        std::this_thread::sleep_for(50ms);
        first_ended = true;
    })));
    for (const std::string name : {"second", "third"}) {
        ASSERT_TRUE(worker.post(job_of([&, name] { tell(name + " ran"); },
                                       [&, name] {
                                           tell(name + " dropped");
                                           go_on.open();
                                       })));
    }
    begun.wait();
    EXPECT_EQ(worker.waiting(), 2u);
    worker.stop();
    EXPECT_TRUE(first_ended) << "stop returned before the running job ended";
    {
        std::lock_guard lock(told_m);
        EXPECT_EQ(told, (std::vector<std::string>{"second dropped", "third dropped"}));
    }
    auto late = late_ran.get_future();
    EXPECT_EQ(late.wait_for(30s), std::future_status::ready) << "the job posted during the stop never ran";
    worker.flush();
    // A worker stopped with nothing to do, and stopped again, answers at once; a post after
    // the stop runs.
    worker.stop();
    worker.stop();
    std::promise<std::string> again;
    ASSERT_TRUE(worker.post(job_of([&] { again.set_value(comm_of_this_thread()); })));
    auto after = again.get_future();
    ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(after.get(), "qw-stop");
}

TEST(QueueWorker, TheDestructorDropsWhatWaitsAndJoins) {
    Door begun, go_on;
    std::atomic<int> dropped = 0, ran = 0;
    std::thread releasing;
    {
        mv::QueueWorker worker("qw-end");
        worker.post(job_of([&] {
            begun.open();
            go_on.wait();
            ++ran;
        }));
        for (int i = 0; i < 3; ++i) worker.post(job_of([&] { ++ran; }, [&] { ++dropped; }));
        begun.wait();
        releasing = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            go_on.open();
        });
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(threads_named("qw-end"), 0u);
    releasing.join();
}

// A job may take the jobs right behind it (a write commits the writes next to it); a bounded
// post is refused once `limit` jobs wait, the one running not counted.
TEST(QueueWorker, AJobTakesTheJobsBehindItOfItsKindAndABoundedPostIsRefusedWhenFull) {
    struct Tagged {
        int n;
        std::vector<int>* out;
        void operator()() const { out->push_back(n); }
    };
    mv::QueueWorker worker("qw-take");
    Door begun, go_on;
    std::vector<int> order;  // the worker's jobs only, until the flush
    ASSERT_TRUE(worker.post(job_of([&] {
        begun.open();
        go_on.wait();
        for (auto& taken : worker.take_front_while([](const auto& job) { return job.run.template target<Tagged>() != nullptr; }))
            order.push_back(100 + taken.run.target<Tagged>()->n);
    })));
    begun.wait();  // off the queue: what is posted from here is all that waits
    for (int n : {1, 2}) ASSERT_TRUE(worker.post(job_of(Tagged{n, &order})));
    ASSERT_TRUE(worker.post(job_of([&] { order.push_back(0); }), 3)) << "a third job, with room for three";
    EXPECT_FALSE(worker.post(job_of([&] { order.push_back(-1); }), 3)) << "a fourth job waits behind three";
    ASSERT_TRUE(worker.post(job_of(Tagged{3, &order})));
    go_on.open();
    worker.flush();
    EXPECT_EQ(order, (std::vector<int>{101, 102, 0, 3}));
}
