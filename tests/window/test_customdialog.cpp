// The modal message dialog: its window, its grab on the input (checked with real clicks) and
// its OK button.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "windowfixture.h"

using mvtest::eventually;

namespace {

class CustomDialogTest : public mvtest::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MV_NEED_SERVICE(mvtest::on_path("xdotool"), "xdotool not found: the dialog cannot be clicked");
    }

    // A click in the middle of `widget`, through the X server like a user's.
    void click(const std::string& widget) {
        const int x = std::stoi(eval("winfo rootx " + widget)) + std::stoi(eval("winfo width " + widget)) / 2;
        const int y = std::stoi(eval("winfo rooty " + widget)) + std::stoi(eval("winfo height " + widget)) / 2;
        std::vector<std::string> argv{"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"};
        std::vector<char*> ptrs;
        for (auto& arg : argv) ptrs.push_back(arg.data());
        ptrs.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, "xdotool", nullptr, nullptr, ptrs.data(), environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

TEST_F(CustomDialogTest, OpensModalOverTheWindowAndClosesOnOk) {
    build();
    // Out of the corner where the other window tests open theirs.
    eval("wm geometry . +0+600; raise .; update");
    std::unique_ptr<mv::CustomDialog> dialog;
    on_loop([&] { dialog = std::make_unique<mv::CustomDialog>(*app_, "Ronde 3", "Appariements publiés"); });
    const std::string d = dialog->path;

    EXPECT_EQ(eval("winfo class " + d), "Toplevel");
    EXPECT_EQ(eval("wm transient " + d), ".");
    EXPECT_EQ(eval("wm title " + d), "Ronde 3");
    EXPECT_TRUE(eventually([&] { return eval("wm geometry " + d).rfind("300x150+", 0) == 0; }))
        << eval("wm geometry " + d);
    EXPECT_EQ(eval("grab current"), d);
    EXPECT_EQ(eval("grab status " + d), "local");
    // The message above the button.
    EXPECT_EQ(eval("pack slaves " + d), d + ".message " + d + ".ok");
    EXPECT_EQ(eval(d + ".message cget -text"), "Appariements publiés");
    EXPECT_EQ(eval(d + ".ok cget -text"), "OK");
    EXPECT_EQ(dialog->result, "");

    eval("wm geometry " + d + " +850+600; raise " + d + "; update");
    ASSERT_TRUE(eventually([&] { return eval("winfo viewable " + d) == "1"; }));
    // While it is open, the window takes no click.
    const std::string pause_box(mv::MyApp::checkbox_path);
    click(pause_box);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    eval("update");
    EXPECT_FALSE(mv::my_threads().global_pause.load());

    click(d + ".ok");
    EXPECT_TRUE(eventually([&] { return eval("winfo exists " + d) == "0"; }));
    EXPECT_EQ(eval("grab current"), "");
    bool open = true;
    on_loop([&] { open = dialog->is_open(); });
    EXPECT_FALSE(open);
    // The window takes input again: the same click now ticks Pause.
    click(pause_box);
    EXPECT_TRUE(eventually([] { return mv::my_threads().global_pause.load(); }));
    on_loop([&] { dialog.reset(); });
}

TEST_F(CustomDialogTest, DefaultsAndTheEndOfTheObjectCloseIt) {
    build();
    std::unique_ptr<mv::CustomDialog> dialog;
    on_loop([&] { dialog = std::make_unique<mv::CustomDialog>(*app_); });
    const std::string d = dialog->path;
    EXPECT_EQ(eval("wm title " + d), "About orvanta");
    EXPECT_EQ(eval(d + ".message cget -text"), "");
    EXPECT_EQ(eval("grab current"), d);
    on_loop([&] { dialog.reset(); });
    EXPECT_EQ(eval("winfo exists " + d), "0");
    EXPECT_EQ(eval("grab current"), "");
    // Its OK command went with it.
    EXPECT_EQ(eval("info commands ::mv::ok" + d), "");
}

}  // namespace
