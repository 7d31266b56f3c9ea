#pragma once
// The operator's control window: a Tk main window run by the window thread "gui". It shows
// every console line of the process in its console pane, the current event file, a Pause
// box and the version in its status bar, and offers the menus "Fichier" (open an event file,
// recent files, quit), "Publish", "Backup" and "?" (portal in the browser, about box).
//
// Only the window thread touches the Tcl interpreter and the widgets. Other threads reach
// the window by queuing work on its loop (post, update_label_event, the console writer);
// queued work runs in queue order, and work queued before the loop runs is done once it runs.
//
// Not bound to any menu: the notification-area icon (minimize_to_tray and its way back) and
// a modal message dialog (CustomDialog).
//
// While the window is open, standard output goes to its pane and, in the same order, where
// it went before (the console-output log file), so that the log keeps every line the pane
// shows. The window ends on its close box, on "Quitter", and when the process is being
// stopped (gevent, or the event given to run, is set): standard output then goes back to
// the console-output log file alone, appended, and the window stays on screen, no longer
// served, until the process ends.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/console.h"
#include "foundation/threadkit.h"
#include "web/httpcore.h"
#include "web/windowlabel.h"
#include "window/recentfiles.h"

struct Tcl_Interp;

namespace mv {

// The folder "rcx" of the installation folder (the parent of the folder that holds the
// system's libraries); it holds the window icon "app.ico".
std::filesystem::path path_to_dat();

// The portal's address for `port`: "http://127.0.0.1", followed by ":" and the port unless
// it is 80.
std::string portal_address(int port);

// Hands `url` to the desktop's open action ("xdg-open", argument list, no shell) without
// waiting for it. Throws std::system_error when the program cannot be started.
void open_in_browser(const std::string& url);

// No display to show a window on (DISPLAY unset, or Tk could not start).
class DisplayUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Work for the window thread: a locked queue whose items reach the window's loop as Tcl
// events. post() may be called from any thread at any time: work queued before open() waits
// for it, work queued after close() is never run.
class LoopQueue {
public:
    LoopQueue() = default;
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    void post(std::function<void()> work);
    // Window thread, once its interpreter exists: from now on work is delivered to this
    // thread's loop.
    void open();
    // Window thread, when its loop ends: nothing is delivered any more.
    void close();
    // Runs queued work, oldest first, one item at a time, until the queue is empty. Safe to
    // re-enter from a nested loop (a modal dialog): order is kept.
    void drain();

private:
    void wake_locked();

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    void* owner_ = nullptr;  // the window thread's Tcl thread id while open
};

// The sink of the window's pane while the window is open: every piece of text of standard
// output is appended to the console pane on the window's loop.
class RedirectText {
public:
    // `text_widget`: the pane's Tk path name in `interp`, which belongs to the loop of `queue`.
    RedirectText(std::shared_ptr<LoopQueue> queue, Tcl_Interp* interp, std::string text_widget);

    // Any thread: queues _append_text and returns at once.
    void write(std::string_view text) const;
    void flush() const {}
    // A console writer (for set_console_out) that writes through this sink.
    ConsoleWriter writer() const;

    const std::string text_widget;

private:
    // On the window's loop: the text at the end of the pane, then the end made visible.
    void _append_text(const std::string& text) const;

    std::shared_ptr<LoopQueue> queue_;
    Tcl_Interp* interp_;
};

// The control window. Made, served and destroyed on one thread (the window thread).
class MyApp : public http::WindowLabelApi {
public:
    // Tk path names of the widgets.
    static constexpr std::string_view menubar_path = ".menubar";
    static constexpr std::string_view fichier_path = ".menubar.fichier";
    static constexpr std::string_view recent_path = ".menubar.fichier.recent";
    static constexpr std::string_view help_path = ".menubar.aide";
    static constexpr std::string_view statusbar_path = ".statusbar";
    static constexpr std::string_view status_label_path = ".statusbar.brand";
    static constexpr std::string_view status_labelm_path = ".statusbar.event";
    static constexpr std::string_view checkbox_path = ".statusbar.pause";
    static constexpr std::string_view status_label2_path = ".statusbar.version";
    static constexpr std::string_view scroll_box_path = ".console.text";
    static constexpr std::string_view report_path = ".report";
    // The Tcl variable bound to the Pause box.
    static constexpr std::string_view pause_var = "::mv::pause_var";
    // The notification-area icon and its menu.
    static constexpr std::string_view tray_icon_path = ".tray";
    static constexpr std::string_view tray_menu_path = ".traymenu";

    // Builds the window (title, size, icon from `icon_folder`/app.ico, Pause box from
    // global_pause, recent files, menus, status bar, console pane), makes standard output go
    // to the pane as well as where it went and writes the line "start: HH:MM:SS <pid>".
    // Throws DisplayUnavailable when Tk cannot start and std::runtime_error on any other
    // failure (a missing or unreadable icon among them); standard output is then left as it
    // was.
    explicit MyApp(const std::filesystem::path& icon_folder = path_to_dat());
    ~MyApp();
    MyApp(const MyApp&) = delete;
    MyApp& operator=(const MyApp&) = delete;

