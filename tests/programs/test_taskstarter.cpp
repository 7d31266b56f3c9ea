#include "programs/taskstarter.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/freshprocess.h"

namespace {

using namespace std::chrono_literals;

using mvtest::ConsoleCapture;

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

using mvtest::in_fresh_process;

// What a fake worker saw, shared with the test.
struct WorkerLog {
    std::mutex mutex;
    std::vector<std::string> started;  // names, in start order
    std::vector<bool> gui_ready_at_start;
    std::atomic<int> ended{0};
};

mv::WorkerFunc fake_worker(WorkerLog& log) {
    return [&log](mv::InfoThread& self, const mv::NamedArgs& args) {
        {
            std::lock_guard lock(log.mutex);
            log.started.push_back(std::any_cast<std::string>(args.at("name")));
            log.gui_ready_at_start.push_back(mv::gui_ready().is_set());
        }
        while (!self.event.wait(1.0)) {
        }
        ++log.ended;
    };
}

// A control window that reports ready and stays open until closed (or fails at once).
struct FakeWindow {
    mv::Event closed;
    std::atomic<bool> ran{false};
    bool fail = false;

    std::function<void(mv::Event*)> run() {
        return [this](mv::Event*) {
            if (fail) throw std::runtime_error("no display");
            ran = true;
            mv::gui_ready().set();
            closed.wait();
        };
    }
};

std::vector<std::string> thread_names_from(size_t first) {
    std::vector<std::string> names;
    auto& list = mv::my_threads().list1;
    for (size_t i = first; i < list.size(); ++i) names.push_back(list[i]->arg<std::string>("name"));
    return names;
}

TEST(StartThreads, WithoutWindowSetsGuiReadyBeforeTheWorkers) {
    struct Case {
        const char* label;
        bool use_win;
        bool window_built;
    };
    const Case cases[] = {
        {"window not wanted", false, true},
        {"window wanted but none built", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        in_fresh_process([&] {
            WorkerLog log;
            FakeWindow window;
            mv::ThreadTable table;
            if (c.window_built) table.window_run = window.run();
            table.workers = {{"backup", fake_worker(log)}, {"publish", fake_worker(log)}};
            mv::set_thread_table(table);
            ASSERT_FALSE(mv::gui_ready().is_set());

            mv::Event stop_event;
            mv::start_threads(stop_event, c.use_win);
            EXPECT_TRUE(mv::gui_ready().is_set());
            EXPECT_EQ(thread_names_from(0), (std::vector<std::string>{"backup", "publish"}));

            mv::stop_threads();
            EXPECT_EQ(log.ended.load(), 2);
            EXPECT_FALSE(window.ran.load());
            EXPECT_EQ(log.gui_ready_at_start, (std::vector<bool>{true, true}));
            EXPECT_FALSE(stop_event.is_set());
        });
    }
}

TEST(StartThreads, BuiltinTableHasTheWindowAndStartsBothWorkers) {
    in_fresh_process([] {
        EXPECT_TRUE(static_cast<bool>(mv::builtin_thread_table().window_run));
        // Without the window the server still gets gui_ready at once.
        mv::Event stop_event;
        mv::start_threads(stop_event, false);
        EXPECT_TRUE(mv::gui_ready().is_set());
        EXPECT_EQ(thread_names_from(0), (std::vector<std::string>{"backup", "publish"}));
        mv::stop_threads();
    });
}

TEST(StartThreads, WindowThreadFirstAndClosingItStopsTheServer) {
    ConsoleCapture console;
    WorkerLog log;
    FakeWindow window;
    mv::set_thread_table({window.run(), {{"backup", fake_worker(log)}, {"publish", fake_worker(log)}}});
    size_t first = mv::my_threads().list1.size();

    mv::Event stop_event;
    mv::start_threads(stop_event, true);
    EXPECT_EQ(thread_names_from(first), (std::vector<std::string>{"gui", "backup", "publish"}));
    ASSERT_TRUE(mv::gui_ready().wait(10));

    // A stop by signal while the window is open: workers end, the join waits for the window.
    auto stopping = std::async(std::launch::async, [] { mv::stop_threads(); });
    for (int i = 0; i < 100 && log.ended < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.ended.load(), 2);
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(count_of(console.text(), "stopping..."), 0u);
    EXPECT_FALSE(stop_event.is_set());

    window.closed.set();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(count_of(console.text(), "stopping...\n"), 1u);
    EXPECT_TRUE(stop_event.is_set());
}

TEST(StartThreads, WindowWithoutEventAndWindowFailure) {
    struct Case {
        const char* label;
        bool with_event;
        bool fail;
        bool stop_expected;
    };
    const Case cases[] = {
        {"closed, event given", true, false, true},
        {"closed, no event", false, false, false},
        {"window fails", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConsoleCapture console;
        FakeWindow window;
        window.fail = c.fail;
        mv::set_thread_table({window.run(), {}});
        size_t first = mv::my_threads().list1.size();

        mv::Event stop_event;
        mv::start_ttk(c.with_event ? &stop_event : nullptr);
        ASSERT_EQ(thread_names_from(first), std::vector<std::string>{"gui"});
        window.closed.set();
        mv::my_threads().list1[first]->join();

        EXPECT_EQ(stop_event.is_set(), c.stop_expected);
        EXPECT_EQ(count_of(console.text(), "stopping..."), c.stop_expected ? 1u : 0u);
    }
}

TEST(MyWork, GreetsUnderTheLockUntilStopped) {
    ConsoleCapture console;
    auto record = mv::create_thread(mv::mywork, {{"name", std::string("demo")}, {"timeout", 0.05}});
    std::this_thread::sleep_for(100ms);
    record->event.set();
    record->join();
    std::string text = console.text();
    EXPECT_NE(text.find("Hello from back 1 demo"), std::string::npos) << text;
    EXPECT_NE(text.find("end ---------------------- mywork demo\n"), std::string::npos) << text;
}

}  // namespace
