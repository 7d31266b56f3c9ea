// The recent-files list: its order and length, app.json, and the "Récents" submenu with the
// two ways of opening an event file.
#include <fstream>
#include <sstream>
#include <vector>

#include "eventdb/eventfile.h"
#include "support/filelimit.h"
#include "support/tempdir.h"
#include "window/recentfiles.h"
#include "windowfixture.h"

namespace fs = std::filesystem;
using mv::MyApp;
using mvtest::eventually;
using Paths = std::vector<std::string>;

namespace {

// Index and number agree: numbered(12) runs from /events/e0.yaml at 0 to /events/e11.yaml at 11.
// The tests below rely on this when they pick or replace an entry by position.
Paths numbered(int count, const std::string& prefix = "/events/e") {
    Paths paths;
    for (int i = 0; i < count; ++i) paths.push_back(prefix + std::to_string(i) + ".yaml");
    return paths;
}

// ---- the list on its own ----

struct OpeningCase {
    // Becomes the last part of the test's name, so GoogleTest needs it unique in the suite and
    // made of letters, digits and underscores.
    const char* name;
    Paths before;
    std::string opened;
    Paths after;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OpeningCase; without it a failure would print the struct's raw bytes.
void PrintTo(const OpeningCase& c, std::ostream* os) { *os << c.name; }

class Opening : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(Opening, PutsThePathOnTopAndKeepsTenAtMost) {
    const OpeningCase& c = GetParam();
    Paths list = c.before;
    mv::put_on_top(list, c.opened);
    // Trimming comes after the insertion: ten paths plus a new one make eleven, and the cut then
    // removes the last. The other way round, eleven would remain.
    mv::trim_recent_files(list);
    EXPECT_EQ(list, c.after);
}

// The nine paths e0 to e8 behind the new one make ten; e9, the oldest of numbered(10), is the one
// that falls off.
Paths eleventh_after() {
    Paths after = numbered(9);
    after.insert(after.begin(), "/events/new.yaml");
    return after;
}

INSTANTIATE_TEST_SUITE_P(
    RecentFiles, Opening,
    ::testing::Values(OpeningCase{"first", {}, "/a.yaml", {"/a.yaml"}},
                      OpeningCase{"new_goes_first", {"/a", "/b", "/c"}, "/d", {"/d", "/a", "/b", "/c"}},
                      OpeningCase{
                          "known_moves_up_others_keep_order", {"/a", "/b", "/c", "/d"}, "/c", {"/c", "/a", "/b", "/d"}},
                      OpeningCase{"top_stays_alone", {"/a", "/b"}, "/a", {"/a", "/b"}},
                      OpeningCase{"eleventh_drops_oldest", numbered(10), "/events/new.yaml", eleventh_after()},
                      OpeningCase{"longer_file_cut_to_ten", numbered(12), "/events/e11.yaml",
                                  [] {
                                      // Moving e11 up leaves twelve paths, and the cut to ten
                                      // keeps e11 and e0 to e8. Here e0 to e9 plus e11 make
                                      // eleven, so pop_back takes e9 away.
                                      Paths p = numbered(10);
                                      p.insert(p.begin(), "/events/e11.yaml");
                                      p.pop_back();
                                      return p;
                                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
    const char* name;
    // An empty string is a different case from nullopt: it creates an app.json of zero bytes. Both
    // must read as an empty list.
    std::optional<std::string> content;  // nullopt: no file
    Paths expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Reading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reading, AnswersTheStoredListOrEmpty) {
    mvtest::TempDir dir;
    if (GetParam().content) dir.write("app.json", *GetParam().content);
    EXPECT_EQ(mv::read_recent_files(dir / "app.json"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(RecentFiles, Reading,
                         ::testing::Values(ReadCase{"missing", std::nullopt, {}},
                                           ReadCase{"not_json", "[\"/a.yaml\",", {}}, ReadCase{"empty_file", "", {}},
                                           ReadCase{"map", "{\"a\": \"/a.yaml\"}", {}},
                                           ReadCase{"not_all_texts", "[\"/a.yaml\", 3]", {}},
                                           ReadCase{"escaped",
                                                    "[\n    \"/\\u00c9t\\u00e9/a.yaml\",\n    \"/b.yaml\"\n]",
                                                    {"/Été/a.yaml", "/b.yaml"}},
                                           ReadCase{"twelve_kept_whole",
                                                    [] {
                                                        // The size is above 1 as soon as a path follows the
                                                        // bracket, so every path but the first gets a comma
                                                        // before it. All twelve must come back, since
                                                        // reading does not cut the list to ten.
                                                        std::string text = "[";
                                                        for (const auto& p : numbered(12))
                                                            text += (text.size() > 1 ? ",\"" : "\"") + p + "\"";
                                                        return text + "]";
                                                    }(),
                                                    numbered(12)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecentFilesFile, IsIndentedAsciiJsonWithLowerCaseEscapes) {
    EXPECT_EQ(mv::recent_files_json({}), "[]");
    EXPECT_EQ(mv::recent_files_json({"/a b/x.yaml", "/Événement/y.yaml"}),
              "[\n    \"/a b/x.yaml\",\n    \"/\\u00c9v\\u00e9nement/y.yaml\"\n]");

    mvtest::TempDir dir;
    Paths twelve = numbered(12);
    mv::write_recent_files(dir / "app.json", twelve);
    EXPECT_EQ(mv::read_recent_files(dir / "app.json"), twelve);
    // The writer does not create the parent folder; the caller has to see to it beforehand.
    EXPECT_THROW(mv::write_recent_files(dir / "missing-folder" / "app.json", twelve), std::runtime_error);

    // A write that fails part way (as on a full disk) leaves the list as it was.
    {
        // Five paths make 117 bytes of JSON, more than the 64 given here, so the write cannot
        // finish. The block ends the limit's life before the list is read again.
        const mvtest::FileSizeLimit limit(64);
        EXPECT_THROW(mv::write_recent_files(dir / "app.json", numbered(5)), std::runtime_error);
    }
    EXPECT_EQ(mv::read_recent_files(dir / "app.json"), twelve);
    EXPECT_EQ(mvtest::temporaries_in(dir.path()), std::vector<std::string>{});
}

// ---- the submenu and the opening commands ----

class RecentMenu : public mvtest::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(datadir());
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the window is built. An ofstream creates no folders, hence the create_directories in
    // SetUp.
    void write_app_json(const std::string& text) { std::ofstream(datadir() / "app.json") << text; }
    // A missing or broken file also reads as an empty list, so a test that no file was made has to
    // ask fs::exists instead.
    Paths stored() { return mv::read_recent_files(datadir() / "app.json"); }
    std::string submenu() { return eval(mvtest::menu_entries_script(MyApp::recent_path)); }
    std::string label() { return eval(std::string(MyApp::status_labelm_path) + " cget -text"); }
    // An event file with one tournament, whose pairing file is there.
    std::string event_file(const std::string& name) {
        // Written first because its full path goes into the event's text. Each call writes the
        // same open.zedu again, so all event files of a test share one pairing file.
        const std::string pairing = events_.write("open.zedu", "").string();
        return events_.write(name, "event:\n  name: Open " + name + "\ntournois:\n  - \"T;" + pairing + ";1;X;0\"\n")
            .string();
    }
    mvtest::TempDir events_;
};

TEST_F(RecentMenu, DialogFiltersYamlFirstAndCancellingChangesNothing) {
    build();
    EXPECT_EQ(submenu(), "");
    show_dialog();
    // These are widget names and a variable of Tk's own file dialog script, not of this program,
    // so the checks depend on how Tk's library builds that dialog.
    const std::string types = ".__tk_filedialog.contents.f2.menu.m";
    EXPECT_EQ(eval(types + " entrycget 0 -label"), "Fichiers YAML (*.yaml)");
    EXPECT_EQ(eval(types + " entrycget 1 -label"), "Tous les fichiers (*.*)");
    EXPECT_EQ(eval("set ::tk::dialog::file::__tk_filedialog(filter)"), "*.yaml");
    choose_in_dialog("");

    // The checks below expect that nothing happened, and polling would pass at once. The pause
    // gives an unwanted opening the time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(submenu(), "");
    EXPECT_EQ(label(), "");
    EXPECT_FALSE(fs::exists(datadir() / "app.json"));
    EXPECT_EQ(errors(), "");
}

TEST_F(RecentMenu, FileChosenInTheDialogGoesOnTopAndIsLoaded) {
    write_app_json("{ broken");
    build();
    EXPECT_EQ(submenu(), "");  // a broken file reads as an empty list, silently
    std::string file = event_file("event.yaml");
    show_dialog();
    choose_in_dialog(file);

    // The opening may end after the dialog has closed, so the loaded name is polled; the checks
    // after it read their values once.
    ASSERT_TRUE(eventually([&] { return mv::get_loaded_event_filename() == file; })) << mv::get_loaded_event_filename();
    EXPECT_EQ(stored(), Paths{file});
    EXPECT_EQ(submenu(), file);
    EXPECT_EQ(label(), file);
    // Only the opening from the recent entries announces itself in the pane, as the next test
    // checks; the dialog's way does not.
    EXPECT_EQ(pane().find("Ouverture du fichier"), std::string::npos);
    EXPECT_EQ(errors(), "");
}

TEST_F(RecentMenu, RecentEntryMovesToTopAndTheFileKeepsTen) {
    Paths twelve = numbered(12);
    // Entry 4 is the one opened below, so it needs a real file. The other paths are only listed.
    twelve[4] = event_file("fourth.yaml");
    mv::write_recent_files(datadir() / "app.json", twelve);
    build();
    Paths shown(twelve.begin(), twelve.begin() + 10);
    std::string expected_menu;
    for (const auto& p : shown) expected_menu += (expected_menu.empty() ? "" : "|") + p;
    EXPECT_EQ(submenu(), expected_menu);
    EXPECT_EQ(stored().size(), 12u);  // the file keeps its content until the next opening

    // Nothing is polled after this: the checks count on the whole opening being done when invoke
    // returns.
    eval(std::string(MyApp::recent_path) + " invoke 4");

    // Entry 4 goes first, 0 to 3 move down by one and 5 to 9 keep their places. The paths 10 and
    // 11, kept in the file until now, are gone.
    Paths expected{twelve[4], twelve[0], twelve[1], twelve[2], twelve[3],
                   twelve[5], twelve[6], twelve[7], twelve[8], twelve[9]};
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(label(), twelve[4]);
    EXPECT_EQ(mv::get_loaded_event_filename(), twelve[4]);
    EXPECT_NE(pane().find("Ouverture du fichier : " + twelve[4] + "\n"), std::string::npos) << pane();
    EXPECT_EQ(eval(std::string(MyApp::recent_path) + " entrycget 0 -label"), twelve[4]);
}

TEST_F(RecentMenu, PathOutsideAsciiIsShownAsIsAndStoredEscaped) {
    // Spaces, brackets and a dollar sign mean something to Tcl: pasted unquoted into a script,
    // [open] would run as a command and $x would be replaced by a variable.
    const std::string path = event_file("Été/Échecs [open] $x.yaml");
    mv::write_recent_files(datadir() / "app.json", {path});
    build();
    EXPECT_EQ(submenu(), path);
    eval(std::string(MyApp::recent_path) + " invoke 0");
    std::string text = mvtest::read_file(datadir() / "app.json");
    EXPECT_EQ(text, "[\n    \"" + events_.path().string() + "/\\u00c9t\\u00e9/\\u00c9checs [open] $x.yaml\"\n]");
    EXPECT_EQ(label(), path);
    EXPECT_EQ(mv::get_loaded_event_filename(), path);
}

// The window shows the event served: a list that cannot be saved (app.json a folder, which
// no one can write as a file) is a console line once the new event serves, and a file that
// cannot serve leaves the status bar on the event served.
TEST_F(RecentMenu, AListThatCannotBeSavedIsAConsoleLineOnceTheEventServes) {
    std::string first = event_file("first.yaml");
    std::string other = event_file("other.yaml");
    std::string missing = (events_ / "gone.yaml").string();
    mv::write_recent_files(datadir() / "app.json", {first, other, missing});
    build();
    eval(std::string(MyApp::recent_path) + " invoke 0");
    ASSERT_EQ(mv::get_loaded_event_filename(), first);

    fs::remove(datadir() / "app.json");
    // The inner folder keeps app.json from being empty, so a plain remove cannot clear it away;
    // the check near the end finds it still there.
    fs::create_directories(datadir() / "app.json" / "kept");
    // The searches below start at this offset, so a message already in the pane cannot satisfy
    // them.
    std::size_t said = pane().size();
    // Opening the first entry changed no order, so entry 2 is still the missing file.
    eval(std::string(MyApp::recent_path) + " invoke 2");
    EXPECT_EQ(mv::get_loaded_event_filename(), first);
    EXPECT_EQ(label(), first);
    EXPECT_TRUE(eventually(
        [&] { return pane().find("!!!!ERROR lecture fichier: " + missing + " (", said) != std::string::npos; }));

    said = pane().size();
    // Entry 1 is still the other file, because the failed opening did not move the missing path to
    // the top.
    eval(std::string(MyApp::recent_path) + " invoke 1");
    EXPECT_EQ(mv::get_loaded_event_filename(), other);
    EXPECT_EQ(label(), other);
    // The menu follows the list in memory: the opened file is on top although the list could not
    // be saved.
    EXPECT_EQ(submenu(), other + "|" + first + "|" + missing);
    EXPECT_TRUE(eventually([&] {
        return pane().find("!!!!ERROR liste des fichiers récents non enregistrée: ", said) != std::string::npos;
    })) << pane().substr(said);
    EXPECT_TRUE(fs::is_directory(datadir() / "app.json" / "kept"));
    EXPECT_EQ(errors(), "");
    // The window goes on.
    EXPECT_EQ(eval("wm title ."), "orvanta mirvane");
}

}  // namespace