    // Serves the window until it is ended (close box, "Quitter", or a watched event set).
    void mainloop();
    // Also end the window when `event` is set (checked several times a second); gevent is
    // always watched. The event must outlive the loop.
    void watch(Event* event);

    // Any thread: queues the setting of the event-file label and returns at once.
    void update_label_event(const std::string& event_name) override;
    void show_start_report(const std::vector<std::string>& lines) override;
    void show_login_code(const std::string& text) override;
    // Any thread: queues `work` on the window's loop.
    void post(std::function<void()> work);
    // Runs a Tcl script on the window's loop and answers its result, waiting at most
    // `timeout` seconds (at once when called on the window thread). Throws
    // std::runtime_error on a script error or when the loop does not run it in time.
    std::string eval_on_loop(std::string script, double timeout = 10.0);

    // Commands of the menus and of the status bar (window thread).
    void init_barmenu();
    void init_statusbar();
    void web_handler();
    void about_dialog();
    void pause_handler();
    void on_closing();
    void quit_window();

    // Hides the window and shows its icon in the notification area (a freedesktop system
    // tray, through Tk's "tktray" package) until show_tray_window or quit_tray_window: named
    // "name", titled "My App", with the image of app.ico and, on a click, the menu "Show"
    // (show_tray_window) and "Publish" (Publish_handler). Throws std::runtime_error, with
    // the window left as it was, when "tktray" is missing or no system tray runs on the
    // display.
    void minimize_to_tray();
    // Standard output goes back to the console-output log file (appended), the icon goes
    // and the window is shown again on its loop.
    void show_tray_window(std::string_view icon = tray_icon_path);
    // Standard output goes back to the log file (appended), the icon goes and the window is
    // destroyed, which ends its loop.
    void quit_tray_window(std::string_view icon = tray_icon_path);

    // The recent-files list.
    void init_mru_data();
    void insert_recent_menu();
    void update_recent_menu(const std::string& filename);
    void open_file_handler();
    void open_recent_handler(const std::string& filename);
    // (window/eventopening.cpp) Reads `filename` and tries its event folder first: only a file that reads as an event
    // file, with a pairing file it can read, in a folder no other server holds, goes into
    // service; this server then holds that folder instead of the one served before, and the
    // file goes on top of the list and into the status bar (a list that cannot be saved is a
    // console line). Otherwise the list, the status bar, the folder held and the event in
    // service (its login switch with it) stay as they were, and the console says which file
    // could not be served, why (another server's pid among the reasons) and which event is
    // still served. A new event in a folder other than that of config.ini gets the console
    // line saying that "/getevent" still sends the document of that folder.
    void open_event_file(const std::string& filename);

    std::vector<std::string> recent_files;
    std::filesystem::path mru_file;

private:
    friend class CustomDialog;
    struct Tk;
    // Runs one Tcl command made of `words` (no substitution in them); answers its result.
    std::string call(const std::vector<std::string>& words);
    // A Tcl list of `words`, as one text (for -command options).
    static std::string list_text(const std::vector<std::string>& words);
    void build(const std::filesystem::path& icon_folder);
    // Standard output goes back to the console-output log file, appended.
    void console_to_logfile();
    void end_window();
    void release_thread();

    std::unique_ptr<Tk> tk_;
    std::shared_ptr<LoopQueue> queue_;
    bool ended_ = false;
    bool console_owned_ = false;
};

// A modal message dialog (window thread only): a top-level window transient for the main
// window `parent`, holding the input grab, titled `title`, 300 by 150 pixels, with `message`
// above an "OK" button whose command on_ok destroys it. It goes with this object at the
// latest; the object must not outlive `parent`.
class CustomDialog {
public:
    explicit CustomDialog(MyApp& parent, const std::string& title = "About orvanta", const std::string& message = "");
    ~CustomDialog();
    CustomDialog(const CustomDialog&) = delete;
    CustomDialog& operator=(const CustomDialog&) = delete;

    void on_ok();
    // Whether the dialog is still on screen (OK not chosen yet).
    bool is_open();

    // The dialog's Tk path name.
    const std::string path;
    // The dialog answers nothing: stays empty.
    std::string result;

private:
    MyApp& parent_;
    std::string ok_command_;
    std::function<void(const std::vector<std::string>&)> on_ok_;
};

namespace controlwindow {

// The window thread's run: builds a MyApp, stores it as my_threads().wapp, sets gui_ready,
// then serves the window until it ends, and returns. Without a display it writes one line,
// sets gui_ready and waits for the process's stop (gevent, or `stop_event` when given),
// so the server runs without the window. A failure while building the window reaches the
// caller, with wapp absent and gui_ready unset. `stop_event`, when given, is watched too.
void run(Event* stop_event = nullptr);

// The control window stored in my_threads().wapp; null before run has built it.
std::shared_ptr<MyApp> wapp();

// "Publish": asks the publishing worker for a publication at its next tick.
void Publish_handler();
// "Backup": asks the backup worker for a backup at its next tick.
void backup_handler();

}  // namespace controlwindow
}  // namespace mv
