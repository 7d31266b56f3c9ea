// The control window under a real (virtual) display: its layout, the Pause box, the force
// flags, console lines from several threads, the browser, the end of the window and its
// start as the "gui" thread.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/corelib.h"
#include "foundation/singletons.h"
#include "portal/portalsite.h"
#include "support/shape.h"
#include "programs/taskstarter.h"
#include "web/httpcore.h"
#include "windowfixture.h"

extern char** environ;

namespace fs = std::filesystem;
using mv::MyApp;
using mvtest::eventually;

namespace {

// Splits at each newline. A final newline adds no empty last element, so back() on the pane's
// lines is the last line printed.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs a program found through PATH and returns its exit status. The result is -1 if it could not
// be started or was ended by a signal, so a caller comparing with 0 catches both. argv is taken by
// value because posix_spawnp wants mutable char pointers; they point into these strings, which
// live until the call returns.
int spawn_and_wait(std::vector<std::string> argv) {
    std::vector<char*> ptrs;
    for (auto& arg : argv) ptrs.push_back(arg.data());
    // The argument array must end with a null pointer.
    ptrs.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, ptrs.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code is meaningful only after a normal exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using ControlWindow = mvtest::WindowFixture;

TEST_F(ControlWindow, TitleSizeMenusStatusBarAndPaneAreBuiltInOrder) {
    build();
    EXPECT_EQ(eval("wm title ."), "orvanta mirvane");
    // The size holds once the window is on screen.
    EXPECT_TRUE(eventually([&] { return eval("wm geometry .").rfind("800x350+", 0) == 0; })) << eval("wm geometry .");
    // tiny images in the icon would give a smaller width here, so this also shows which image was
    // picked.
    EXPECT_EQ(eval("image width mv_icon"), "48");  // the largest image of app.ico

    struct MenuCase {
        std::string_view menu;
        std::string entries;
    };
    // Entries are joined with "|" and a separator reads as "-". The recent files menu is expected
    // empty, as no file has been opened yet.
    for (const MenuCase& c : {MenuCase{MyApp::menubar_path, "Fichier|Publish|Backup|?"},
                              MenuCase{MyApp::fichier_path, "Ouvrir...|Récents|-|Quitter"},
                              MenuCase{MyApp::help_path, "Web|-|About"}, MenuCase{MyApp::recent_path, ""}}) {
        EXPECT_EQ(eval(mvtest::menu_entries_script(c.menu)), c.entries) << c.menu;
        EXPECT_EQ(eval(std::string(c.menu) + " cget -tearoff"), "0") << c.menu;
    }
    EXPECT_EQ(eval(". cget -menu"), ".menubar");
    // Two answers of "command" joined: Publish and Backup act directly, while the menus around
    // them open a list.
    EXPECT_EQ(eval(".menubar type 1") + eval(".menubar type 2"), "commandcommand");

    // From left to right: brand, event file, Pause, version; the event file takes the width.
    const std::string texts[] = {"orvanta", "", "Pause", "ver " + std::string(mv::VERSION)};
    const std::string weights[] = {"1", "10", "1", "0"};
    for (int column = 0; column < 4; ++column) {
        // Asks the grid which widget sits in the column instead of naming it, so the left-to-right
        // order itself is tested. An empty answer would make the next Tcl commands invalid, hence
        // the ASSERT.
        std::string cell = eval("grid slaves .statusbar -row 0 -column " + std::to_string(column));
        ASSERT_FALSE(cell.empty()) << column;
        EXPECT_EQ(eval(cell + " cget -text"), texts[column]) << column;
        EXPECT_EQ(eval("dict get [grid info " + cell + "] -sticky"), "w");
        EXPECT_EQ(eval("grid columnconfigure .statusbar " + std::to_string(column) + " -weight"), weights[column]);
    }
    EXPECT_EQ(eval("ttk::style configure Sts.TFrame -background"), "#EEEEEE");
    EXPECT_EQ(eval("ttk::style configure Sts.TLabel -background"), "#FFFFFF");
    EXPECT_EQ(eval("ttk::style configure Sts.TLabel -relief"), "groove");
    EXPECT_EQ(eval(".statusbar cget -style"), "Sts.TFrame");

    // The status bar was packed first, at the bottom; the start report above the pane, which
    // fills the rest.
    EXPECT_EQ(eval("pack slaves ."), ".statusbar .report .console");
    EXPECT_EQ(eval("dict get [pack info .statusbar] -side"), "bottom");
    // The two answers "both" and "1" are joined into "both1".
    EXPECT_EQ(eval("dict get [pack info .console] -fill") + eval("dict get [pack info .console] -expand"), "both1");

    auto lines = split_lines(pane());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(mvtest::has_shape(lines[0], "start: ##:##:## " + std::to_string(::getpid()))) << lines[0];
}

// Tk's "send" would let any program of the display run Tcl in the server's interpreter. A
// second Tk program finds the window's interpreter nowhere on the display, while it can send
// to itself there.
TEST_F(ControlWindow, ASecondTkProgramCannotReachTheInterpreter) {
    MV_NEED_SERVICE(mvtest::on_path("wish"), "wish is not installed: no second Tk program");
    build();
    // A variable named after this process marks the interpreter under test. The probe looks for
    // the mark, so other Tk programs that share the display cannot cause a false failure.
    const std::string mark = "mv_probe_" + std::to_string(::getpid());
    eval("set ::" + mark + " 1");
    mvtest::TempDir dir;
    // The probe first sends to itself and prints "self 0 42" when that works: 0 is catch's result
    // for no error, 42 is 6 * 7. It then tries every other interpreter registered on the display
    // and prints "reached" only where the send succeeds and the mark exists.
    const fs::path script =
        dir.write("probe.tcl", "wm withdraw .\n"
                               "set failed [catch {send [tk appname] {expr {6 * 7}}} answer]\n"
                               "puts \"self $failed $answer\"\n"
                               "foreach name [winfo interps] {\n"
                               "  if {$name eq [tk appname]} continue\n"
                               "  if {![catch {send $name {info exists ::" +
                                   mark +
                                   "}} found] && $found} { puts \"reached $name\" }\n"
                                   "}\n"
                                   "exit 0\n");
    const fs::path out = dir / "probe.txt";
    // With sh -c, the arguments after the command become $0 and $1, here the script and the output
    // file. Passing them that way keeps paths with spaces whole, and exec makes the shell's exit
    // status that of wish.
    ASSERT_EQ(spawn_and_wait({"sh", "-c", "exec wish \"$0\" >\"$1\" 2>&1", script.string(), out.string()}), 0)
        << mvtest::read_file(out);
    const std::string text = mvtest::read_file(out);
    // The control check: without a working send on this display, the absence of "reached" below
    // would prove nothing.
    EXPECT_NE(text.find("self 0 42\n"), std::string::npos) << "send does not work on this display:\n" << text;
    EXPECT_EQ(text.find("reached "), std::string::npos) << text;
    // The send command itself must be gone from the window's interpreter.
    EXPECT_EQ(eval("info commands send"), "");
}

TEST_F(ControlWindow, EventLabelIsSetFromAnotherThreadWithoutWaiting) {
    build();
    std::thread web([this] { app_->update_label_event("/data/open 2024/event.yaml"); });
    // The label is read once after the join, with no retry: the update must already be visible to
    // an eval that follows it.
    web.join();
    EXPECT_EQ(eval(std::string(MyApp::status_labelm_path) + " cget -text"), "/data/open 2024/event.yaml");
}

TEST_F(ControlWindow, StartReportIsShownAboveThePaneFromAnotherThread) {
    build();
    std::thread web([this] { app_->show_start_report({"mirvane (pid 1) : Open", "  heures      : UTC"}); });
    web.join();
    // The report's lines come back joined by newlines in one label.
    EXPECT_EQ(eval(std::string(MyApp::report_path) + " cget -text"), "mirvane (pid 1) : Open\n  heures      : UTC");
}

// The arbiters' one-time login code, shown from the web thread in the status bar, and taken
// away once used.
TEST_F(ControlWindow, LoginCodeIsShownFromAnotherThreadAndTakenAway) {
    build();
    const std::string brand = std::string(MyApp::status_label_path) + " cget -text";
    // The code takes the place of the brand text, so the text is kept here to check that an empty
    // code brings it back.
    const std::string before = eval(brand);
    std::thread web([this] { app_->show_login_code("Code « arb » : 12345678 (jusqu'à 14:32)"); });
    web.join();
    EXPECT_EQ(eval(brand), "Code « arb » : 12345678 (jusqu'à 14:32)");
    app_->show_login_code("");
    EXPECT_EQ(eval(brand), before);
}

TEST_F(ControlWindow, PauseBoxSetsTheFlagAndPrintsItsLine) {
    build();
    const std::string box(MyApp::checkbox_path);
    EXPECT_EQ(eval(box + " instate selected"), "0");

    struct Step {
        bool paused;
        const char* line;
    };
    // Each invoke toggles the box, so the order matters: from unticked, the first sets the flag
    // and the second clears it.
    for (const Step& step : {Step{true, "Pause enabled"}, Step{false, "Pause disabled"}}) {
        eval(box + " invoke");
        EXPECT_EQ(mv::my_threads().global_pause.load(), step.paused);
        EXPECT_EQ(split_lines(pane()).back(), step.line);
    }
}

TEST_F(ControlWindow, BoxIsTickedWhenPauseWasAlreadySet) {
    // Must come before build(), since the box takes its first state from the flag. Building must
    // also leave the flag as it was.
    mv::my_threads().global_pause = true;
    build();
    EXPECT_EQ(eval(std::string(MyApp::checkbox_path) + " instate selected"), "1");
    EXPECT_TRUE(mv::my_threads().global_pause.load());
}

TEST_F(ControlWindow, PublishAndBackupAskTheWorkers) {
    build();
    // Menu indices start at 0 with Fichier, so Publish is 1 and Backup is 2.
    eval(".menubar invoke 1");  // Publish
    EXPECT_TRUE(mv::my_threads().force_pusblish.load());
    // Publish must not raise the backup flag as well.
    EXPECT_FALSE(mv::my_threads().force_backup.load());
    eval(".menubar invoke 2");  // Backup
    EXPECT_TRUE(mv::my_threads().force_backup.load());
}

TEST_F(ControlWindow, LinesOfSeveralThreadsArriveWholeAndInOrder) {
    build();
    constexpr int kThreads = 4, kLines = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) mv::out("writer", t, "line", i);
        });
    for (auto& w : writers) w.join();

    auto lines = split_lines(pane());
    // next[t] is the line number expected from thread t. Threads may interleave freely, but each
    // one's own lines must arrive as 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    for (size_t n = 1; n < lines.size(); ++n) {  // line 0 is the start line
        int t = -1, i = -1;
        const bool whole = std::sscanf(lines[n].c_str(), "writer %d line %d", &t, &i) == 2 && t >= 0 && t < kThreads &&
                           lines[n] == "writer " + std::to_string(t) + " line " + std::to_string(i);
        ASSERT_TRUE(whole) << "broken line: " << lines[n];
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    // The loop above finds gaps and reordering; this finds lines missing at the end of a thread's
    // run.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
    // The pane shows its end.
    EXPECT_NE(eval(std::string(MyApp::scroll_box_path) + " bbox {end - 1 chars}"), "");
}

