// The tick loop of the backup and publishing workers, driven tick by tick through each
// worker's own loop: one table for both.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/settings.h"
#include "support/shape.h"
#include "support/tempdir.h"
#include "tasks/backupper.h"
#include "tasks/fakesites.h"
#include "tasks/publisher.h"

using mvtest::ConsoleCapture;
using namespace mv;

namespace {

enum class Worker { backup, publish };

// Whether a request is waiting for a run; set with the window's flag, taken by the run.
bool asked = false;

// One row of the table: a period, the actions to take at given ticks, and the runs and console
// lines expected from them.
struct LoopCase {
    const char* name;
    Worker worker;
    std::string period;                       // the period key's value, "" for none
    int ticks;                                // ticks run before the stop
    std::map<int, std::function<void()>> at;  // done just before that tick is counted
    std::vector<std::pair<int, bool>> runs;   // (tick, asked for) of each run
    std::vector<std::string> lines;           // console lines, end line excluded
    bool fail_first = false;                  // the first run throws
};

// GoogleTest finds this by argument lookup and prints the name instead of the bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

std::atomic<bool>& request_flag(Worker w) {
    return w == Worker::backup ? my_threads().force_backup : my_threads().force_pusblish;
}

class PeriodicLoopTest : public ::testing::TestWithParam<LoopCase> {
protected:
    mvtest::TempDir dir;

    void SetUp() override {
        set_config_sys_section(dir / "config.ini");
        // The flags are global to the process, so they are cleared before and after each case; a
        // request left over would add a run to the next one.
        reset();
    }
    void TearDown() override { reset(); }
    static void reset() {
        my_threads().force_backup = false;
        my_threads().force_pusblish = false;
        my_threads().global_pause = false;
        asked = false;
    }
};

// Replaces the loop's wait and its work with lambdas, so no real time passes and each run is
// recorded with the tick at which it happened.
TEST_P(PeriodicLoopTest, RunsOnPeriodPauseAndRequest) {
    const LoopCase& c = GetParam();
    const bool backup = c.worker == Worker::backup;
    const std::string key = backup ? "auto_save" : "auto_publish";
    // An empty period leaves the key out altogether. For the backup worker and "3" the added line
    // is "  auto_save: 3".
    const std::string yaml =
        "event:\n  name: Test\n" + (c.period.empty() ? "" : "  " + key + ": " + c.period + "\n") + "tournois:\n  []\n";
    load_event_info(dir.write("event.yaml", yaml).string(), true);

    int tick = 0;
    std::vector<std::pair<int, bool>> ran;
    Event stop;
    ConsoleCapture console;
    // Returning true ends the loop. With 12 ticks the first 12 calls return false and the
    // thirteenth stops it. The case's action comes before the return, so the loop sees its effect
    // in that same tick.
    auto wait = [&](Event&) {
        if (tick == c.ticks) return true;
        ++tick;
        if (auto it = c.at.find(tick); it != c.at.end()) it->second();
        return false;
    };
    // Records the run before it may throw, so a failed run appears in the list and the size is 1
    // during the first one.
    auto run = [&](bool forced) {
        ran.emplace_back(tick, forced);
        asked = false;
        if (c.fail_first && ran.size() == 1) throw std::runtime_error("disque plein");
    };
    if (backup) {
        // The backup callback is not told whether it was asked for, so the test's own flag
        // supplies that half of the record.
        backup_loop(stop, wait, [&](Event&) {
            // The request is cleared before the backup: one made while it runs gets its own.
            EXPECT_FALSE(my_threads().force_backup.load());
            run(asked);
        });
    } else {
        publish_loop(stop, wait, [&](Event&, bool forced) {
            // The request stays visible until the publication is over.
            EXPECT_EQ(my_threads().force_pusblish.load(), forced);
            // Here the loop passes the reason itself, and it must agree with what the case asked.
            EXPECT_EQ(forced, asked);
            run(forced);
        });
    }
    EXPECT_EQ(ran, c.runs);
    // No request may survive the loop, even when the run that served it threw.
    EXPECT_FALSE(request_flag(c.worker).load());
    auto lines = console.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), backup ? "-------- end backup task" : "-------- end publish task");
    // The end line was checked above; what remains is compared with the case's own lines.
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
}

