#pragma once
// The control window as the web thread sees it.
#include <string>
#include <vector>

namespace mv::http {

// What the web thread asks of the control window: my_threads().wapp holds a
// std::shared_ptr<WindowLabelApi> (type-erased) once the window is built. Safe from any
// thread: the change is queued on the window's own loop.
class WindowLabelApi {
public:
    virtual ~WindowLabelApi() = default;
    virtual void update_label_event(const std::string& event_name) = 0;
    // The start report (the lines the terminal showed first), shown above the console pane.
    virtual void show_start_report(const std::vector<std::string>& lines) = 0;
    // Shows the arbiters' one-time login code in the status bar; an empty text takes it away.
    virtual void show_login_code(const std::string& text) = 0;
};

}  // namespace mv::http