// The pane lets its lines scroll away: the log file, standard output before the window, gets
// every one of them too, in the pane's order, and keeps them once the window has ended.
TEST_F(ControlWindow, EveryLineOfThePaneIsAlsoInTheLogFileInTheSameOrder) {
    fs::create_directories(datadir());
    { std::ofstream(datadir() / "orvanta.log") << "-------- started \nearlier\n"; }
    // The log writer is installed before build() so that the window finds it as the current output
    // and can pass lines on to it.
    mv::set_console_out(mv::RedirectLogfile(1).writer());
    build();
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 40; ++i) mv::out("writer", t, "line", i);
        });
    for (auto& w : writers) w.join();
    const std::string shown = pane();
    // One start line plus 3 threads of 40 lines makes 121.
    ASSERT_EQ(split_lines(shown).size(), 1u + 3 * 40) << shown;
    // Comparing the whole text checks order as well as presence: the file is its earlier content
    // followed by exactly what the pane shows, start line included.
    EXPECT_EQ(mvtest::read_file(datadir() / "orvanta.log"), "-------- started \nearlier\n" + shown);

    eval("::mv::on_closing");
    // The next line must be printed only after the loop has ended, or it could still go to the
    // pane.
    ASSERT_TRUE(eventually([&] { return loop_ended_.load(); }));
    mv::out("after the window");
    EXPECT_EQ(mvtest::read_file(datadir() / "orvanta.log"), "-------- started \nearlier\n" + shown + "after the window\n");
}