// The inner assignment yields true, so the window's flag and the test's copy are set together.
void ask_backup() { my_threads().force_backup = asked = true; }
void ask_publish() { my_threads().force_pusblish = asked = true; }
void pause_on() { my_threads().global_pause = true; }
void pause_off() { my_threads().global_pause = false; }

constexpr Worker B = Worker::backup;
constexpr Worker P = Worker::publish;

// A period of N gives a timed run every N + 1 ticks: 3 runs at 4, 8 and 12. A request runs at its
// own tick and restarts the count, so one at tick 2 with period 3 puts the next timed run at 6. In
// the backup pause case, period 2 falls due at tick 3 and only prints the pause line; the request
// at 5 runs and moves the next due tick to 8, past the 7 ticks driven, so ending the pause at 7
// adds no run. Due and requested at once gives a single run, marked as requested.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodicLoopTest,
    ::testing::Values(
        LoopCase{"BackupPeriodOfThreeRunsEveryFourthTick", B, "3", 12, {}, {{4, false}, {8, false}, {12, false}}, {}},
        LoopCase{"PublishPeriodOfTwoRunsEveryThirdTick", P, "2", 9, {}, {{3, false}, {6, false}, {9, false}}, {}},
        LoopCase{"BackupNoPeriodNeverRunsButARequestDoes", B, "", 6, {{3, ask_backup}}, {{3, true}}, {}},
        LoopCase{"PublishNoPeriodNeverRunsButARequestDoes", P, "", 5, {{2, ask_publish}}, {{2, true}}, {}},
        LoopCase{"BackupZeroTextMeansNever", B, "\"0\"", 6, {}, {}, {}},
        LoopCase{"BackupNegativePeriodCountsAsNeverWithOneLine",
                 B,
                 "-1",
                 5,
                 {},
                 {},
                 {"période auto_save négative ignorée: -1"}},
        LoopCase{"PublishNegativePeriodCountsAsNeverWithOneLine",
                 P,
                 "-3",
                 4,
                 {},
                 {},
                 {"période auto_publish négative ignorée: -3"}},
        LoopCase{"BackupUnreadablePeriodIsReportedOnceAndTheLoopGoesOn",
                 B,
                 "abc",
                 5,
                 {{4, ask_backup}},
                 {{4, true}},
                 {"période auto_save illisible: event.auto_save is not a whole number: 'abc'"}},
        LoopCase{"PublishUnreadablePeriodIsReportedOnceAndTheLoopGoesOn",
                 P,
                 "soon",
                 4,
                 {{3, ask_publish}},
                 {{3, true}},
                 {"période auto_publish illisible: event.auto_publish is not a whole number: 'soon'"}},
        LoopCase{"BackupPauseSkipsTimedRunsButNotRequestedOnes",
                 B,
                 "2",
                 7,
                 {{1, pause_on}, {5, ask_backup}, {7, pause_off}},
                 {{5, true}},
                 {"mode pause. no backup"}},
        LoopCase{"PublishPauseSkipsTimedRunsButNotRequestedOnes",
                 P,
                 "2",
                 6,
                 {{1, pause_on}, {5, ask_publish}},
                 {{5, true}},
                 {"mode pause. no publish"}},
        LoopCase{"BackupRequestRestartsTheCount", B, "3", 9, {{2, ask_backup}}, {{2, true}, {6, false}}, {}},
        LoopCase{"PublishRequestRestartsTheCount", P, "3", 8, {{2, ask_publish}}, {{2, true}, {6, false}}, {}},
        LoopCase{"BackupRequestAtTheEndOfThePeriodRunsOnce", B, "2", 3, {{3, ask_backup}}, {{3, true}}, {}},
        LoopCase{"BackupAFailedRunIsReportedAndTheNextStillRuns",
                 B,
                 "1",
                 4,
                 {},
                 {{2, false}, {4, false}},
                 {"erreur backup: disque plein"},
                 true},
        LoopCase{"PublishAFailedRequestedRunIsReportedAndNotRepeated",
                 P,
                 "",
                 4,
                 {{2, ask_publish}},
                 {{2, true}},
                 {"erreur publish: disque plein"},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
