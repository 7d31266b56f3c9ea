// The window's notification-area icon under a real system tray (trayer on the virtual display):
// hiding the window, the icon in the tray, its menu, the way back, the end, and the call
// without a tray. The tests click with the pointer: ctest runs them one at a time.
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "foundation/corelib.h"
#include "trayhost.h"
#include "windowfixture.h"

namespace fs = std::filesystem;
using mv::MyApp;
using mvtest::eventually;

namespace {

int run_and_wait(std::vector<std::string> argv) {
    std::vector<char*> ptrs;
    for (auto& arg : argv) ptrs.push_back(arg.data());
    ptrs.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, ptrs.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kLogStart = "-------- started \nearlier\n";

class TrayWindow : public mvtest::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MV_NEED_SERVICE(mvtest::on_path("trayer"), "trayer not found: no system tray for the tray icon test");
        MV_NEED_SERVICE(mvtest::on_path("xdotool"), "xdotool not found: the tray icon cannot be clicked");
        x_ = std::make_unique<mvtest::XView>();
        if (x_->tray_owner() != 0) GTEST_SKIP() << "another system tray runs on this display";
        fs::create_directories(datadir());
        std::ofstream(datadir() / "orvanta.log") << kLogStart;
    }

    void start_tray() { tray_ = std::make_unique<mvtest::TrayHost>(*x_); }

    // Builds the window; the tray tests need Tk's tray package.
    void build_with_tktray() {
        build();
        MV_NEED_SERVICE(eval("expr {![catch {package require tktray}]}") == "1",
                        "Tk's tktray package is not installed (Debian: tk-tktray)");
    }

    // The icon's window, once trayer's panel holds it.
    mvtest::XWindow docked_icon() {
        mvtest::XWindow icon = 0;
        eventually([&] {
            x_->sync();
            auto found = x_->titled("My App");
            icon = found.size() == 1 ? found[0] : 0;
            return icon != 0 && x_->pid(x_->top_level(icon)) == tray_->pid();
        });
        return icon;
    }

    bool icon_gone() {
        return eventually([&] {
            x_->sync();
            return x_->titled("My App").empty();
        });
    }