// Puts a script named xdg-open first on PATH and a bare application record in CTX(), so a test can
// set the port and read which address the window asked to open.
class WebCommand : public ControlWindow {
protected:
    void SetUp() override {
        ControlWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The script writes its arguments, one per line, to a file "opened" in its own folder. A
        // test finds there exactly what was passed.
        fs::path script = bin_.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened\"\n");
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
        // CTX().app is held without its type; app_record_ points to the same object with its type,
        // so that tests can change ctx.port.
        old_app_ = mv::CTX().app;
        app_record_ = std::make_shared<mv::http::AppBase>();
        mv::CTX().app = app_record_;
    }
    void TearDown() override {
        ControlWindow::TearDown();
        if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
        mv::CTX().app = old_app_;
    }
    mvtest::TempDir bin_;
    std::string old_path_;
    std::shared_ptr<void> old_app_;
    std::shared_ptr<mv::http::AppBase> app_record_;
};

TEST_F(WebCommand, OpensThePortalAddressOfTheConfiguredPort) {
    build();
    struct Case {
        int port;
        std::string address;
    };
    // Port 80 is the HTTP default and is left out of the address; 8080 has to be written.
    for (const Case& c : {Case{80, "http://127.0.0.1"}, Case{8080, "http://127.0.0.1:8080"}}) {
        // Without this, the file left by the first case would satisfy the wait of the second.
        fs::remove(bin_ / "opened");
        app_record_->ctx.port = c.port;
        eval(std::string(MyApp::help_path) + " invoke 0");
        // The shell creates the file before printf fills it, so existence alone could let an empty
        // file be read.
        ASSERT_TRUE(eventually([&] { return fs::exists(bin_ / "opened") && fs::file_size(bin_ / "opened") > 0; }))
            << c.port;
        EXPECT_EQ(mvtest::read_file(bin_ / "opened"), c.address + "\n");
    }
    EXPECT_EQ(errors(), "");
}

