#pragma once
// A system tray for the tray icon tests: trayer started on the test's display, and what the
// X server tells of the windows (a connection of the test's own, apart from Tk's). The X
// headers stay in trayhost.cpp: their macros clash with GoogleTest's names.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvtest {

// An X window id; 0 is no window.
using XWindow = unsigned long;

// The test's own connection to the display of DISPLAY.
class XView {
public:
    XView();
    ~XView();
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    // The window that holds the freedesktop tray selection of the default screen, or 0.
    XWindow tray_owner() const;
    // Every window titled `title`, searched from the root (the trees here are a few levels).
    std::vector<XWindow> titled(const std::string& title) const;
    XWindow parent(XWindow w) const;
    // The ancestor of `w` that is a child of the root (`w` itself when it is one).
    XWindow top_level(XWindow w) const;
    // The class part of WM_CLASS ("" when unset).
    std::string wm_class(XWindow w) const;
    // Where `w` is on the screen: left, top, width, height.
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Box&) const = default;
    };
    std::optional<Box> box(XWindow w) const;
    // The _NET_WM_PID a client put on `w`.
    std::optional<long> pid(XWindow w) const;
    // Waits until the server has handled every request made so far.
    void sync() const;

private:
    struct Connection;
    std::unique_ptr<Connection> x_;
};

// trayer, at the bottom right corner of the screen (clear of the test windows, which open
// at the top left), owning the tray selection while it lives.
class TrayHost {
public:
    // Starts trayer and waits until it holds the tray selection. Throws when it does not
    // within 20 s.
    explicit TrayHost(const XView& x);
    ~TrayHost() { stop(); }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    pid_t pid() const { return pid_; }

private:
    void stop();

    pid_t pid_ = -1;
};

}  // namespace mvtest