    // A click of `button` at (x, y) of the root window.
    static void click_at(int x, int y, int button) {
        ASSERT_EQ(run_and_wait(
                      {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)}),
                  0);
    }

    // The middle of the icon's window, once the tray has done placing it.
    std::pair<int, int> icon_middle(mvtest::XWindow icon) {
        std::optional<mvtest::XView::Box> last;
        eventually([&] {
            x_->sync();
            auto now = x_->box(icon);
            const bool still = now && last && *now == *last && now->width > 0;
            last = now;
            if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return still;
        });
        if (!last) return {-1, -1};
        return {last->x + last->width / 2, last->y + last->height / 2};
    }

    // A click on the entry `index` of the posted tray menu, once the pointer has made it the
    // active one.
    void click_menu_entry(int index) {
        const std::string menu(MyApp::tray_menu_path);
        ASSERT_TRUE(eventually([&] { return eval("winfo ismapped " + menu) == "1"; })) << "the menu is not posted\n"
                                                                                       << errors();
        const int x = std::stoi(eval("winfo rootx " + menu)) + 10;
        const int next = index + 1 < 2 ? std::stoi(eval(menu + " yposition " + std::to_string(index + 1)))
                                       : std::stoi(eval("winfo height " + menu));
        const int y = std::stoi(eval("winfo rooty " + menu)) +
                      (std::stoi(eval(menu + " yposition " + std::to_string(index))) + next) / 2;
        ASSERT_EQ(run_and_wait({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
        ASSERT_TRUE(eventually([&] { return eval(menu + " index active") == std::to_string(index); }))
            << "the pointer does not reach the entry " << index;
        ASSERT_EQ(run_and_wait({"xdotool", "click", "1"}), 0);
    }

    std::string log_text() { return mvtest::read_file(datadir() / "orvanta.log"); }

    std::unique_ptr<mvtest::XView> x_;
    std::unique_ptr<mvtest::TrayHost> tray_;
};

TEST_F(TrayWindow, MinimizeHidesTheWindowAndTheTrayEmbedsTheIcon) {
    start_tray();
    build_with_tktray();
    on_loop([this] { app_->minimize_to_tray(); });
    EXPECT_EQ(eval("wm state ."), "withdrawn");

    const mvtest::XWindow icon = docked_icon();
    ASSERT_NE(icon, 0u) << "no icon titled 'My App' in trayer's panel";
    EXPECT_EQ(x_->wm_class(icon), "name");
    // app.ico's image (48 pixels), cut down to the tray's slot.
    const std::string image = eval(std::string(MyApp::tray_icon_path) + " cget -image");
    EXPECT_EQ(eval("image width " + image) + "x" + eval("image height " + image), "24x24");
    EXPECT_EQ(eval(mvtest::menu_entries_script(MyApp::tray_menu_path)), "Show|Publish");

    // A second call keeps the one icon.
    on_loop([this] { app_->minimize_to_tray(); });
    x_->sync();
    EXPECT_EQ(x_->titled("My App").size(), 1u);
}

TEST_F(TrayWindow, IconMenuPublishesAndShowBringsTheWindowBack) {
    start_tray();
    build_with_tktray();
    mv::out("in the pane");
    on_loop([this] { app_->minimize_to_tray(); });
    const mvtest::XWindow icon = docked_icon();
    ASSERT_NE(icon, 0u);
    const auto [cx, cy] = icon_middle(icon);
    ASSERT_GE(cx, 0);

    // Either button on the icon offers the menu.
    click_at(cx, cy, 3);
    click_menu_entry(1);  // Publish
    ASSERT_TRUE(eventually([] { return mv::my_threads().force_pusblish.load(); })) << errors();
    EXPECT_EQ(eval("wm state ."), "withdrawn");

    ASSERT_TRUE(eventually([&] { return eval("winfo ismapped " + std::string(MyApp::tray_menu_path)) == "0"; }));
    click_at(cx, cy, 1);
    click_menu_entry(0);  // Show
    ASSERT_TRUE(eventually([&] { return eval("wm state .") == "normal"; })) << errors();
    EXPECT_EQ(eval("winfo exists " + std::string(MyApp::tray_icon_path)), "0");
    EXPECT_TRUE(icon_gone());

    // Standard output now goes to the log file, after its earlier content.
    mv::out("after show");
    EXPECT_EQ(log_text(), kLogStart + "after show\n");
    EXPECT_EQ(pane().find("after show"), std::string::npos);
    EXPECT_NE(pane().find("in the pane"), std::string::npos);
    // The window goes on serving.
    eval(".menubar invoke 2");
    EXPECT_TRUE(mv::my_threads().force_backup.load());
}

TEST_F(TrayWindow, QuitEndsTheWindowAndTheIcon) {
    start_tray();
    build_with_tktray();
    on_loop([this] { app_->minimize_to_tray(); });
    ASSERT_NE(docked_icon(), 0u);
    on_loop([this] { app_->quit_tray_window(); });
    EXPECT_TRUE(eventually([&] { return loop_ended_.load(); }));
    EXPECT_TRUE(icon_gone());
    mv::out("after quit");
    EXPECT_EQ(log_text(), kLogStart + "after quit\n");
}

struct MissingCase {
    const char* name;
    bool tray;
    const char* setup;  // Tcl script run before the call
    const char* reason;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class TrayMissing : public TrayWindow, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(TrayMissing, CallReportsAndTheWindowStaysUsable) {
    const MissingCase& c = GetParam();
    if (c.tray) start_tray();
    build();
    eval(c.setup);
    std::string pane_before = pane();
    app_->post([app = app_] { app->minimize_to_tray(); });
    ASSERT_TRUE(eventually([&] { return errors().find("no tray icon") != std::string::npos; })) << errors();
    EXPECT_NE(errors().find(c.reason), std::string::npos) << errors();
    EXPECT_EQ(eval("wm state ."), "normal");
    EXPECT_EQ(eval("winfo exists " + std::string(MyApp::tray_icon_path)), "0");
    x_->sync();
    EXPECT_TRUE(x_->titled("My App").empty());
    // Still served, and standard output is still the pane.
    eval(".menubar invoke 1");
    EXPECT_TRUE(mv::my_threads().force_pusblish.load());
    mv::out("still the pane");
    EXPECT_EQ(pane(), pane_before + "still the pane\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayMissing,
                         ::testing::Values(MissingCase{"NoSystemTray", false, "", "no system tray"},
                                           MissingCase{"NoTktray", true, "package forget tktray; set ::auto_path {}",
                                                       "tktray"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