TEST_F(WebCommand, BeforeThePortIsKnownOpensNothingAndTheWindowGoesOn) {
    build();
    app_record_->ctx.port = 0;
    eval(std::string(MyApp::help_path) + " invoke 0");
    // Nothing signals that a browser was not started, so the test allows some time in which one
    // would have shown up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(bin_ / "opened"));
    EXPECT_NE(errors().find("port"), std::string::npos) << errors();
    // Still served.
    eval(".menubar invoke 2");
    EXPECT_TRUE(mv::my_threads().force_backup.load());
}

TEST_F(ControlWindow, AboutBoxShowsNameAndVersion) {
    build();
    // Posted to the loop instead of called here, because the dialog waits for an answer and the
    // test thread must stay free to inspect it and close it.
    app_->post([app = app_] { app->about_dialog(); });
    ASSERT_TRUE(eventually([&] { return eval("winfo exists .__tk__messagebox") == "1"; }));
    EXPECT_EQ(eval("wm title .__tk__messagebox"), "About orvanta");
    const std::string indent(12, ' ');
    EXPECT_EQ(eval(".__tk__messagebox.msg cget -text"),
              "\n" + indent + "orvanta mirvane\n" + indent + "version " + std::string(mv::VERSION));
    // Tk's scripted message box waits on this variable; setting it has the effect of pressing OK.
    eval("set ::tk::Priv(button) ok");
    EXPECT_TRUE(eventually([&] { return eval("winfo exists .__tk__messagebox") == "0"; }));
}

