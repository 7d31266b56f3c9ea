#pragma once
// Start and stop of the server's background threads: the window thread "gui" (the control
// window) and the tick workers "backup" and "publish", all registered in my_threads().
//
// What can be started is held in a small table: the control window's run step and the
// workers, each filled in by the library that provides it. A part that is not there is
// simply not started; without a window, gui_ready is set at once so nothing waits for it.
#include <functional>
#include <string>
#include <vector>

#include "foundation/threadkit.h"

namespace mv {

// A tick worker: the thread name (passed as the named argument `name`) and its function.
struct WorkerEntry {
    std::string name;
    WorkerFunc func;
};

struct ThreadTable {
    // The control window's run: builds the window, stores it as my_threads().wapp, sets
    // gui_ready and runs the window's loop until it is closed, or until the given stop
    // event is set. Empty: no window.
    std::function<void(Event*)> window_run;
    // The tick workers in start order ("backup", then "publish").
    std::vector<WorkerEntry> workers;
};

// What this build provides.
ThreadTable builtin_thread_table();
// The table start_threads uses: builtin_thread_table() unless replaced.
ThreadTable thread_table();
void set_thread_table(ThreadTable table);

// Starts, in this order: the window thread "gui" when `use_win` is true and a window
// exists (otherwise gui_ready is set at once), then each worker of the table with its
// `name`. Every thread is running when this returns. Errors reach the caller; threads
// already started keep running.
void start_threads(Event& stop_event, bool use_win);

// Sets gevent and every worker's own event, then joins every registered thread in the
// reverse order of their registration, without time limit.
void stop_threads();

// Starts the window thread "gui"; `event` (may be null) is set when the window has closed.
void start_ttk(Event* event = nullptr);

// The window thread's body: runs the control window; when it returns and the named
// argument `event` holds an event, writes "stopping..." and sets that event. Throws
// std::runtime_error when this build has no control window.
void my_ttk_windows(InfoThread& info_thread, const NamedArgs& args);

// A demonstration worker: "Hello from back" lines under glock, paced by its own event
// (named argument "timeout", seconds, 5 by default) and one second of sleep. Nothing in the
// server starts it.
void mywork(InfoThread& info_thread, const NamedArgs& args);

}  // namespace mv
