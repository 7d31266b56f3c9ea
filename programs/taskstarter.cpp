// Start and stop of the window thread and the tick workers.
#include "programs/taskstarter.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "eventdb/eventfile.h"
#include "tasks/backupper.h"
#include "tasks/publisher.h"
#include "window/controlwindow.h"

namespace mv {
namespace {

// The table stays empty until thread_table() first needs it or set_thread_table() fills it; the
// mutex guards both paths.
struct TableState {
    std::mutex mutex;
    std::optional<ThreadTable> table;
};

// A function-local static is built on first use, so callers don't depend on the order in which
// files initialise their statics.
TableState& table_state() {
    static TableState state;
    return state;
}

// A missing, empty or differently typed argument gives null, just like the null pointer start_ttk
// stores by default. The pointer is borrowed: the event must outlive the window thread.
Event* event_arg(const NamedArgs& args) {
    auto it = args.find("event");
    if (it == args.end() || !it->second.has_value()) return nullptr;
    if (const auto* event = std::any_cast<Event*>(&it->second)) return *event;
    return nullptr;
}

std::string name_arg(const NamedArgs& args) {
    auto it = args.find("name");
    if (it == args.end()) return {};
    if (const auto* text = std::any_cast<std::string>(&it->second)) return *text;
    if (const auto* text = std::any_cast<const char*>(&it->second)) return *text;
    return {};
}

// any_cast matches the exact stored type and converts nothing, hence one test per type: an int 5
// gives 5.0, while a float or an unsigned value gives the fallback.
double seconds_arg(const NamedArgs& args, const std::string& key, double fallback) {
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    if (const auto* v = std::any_cast<int>(&it->second)) return *v;
    if (const auto* v = std::any_cast<long>(&it->second)) return static_cast<double>(*v);
    if (const auto* v = std::any_cast<long long>(&it->second)) return static_cast<double>(*v);
    if (const auto* v = std::any_cast<double>(&it->second)) return *v;
    return fallback;
}

}  // namespace

ThreadTable builtin_thread_table() {
    ThreadTable table;
    table.window_run = [](Event* stop_event) { controlwindow::run(stop_event); };
    table.workers = {{"backup", backup_worker}, {"publish", publish_worker}};
    return table;
}

// Returns a copy made under the lock, so callers run its functions with the lock released and a
// later replacement leaves their copy unchanged.
ThreadTable thread_table() {
    auto& state = table_state();
    std::lock_guard lock(state.mutex);
    if (!state.table) state.table = builtin_thread_table();
    return *state.table;
}

void set_thread_table(ThreadTable table) {
    auto& state = table_state();
    std::lock_guard lock(state.mutex);
    state.table = std::move(table);
}

void start_ttk(Event* event) { create_thread(my_ttk_windows, {{"event", event}, {"name", std::string("gui")}}); }

// Looks the window function up again instead of receiving it from start_threads, so a table
// replaced in between decides what runs.
void my_ttk_windows(InfoThread& info_thread, const NamedArgs& args) {
    auto run = thread_table().window_run;
    if (!run) throw std::runtime_error("this build has no control window");
    Event* event = event_arg(args);
    run(event);
    if (event) {
        console_line("stopping...");
        event->set();
    }
}

void start_threads(Event& stop_event, bool use_win) {
    ThreadTable table = thread_table();
    if (use_win && table.window_run) {
        start_ttk(&stop_event);
    } else {
        // No window will ever report ready.
        gui_ready().set();
    }
    // The name travels as a std::string, a type name_arg recognises.
    for (const auto& worker : table.workers) create_thread(worker.func, {{"name", worker.name}});
}

void stop_threads() { stop_all_thread(); }

// The demonstration worker: nothing in the server starts it (its test does).
void mywork(InfoThread& info_thread, const NamedArgs& args) {
    const std::string name = name_arg(args);
    const double timeout = seconds_arg(args, "timeout", 5);
    for (long count = 1;; ++count) {
        {
            // The lock covers the output alone; holding it through the wait below would block
            // every other user of glock.
            std::lock_guard lock(glock());
            out("Hello from back", count, name, get_event_info().size());
        }
        // A set event ends the loop; a timeout goes on to the sleep, so the default of 5 gives a
        // line about every 6 seconds. An event set during the sleep is noticed only after one more
        // line.
        if (info_thread.event.wait(timeout)) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    out("end ---------------------- mywork", name);
}

}  // namespace mv