TEST_F(ControlWindow, CloseBoxSendsLaterLinesToTheLogFileAfterItsContent) {
    build();
    fs::create_directories(datadir());
    { std::ofstream(datadir() / "orvanta.log") << "-------- started \nearlier\n"; }
    // Printed while the window is open and no log writer was installed, so it belongs to the pane
    // alone: the final comparison expects it to be absent from the file.
    mv::out("in the pane");
    EXPECT_EQ(eval("wm protocol . WM_DELETE_WINDOW"), "::mv::on_closing");
    eval("::mv::on_closing");
    ASSERT_TRUE(eventually([&] { return loop_ended_.load(); }));
    mv::out("after the window");
    EXPECT_EQ(mvtest::read_file(datadir() / "orvanta.log"), "-------- started \nearlier\nafter the window\n");
}

TEST_F(ControlWindow, MissingOrBrokenIconEndsTheBuild) {
    mvtest::TempDir icons;
    std::string before;
    mv::set_console_out([&before](std::string_view t) { before += t; });
    // The folder is empty here, so the icon is missing; the second attempt finds a file that is
    // not an icon.
    EXPECT_THROW(build(icons.path()), std::runtime_error);
    icons.write("app.ico", "not an icon at all");
    EXPECT_THROW(build(icons.path()), std::runtime_error);
    // Standard output was not taken over by a window that does not exist.
    mv::out("still here");
    EXPECT_EQ(before, "still here\n");
}

