#pragma once
// The tick loop shared by the backup and publishing workers. Header-only: each worker's
// library already links what it needs.
#include <atomic>
#include <exception>
#include <functional>
#include <string>

#include "eventdb/eventfile.h"
#include "foundation/threadkit.h"

namespace mv {

// What sets one periodic worker apart.
struct PeriodicJob {
    std::string period_key;       // key of section "event" holding the period in ticks
    std::string name;             // in "mode pause. no <name>", "erreur <name>: ..." and the end line
    std::atomic<bool>& force;     // the control window's request
    bool clear_force_before_run;  // cleared before the run, or after it
};

// Waits one tick on the worker's stop event; answers true when the event is set.
using PeriodicTickWait = std::function<bool(Event& stop)>;
// One run: the stop event and whether the run was asked for.
using PeriodicAction = std::function<void(Event& stop, bool forced)>;

// Each tick: the period is read again (a negative or unreadable value counts as 0, with
// one console line until it changes); when it has ended and the pause is off, or when the
// request flag is set, `run` goes. A request restarts the count. An error of a run is
// written as a console line and the loop goes on. Writes "-------- end <name> task" and
// returns when `wait` answers true.
inline void periodic_loop(const PeriodicJob& job, Event& stop, const PeriodicTickWait& wait,
                          const PeriodicAction& run) {
    ThreadRegistry& reg = my_threads();
    PeriodReader period(job.period_key);
    long long tick = 0;
    for (;;) {
        if (wait(stop)) {
            out("-------- end " + job.name + " task");
            return;
        }
        ++tick;
        const long long timeout = period.read();
        bool timed = false;
        if (timeout != 0 && tick > timeout) {
            tick = 0;
            if (reg.global_pause)
                out("mode pause. no " + job.name);
            else
                timed = true;
        }
        const bool forced = job.clear_force_before_run ? job.force.exchange(false) : job.force.load();
        if (forced) tick = 0;
        if (!forced && !timed) continue;
        try {
            run(stop, forced);
        } catch (const std::exception& e) {
            out("erreur " + job.name + ":", e.what());
        } catch (...) {
            out("erreur " + job.name + ": erreur inconnue");
        }
        if (!job.clear_force_before_run) job.force = false;
    }
}

}  // namespace mv
