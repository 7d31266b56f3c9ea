/*
 * Gives the tray tests their own view of the X server and a running trayer. XView opens a separate
 * connection and answers questions about windows through Xlib, with an error handler that lets
 * windows vanish during a lookup. TrayHost starts trayer as a child process and polls the tray
 * selection through an XView, so that view must be made first. The error handler and its two
 * pointers are shared by the whole process.
 */
#include "trayhost.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mvtest {

struct XView::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

namespace {

void search(Display* d, Window w, const std::string& title, int depth, std::vector<XWindow>& found) {
    char* name = nullptr;
    // XFetchName gives 0 for a window without a title or already gone; a name it does return
    // belongs to the caller and needs XFree.
    if (XFetchName(d, w, &name) && name) {
        if (title == name) found.push_back(w);
        XFree(name);
    }
    if (depth >= 12) return;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    // Copied so that Xlib's array can be freed before the recursion starts.
    std::vector<Window> list(children, children + count);
    if (children) XFree(children);
    for (Window child : list) search(d, child, title, depth + 1, found);
}

// A window may go while it is looked at (the tests' windows come and go): such errors on
// this connection are no failure. Errors of Tk's connection go on to Tk's handler.
Display* own_display = nullptr;
XErrorHandler next_handler = nullptr;

int ignore_own_errors(Display* display, XErrorEvent* error) {
    if (display == own_display || next_handler == nullptr) return 0;
    return next_handler(display, error);
}

}  // namespace

XView::XView() : x_(std::make_unique<Connection>()) {
    x_->display = XOpenDisplay(nullptr);
    if (!x_->display) throw std::runtime_error("cannot open the display");
    own_display = x_->display;
    // Xlib has one error handler for the process, so the earlier one is kept for the other
    // connections. A second XView gets ignore_own_errors back here; storing that would make the
    // handler call itself without end.
    XErrorHandler previous = XSetErrorHandler(ignore_own_errors);
    if (previous != ignore_own_errors) next_handler = previous;
}

// Defined here, where Connection is complete, as the unique_ptr needs to delete it.
XView::~XView() = default;

XWindow XView::tray_owner() const {
    Display* d = x_->display;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False));
}

std::vector<XWindow> XView::titled(const std::string& title) const {
    std::vector<XWindow> found;
    search(x_->display, DefaultRootWindow(x_->display), title, 0, found);
    return found;
}

XWindow XView::parent(XWindow w) const {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_->display, w, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
}

XWindow XView::top_level(XWindow w) const {
    const XWindow root = DefaultRootWindow(x_->display);
    // A window directly under the root comes back at once; for an icon inside a panel, the walk
    // ends at the panel's outermost window. The bound stops it after 32 steps.
    for (int depth = 0; depth < 32; ++depth) {
        const XWindow up = parent(w);
        if (up == 0 || up == root) return w;
        w = up;
    }
    return 0;
}

std::string XView::wm_class(XWindow w) const {
    XClassHint hint{};
    if (!XGetClassHint(x_->display, w, &hint)) return "";
    std::string result = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return result;
}

std::optional<XView::Box> XView::box(XWindow w) const {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x_->display, w, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, so the window's corner (0, 0) is
    // translated to the root's coordinates.
    if (!XTranslateCoordinates(x_->display, w, attributes.root, 0, 0, &x, &y, &child)) return std::nullopt;
    return Box{x, y, attributes.width, attributes.height};
}

std::optional<long> XView::pid(XWindow w) const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(x_->display, "_NET_WM_PID", False);
    if (XGetWindowProperty(x_->display, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
            Success ||
        data == nullptr)
        return std::nullopt;
    std::optional<long> pid;
    // Xlib hands out format 32 items as C longs, even where a long has 64 bits, hence the cast.
    if (type == XA_CARDINAL && format == 32 && items == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

void XView::sync() const { XSync(x_->display, False); }

TrayHost::TrayHost(const XView& x) {
    std::vector<std::string> args{"trayer",  "--edge",        "bottom", "--align",           "right", "--widthtype",
                                  "request", "--SetDockType", "false",  "--SetPartialStrut", "false"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error follows standard output, so this has to come after the opening of /dev/null.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, "trayer", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start trayer");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Any owner ends the wait, so the caller must first rule out a tray that is already running,
    // as the TrayWindow fixture does.
    while (x.tray_owner() == 0) {
        if (std::chrono::steady_clock::now() > end) {
            // The destructor does not run when a constructor throws, so the child has to be ended
            // here.
            stop();
            throw std::runtime_error("trayer did not take the tray within 20 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void TrayHost::stop() {
    // kill would take 0 or -1 as a group of processes, not as one child. This also makes a second
    // call harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace mvtest