// A one-image icon file: a 2x2 bitmap of depth `bits` (8: a two-colour palette), with its mask.
std::string tiny_icon(int bits) {
    // Appends the low n bytes of v, lowest first, as the icon format stores its numbers.
    auto le = [](std::string& s, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string dib;
    le(dib, 40, 4);
    le(dib, 2, 4);
    // The height is 4 for a 2x2 image because an icon's bitmap header counts the colour rows and
    // the mask rows together.
    le(dib, 4, 4);
    le(dib, 1, 2);
    le(dib, static_cast<uint32_t>(bits), 2);
    for (int i = 0; i < 6; ++i) le(dib, 0, 4);  // compression .. important colours
    if (bits == 8) {
        // Offset 32 of the 40-byte header is the count of palette colours, written as zero just
        // above. Set to 2, it says that only two entries follow. The explicit length keeps the
        // zero bytes, which would otherwise end the string.
        dib.replace(32, 4, std::string("\x02\0\0\0", 4));  // two colours used
        le(dib, 0x0000ff, 4);                              // index 0: blue (stored B, G, R, 0)
        le(dib, 0xff0000, 4);                              // index 1: red
        // bottom row: red, blue; top row: blue, red (rows padded to 4 bytes)
        dib += std::string("\x01\x00\0\0", 4);
        dib += std::string("\x00\x01\0\0", 4);
        // mask: bottom row all shown, top row: right pixel clear
        dib += std::string("\x00\0\0\0", 4);
        // Mask bits run from the highest down, one per pixel, and a set bit means transparent:
        // 0x40 is 01000000, the second pixel of the row.
        dib += std::string("\x40\0\0\0", 4);
    } else {  // 32: BGRA; bottom row: green opaque, white half; top row: black, blue
        le(dib, 0xff00ff00, 4);
        le(dib, 0x80ffffff, 4);
        le(dib, 0xff000000, 4);
        // Stored as 00 00 ff ff in the order B, G, R, alpha: opaque red, matching the 255 0 0
        // expected at (1, 0).
        le(dib, 0xffff0000, 4);
        dib += std::string(8, '\0');
    }
    std::string ico;
    le(ico, 0, 2);
    le(ico, 1, 2);
    le(ico, 1, 2);
    // Start of the 16-byte directory entry: width, height, palette count and a reserved byte,
    // followed by planes, depth, data size and data offset.
    ico += static_cast<char>(2);
    ico += static_cast<char>(2);
    ico += '\0';
    ico += '\0';
    le(ico, 1, 2);
    le(ico, static_cast<uint32_t>(bits), 2);
    le(ico, static_cast<uint32_t>(dib.size()), 4);
    // The image data starts after the 6-byte file header and the single 16-byte entry: 6 + 16 =
    // 22.
    le(ico, 22, 4);
    return ico + dib;
}

struct IconCase {
    int bits;
    // x, y, "r g b" of the photo there, whether it is transparent there
    std::vector<std::tuple<int, int, std::string, std::string>> pixels;
};

// GoogleTest finds this by name and uses it to print the parameter, in place of a dump of its
// bytes.
void PrintTo(const IconCase& c, std::ostream* os) { *os << "bits" << c.bits; }

class IconDepth : public ControlWindow, public ::testing::WithParamInterface<IconCase> {};

TEST_P(IconDepth, BitmapIsReadIntoTheWindowIcon) {
    const IconCase& c = GetParam();
    mvtest::TempDir icons;
    icons.write("app.ico", tiny_icon(c.bits));
    build(icons.path());
    for (const auto& [x, y, rgb, clear] : c.pixels) {
        std::string at = std::to_string(x) + " " + std::to_string(y);
        // The photo's rows count from the top while the file stores the bottom row first, so a
        // reader that forgets to flip them fails here.
        EXPECT_EQ(eval("mv_icon get " + at), rgb) << at;
        EXPECT_EQ(eval("mv_icon transparency get " + at), clear) << at;
    }
}

// In the 8-bit case pixel (1, 0) keeps its red although the mask makes it transparent. The 32-bit
// case lists three pixels and leaves out the half-transparent one at (1, 1).
INSTANTIATE_TEST_SUITE_P(
    PaletteAndTrueColour, IconDepth,
    ::testing::Values(
        IconCase{8, {{0, 0, "0 0 255", "0"}, {1, 0, "255 0 0", "1"}, {0, 1, "255 0 0", "0"}, {1, 1, "0 0 255", "0"}}},
        IconCase{32, {{0, 0, "0 0 0", "0"}, {1, 0, "255 0 0", "0"}, {0, 1, "0 255 0", "0"}}}),
    [](const auto& info) { return "bits" + std::to_string(info.param.bits); });

TEST_F(ControlWindow, ScreenshotOfTheWindow) {
    MV_NEED_SERVICE(mvtest::on_path("import"), "import (ImageMagick) not found: no screenshot taken");
    build();
    app_->update_label_event("/events/open-2024/event.yaml");
    for (int i = 1; i <= 5; ++i) mv::out("console line", i);
    // Waits until the window is mapped; a picture taken earlier could miss it.
    ASSERT_TRUE(eventually([&] { return eval("update idletasks; winfo ismapped .") == "1"; }));
    fs::path folder = fs::current_path() / "output";
    fs::create_directories(folder);
    fs::path shot = folder / "controlwindow.png";
    // Removes the picture of an earlier run, so that the existence check below speaks for this
    // one.
    fs::remove(shot);
    EXPECT_EQ(spawn_and_wait({"import", "-window", "root", shot.string()}), 0);
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 0u);
    std::cout << "screenshot: " << shot.string() << std::endl;
}

// The window as the "gui" thread of the thread starter. Its run leaves the window on screen,
// and its thread's Tcl state with it, until the process ends: each case runs in a process of
// its own and answers through its exit status and standard error.
class WindowThreadDeathTest : public ControlWindow {
protected:
    void SetUp() override {
        ControlWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // In this style the child starts the test program afresh and runs the test up to the
        // EXPECT_EXIT, instead of forking a process that may already have threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        fs::create_directories(datadir());
        std::ofstream(datadir() / "orvanta.log") << "-------- started \nearlier\n";
    }

    // Starts the window thread and waits until its window is registered.
    static std::shared_ptr<MyApp> start(mv::Event& stop_event) {
        // The window thread keeps using this event, so it must outlive the thread. The cases hold
        // it on their stack and leave through finish(), whose exit does not unwind that stack.
        mv::start_ttk(&stop_event);
        std::shared_ptr<MyApp> app;
        // The assignment inside the condition hands over the window once it is registered. If the
        // wait runs out, app stays null and the caller must check it.
        eventually([&] { return (app = mv::controlwindow::wapp()) != nullptr; });
        return app;
    }

