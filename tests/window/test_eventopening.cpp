// Opening an event file in the control window while an event is served: a file that cannot
// serve (missing, not YAML, not an event) changes nothing of what the phones and the
// arbiters get, through either way of opening, and the console says so; a good file then
// goes into service and on top of the list.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "portal/portalwrites_fixture.h"
#include "window/recentfiles.h"
#include "windowfixture.h"

namespace mvtest::writes {
namespace {

using mv::MyApp;
using Paths = std::vector<std::string>;

class OpeningWhileServed : public WritesTest, protected mvtest::WindowRun {
protected:
    void SetUp() override {
        MV_NEED_SERVICE(has_display(), "DISPLAY is not set: no display for the window test");
        WritesTest::SetUp();
        // The login is switched on by the event file only: the settings say off.
        load_event("  use_auth: 1\n");
        served_file_ = (dir / "event.yaml").string();
        start_window_run();
        fs::create_directories(datadir());
    }
    void TearDown() override {
        end_window_run();
        WritesTest::TearDown();
    }

    // What the phones and the arbiters get: the boards of a round's feed, the check-in list
    // of an arbiter, and whether a check-in without login is sent to the login page.
    struct Served {
        std::string feed;
        std::string list;
        bool login_asked = false;
        bool operator==(const Served&) const = default;
    };
    friend void PrintTo(const Served& s, std::ostream* os) {
        *os << "feed " << s.feed << "; list " << s.list << "; login asked " << s.login_asked;
    }
    Served served() {
        Served s;
        const Value feed = json_of(call("/mod/ronde.tbl/OpenA/3"));
        for (const auto& row : feed["data"])
            s.feed += row["p1"]["name"].get<std::string>() + "-" + row["p2"]["name"].get<std::string>() + " ";
        const Value list = json_of(call("/get_olist/", {}, logged_in("arbitre")));
        for (const auto& row : list["data"])
            s.list += row["TrnID"].get<std::string>() + ":" + row["Nom"].get<std::string>() + " ";
        const Reply checkin =
            call("/jupdate/", {{"Nom", "DURAND"}, {"get_ref", "1"}, {"TrnID", "OpenA"}, {"Pointe", "true"}});
        s.login_asked = checkin.status == 302 && std::any_of(checkin.headers.begin(), checkin.headers.end(),
                                                             [](const auto& h) { return h.second == "/login"; });
        return s;
    }

    Paths stored() { return mv::read_recent_files(datadir() / "app.json"); }
    std::string submenu() { return eval(mvtest::menu_entries_script(MyApp::recent_path)); }
    std::string label() { return eval(std::string(MyApp::status_labelm_path) + " cget -text"); }

    // The console pane's line about `file` written after its first `from` characters, once
    // it is there.
    std::string refusal_line(const std::string& file, std::size_t from) {
        const std::string start = "!!!!ERROR lecture fichier: " + file + " (";
        std::string found;
        eventually([&] {
            const std::string text = pane();
            const std::size_t at = text.find(start, from);
            if (at == std::string::npos) return false;
            found = text.substr(at, text.find('\n', at) - at);
            return true;
        });
        return found;
    }

    std::string served_file_;
};

TEST_F(OpeningWhileServed, AFileThatCannotServeLeavesTheEventInServiceAndAGoodOneTakesOver) {
    const std::string missing = (dir / "gone" / "event.yaml").string();
    const std::string not_yaml = dir.write("notes.yaml", "tournois: [OpenA;open_a.zedu\n  - {\n").string();
    const std::string not_event = dir.write("compose.yaml", "services:\n  web:\n    image: nginx\n").string();
    const std::string good = dir.write("good.yaml",
                                       "event:\n  name: Bon\n  use_auth: 1\n"
                                       "tournois:\n  - \"OpenB;open_b.zedu;222;pw;1\"\n")
                                 .string();
    const Paths listed = {missing, not_yaml, not_event, good};
    mv::write_recent_files(datadir() / "app.json", listed);
    std::string menu;
    for (const auto& p : listed) menu += (menu.empty() ? "" : "|") + p;

    const Served before = served();
    ASSERT_EQ(before.feed, "DURAND Luc-MARTIN Élise PETIT Anne-ROUX Paul BLANC Marc-NOIR Lise VERT Yann-GRIS Zoé ");
    ASSERT_EQ(before.list,
              "OpenA:BLANC OpenA:DURAND OpenA:GRIS OpenA:MARTIN OpenA:NOIR OpenA:PETIT OpenA:ROUX OpenA:VERT "
              "OpenB:ALBERT OpenB:BRUN ");
    ASSERT_TRUE(before.login_asked);
    build();

    struct Case {
        const char* name;
        bool through_dialog;  // else through Récents
        std::string file;
    };
    const Case cases[] = {
        {"missing, Récents", false, missing},        {"missing, Ouvrir", true, missing},
        {"not YAML, Récents", false, not_yaml},      {"not YAML, Ouvrir", true, not_yaml},
        {"not an event, Récents", false, not_event}, {"not an event, Ouvrir", true, not_event},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t said_before = pane().size();
        if (c.through_dialog) {
            show_dialog();
            choose_in_dialog(c.file);
        } else {
            const auto at = std::find(listed.begin(), listed.end(), c.file) - listed.begin();
            eval(std::string(MyApp::recent_path) + " invoke " + std::to_string(at));
        }
        const std::string line = refusal_line(c.file, said_before);
        EXPECT_TRUE(line.ends_with("): l'événement \"Test\" (" + served_file_ + ") reste en service")) << line;
        EXPECT_EQ(served(), before);
        EXPECT_EQ(mv::get_loaded_event_filename(), served_file_);
        EXPECT_EQ(stored(), listed);
        EXPECT_EQ(submenu(), menu);
        EXPECT_EQ(label(), "");
    }

    // The login kept every check-in of the checks out.
    EXPECT_EQ(column(open_a(), 1, "Pointe"), 0);

    eval(std::string(MyApp::recent_path) + " invoke 3");
    EXPECT_EQ(mv::get_loaded_event_filename(), good);
    EXPECT_EQ(stored(), (Paths{good, missing, not_yaml, not_event}));
    EXPECT_EQ(label(), good);
    const Served after = served();
    EXPECT_EQ(after.list, "OpenB:ALBERT OpenB:BRUN ");
    EXPECT_TRUE(after.login_asked);
    EXPECT_EQ(errors(), "");
}

}  // namespace
}  // namespace mvtest::writes
