#pragma once
// A control window built on a thread of its own, as the window thread builds it, with the
// data folder in a temporary folder and standard error captured. The window tests need a
// display (scripts/services/xvfb.sh provides one): see support/services.h.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/console.h"
#include "foundation/threadkit.h"
#include "support/services.h"
#include "support/tempdir.h"
#include "window/controlwindow.h"

namespace mvtest {

inline bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Whether `name` is an executable file of a folder of PATH.
inline bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Polls `done` until it holds or `seconds` have passed.
inline bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The window's side of a test, for fixtures whose base is another fixture: WindowFixture
// below, or a fixture that also serves an event.
class WindowRun {
protected:
    // The data folder in the temporary folder, standard error captured. Call from SetUp
    // once the display is known to be there.
    void start_window_run() {
        const char* appdata = std::getenv("APPDATA");
        old_appdata_ = appdata ? std::optional<std::string>(appdata) : std::nullopt;
        ::setenv("APPDATA", data_.path().c_str(), 1);
        mv::my_threads().global_pause = false;
        mv::my_threads().force_backup = false;
        mv::my_threads().force_pusblish = false;
        mv::set_console_err([this](std::string_view text) {
            std::lock_guard lock(err_mutex_);
            errors_ += text;
        });
        started_ = true;
    }

    void end_window_run() {
        if (!started_) return;
        if (thread_.joinable()) {
            if (!loop_ended_) app_->post([app = app_] { app->quit_window(); });
            release_.set();
            thread_.join();
        }
        mv::set_console_out({});
        mv::set_console_err({});
        if (old_appdata_)
            ::setenv("APPDATA", old_appdata_->c_str(), 1);
        else
            ::unsetenv("APPDATA");
        started_ = false;
    }

    // Builds the window on its own thread and serves it there; failures of the build are
    // raised here.
    void build(const std::filesystem::path& icon_folder = mv::path_to_dat()) {
        std::promise<void> built;
        auto ready = built.get_future();
        thread_ = std::thread([this, icon_folder, &built] {
            std::shared_ptr<mv::MyApp> app;
            try {
                app = std::make_shared<mv::MyApp>(icon_folder);
            } catch (...) {
                built.set_exception(std::current_exception());
                return;
            }
            app_ = app.get();
            built.set_value();
            app->mainloop();
            loop_ended_ = true;
            // The window is destroyed on its own thread, once the test is done with it.
            release_.wait();
            app.reset();
        });
        try {
            ready.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }

    std::string eval(const std::string& script) { return app_->eval_on_loop(script); }
    // Runs `work` on the window's loop and waits for it; its exception is raised here.
    void on_loop(std::function<void()> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto result = done->get_future();
        app_->post([work = std::move(work), done] {
            try {
                work();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("the window's loop did not run the work in time");
        result.get();
    }
    // The console pane's whole text; every piece written before the call is in it.
    std::string pane() { return eval(std::string(mv::MyApp::scroll_box_path) + " get 1.0 {end - 1 chars}"); }
    std::string errors() {
        std::lock_guard lock(err_mutex_);
        return errors_;
    }
    std::filesystem::path datadir() const { return data_.path() / "orvanta"; }

    // Fichier > Ouvrir...: shows the file dialog and waits until it is on screen.
    void show_dialog() {
        app_->post([app = app_] { app->open_file_handler(); });
        // The dialog takes the grab just before it waits for the operator.
        ASSERT_TRUE(eventually([&] { return eval("grab current") == ".__tk_filedialog"; }));
    }
    // Chooses `path` in the dialog that show_dialog showed (empty: cancels it).
    void choose_in_dialog(const std::string& path) {
        eval("set ::tk::Priv(selectFilePath) " + std::string(path.empty() ? "{}" : "{" + path + "}"));
        ASSERT_TRUE(eventually([&] { return eval("winfo ismapped .__tk_filedialog") == "0"; }));
    }

    TempDir data_;
    mv::MyApp* app_ = nullptr;
    std::atomic<bool> loop_ended_{false};

private:
    bool started_ = false;
    std::optional<std::string> old_appdata_;
    std::thread thread_;
    mv::Event release_;
    std::mutex err_mutex_;
    std::string errors_;
};

class WindowFixture : public ::testing::Test, protected WindowRun {
protected:
    void SetUp() override {
        MV_NEED_SERVICE(has_display(), "DISPLAY is not set: no display for the window test");
        start_window_run();
    }
    void TearDown() override { end_window_run(); }
};

// Labels of a Tk menu's entries in order, "-" for a separator, joined by "|".
inline std::string menu_entries_script(std::string_view menu) {
    std::string m(menu);
    return "set r {}; set n [" + m +
           " index end]; if {$n eq {none}} {set n -1};"
           " for {set i 0} {$i <= $n} {incr i} {"
           " if {[" +
           m + " type $i] eq {separator}} {lappend r -} else {lappend r [" + m + " entrycget $i -label]} }; join $r |";
}

}  // namespace mvtest