    // Ends the case's process. Its fixture is never destroyed there: the data folder goes
    // first.
    [[noreturn]] void finish(const std::string& failure) {
        std::error_code ignored;
        // Callers build their message, log text included, before this call, so the folder can go.
        // The error code keeps a failed removal from throwing and changing the verdict.
        fs::remove_all(data_.path(), ignored);
        // The parent matches this text against its pattern and reads the exit status; a failure's
        // message reaches the test output in the same way.
        std::fprintf(stderr, "%s\n", failure.empty() ? "window thread: ok" : failure.c_str());
        std::fflush(stderr);
        std::exit(failure.empty() ? 0 : 1);
    }

    std::string log_text() { return mvtest::read_file(datadir() / "orvanta.log"); }
};

TEST_F(WindowThreadDeathTest, QuitterEndsTheLoopAndTheThreadSetsTheStopEvent) {
    // Quitter is entry 3 of its menu, after Ouvrir, Récents and the separator. The thread is
    // joined before "after" is printed, which fixes the log's order: the earlier content,
    // "stopping...", then "after".
    EXPECT_EXIT(
        {
            mv::set_thread_table({[](mv::Event* e) { mv::controlwindow::run(e); }, {}});
            mv::Event stop;
            auto app = start(stop);
            if (!app) finish("the window was not registered");
            if (!mv::gui_ready().is_set()) finish("gui_ready is not set");
            if (stop.wait(0.3)) finish("stopped before Quitter");
            app->eval_on_loop(std::string(MyApp::fichier_path) + " invoke 3");  // Quitter
            if (!stop.wait(10)) finish("Quitter did not set the stop event");
            mv::my_threads().list1.back()->join();
            mv::out("after");
            std::string expected = "-------- started \nearlier\nstopping...\nafter\n";
            finish(log_text() == expected ? "" : "log file holds: " + log_text());
        },
        ::testing::ExitedWithCode(0), "window thread: ok");
}

TEST_F(WindowThreadDeathTest, StopRequestClosesTheWindowThroughItsLoop) {
    // The test sets the stop event itself, so that event cannot show that the window closed. The
    // join does, run on a detached helper so that a window that hangs fails after 10 seconds
    // instead of blocking the case.
    EXPECT_EXIT(
        {
            // The thread starter hands the window the stop event a signal sets.
            mv::set_thread_table({[](mv::Event* e) { mv::controlwindow::run(e); }, {}});
            mv::Event stop;
            auto app = start(stop);
            if (!app) finish("the window was not registered");
            if (stop.wait(0.3)) finish("stopped before the request");
            stop.set();
            static mv::Event joined;
            std::thread([] {
                mv::my_threads().list1.back()->join();
                joined.set();
            }).detach();
            if (!joined.wait(10)) finish("the window did not close on the stop request");
            finish(log_text().find("stopping...") != std::string::npos ? "" : "no stopping line");
        },
        ::testing::ExitedWithCode(0), "window thread: ok");
}

TEST(ControlWindowWithoutDisplay, ServerRunsWithoutTheWindowUntilItStops) {
    const char* display = std::getenv("DISPLAY");
    // Copies the value, since the pointer from getenv need not stay valid once the variable is
    // removed.
    std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
    ::unsetenv("DISPLAY");
    std::string console;
    mv::set_console_out([&console](std::string_view t) { console += t; });
    // Creating the window directly throws; run() below must cope with the same situation without
    // ending the server.
    EXPECT_THROW(MyApp{}, mv::DisplayUnavailable);

    auto before = mv::controlwindow::wapp();
    mv::Event stop;
    std::atomic<bool> returned{false};
    std::thread gui([&] {
        mv::controlwindow::run(&stop);
        returned = true;
    });
    // The ready event is set even without a window, so whoever waits for it goes on.
    EXPECT_TRUE(mv::gui_ready().wait(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // run() has to stay blocked until the stop event, as a return is what an ended window would
    // look like.
    EXPECT_FALSE(returned.load());
    stop.set();
    gui.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(mv::controlwindow::wapp(), before);
    // Takes away the writer that refers to the local string before that string goes out of scope.
    mv::set_console_out({});
    EXPECT_EQ(console.rfind("no display, the server runs without its window: DISPLAY is not set", 0), 0u) << console;
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
