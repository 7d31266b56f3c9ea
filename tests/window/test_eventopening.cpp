// Opening an event file in the control window while an event is served: a file that cannot
// serve (missing, not YAML, not an event, none of its pairing files there, its folder held by
// another server) changes nothing of what the phones and the arbiters get, through either
// way of opening, and the console says so; a good file then goes into service and on top of
// the list, its folder held by this server in place of the one served before.
#include <signal.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "portal/portalsite.h"
#include "portal/portalwrites_fixture.h"
#include "support/program.h"
#include "tasks/publisher.h"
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

    // The console pane's lines that begin with `start`, written after its first `from`
    // characters.
    std::vector<std::string> pane_lines(const std::string& start, std::size_t from) {
        const std::string text = pane();
        std::vector<std::string> found;
        for (std::size_t at = text.find(start, from); at != std::string::npos; at = text.find(start, at + 1))
            found.push_back(text.substr(at, text.find('\n', at) - at));
        return found;
    }

    std::string served_file_;
};

// Server programs of a private installation, each with a data folder of its own; those still
// running when the test ends are killed.
class ServerPrograms {
public:
    explicit ServerPrograms(const fs::path& root) : root_(root) {
        mvtest::private_installation(MIRVANE_EXE, root_ / "inst", mvtest::server_port());
    }
    ~ServerPrograms() {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            mvtest::wait_exit(pid, std::chrono::seconds(30));
        }
    }
    // Started in `folder` until it serves: its pid, -1 with the test failed when it never does.
    pid_t serve(const fs::path& folder, const std::string& name) {
        mvtest::ServerStart how = mvtest::server_start(root_ / "inst", folder, root_ / name, output(name));
        how.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        how.limit = std::chrono::seconds(180);
        const mvtest::RunningServer server = mvtest::start_server(how);
        if (server.pid > 0)
            running_.push_back(server.pid);
        else
            ADD_FAILURE() << name << " does not serve: " << server.why;
        return server.pid;
    }
    // Started in `folder` and waited for: its exit status.
    int run(const fs::path& folder, const std::string& name) {
        const pid_t pid = mvtest::spawn(root_ / "inst" / "mirvane", {}, folder,
                                        {{"XDG_DATA_HOME", (root_ / name).string()},
                                         {"APPDATA", (root_ / name).string()},
                                         {"ASAN_OPTIONS", "detect_leaks=0"}},
                                        output(name));
        return mvtest::wait_exit(pid, std::chrono::seconds(120));
    }
    // Stopped as the operator stops it: its exit status.
    int stop(pid_t pid) {
        running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        ::kill(pid, SIGTERM);
        return mvtest::wait_exit(pid, std::chrono::seconds(60));
    }
    // What it printed on its terminal.
    std::string terminal(const std::string& name) const {
        std::error_code ec;
        return fs::exists(output(name), ec) ? mvtest::read_file(output(name)) : std::string();
    }

private:
    fs::path output(const std::string& name) const { return root_ / (name + ".txt"); }

    fs::path root_;
    std::vector<pid_t> running_;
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

// The event of another folder, with its settings and its own pairing file: a server program
// serves it as it is.
fs::path other_event(const mvtest::TempDir& folder) {
    using namespace mv::pairingfixture;
    Tournament c = tournament("Open C", 5);
    c.add("CYAN", "Ana", 1500);
    c.add("OCRE", "Max", 1400);
    c.pair(1, 1, 2);
    c.write(folder / "open_c.zedu");
    folder.write("config.ini", "[general]\nodbc = SQLite3\n");
    return folder.write("event.yaml", "event:\n  name: Autre\ntournois:\n  - \"OpenC;open_c.zedu;333;X;0\"\n");
}

// One server per event folder, also after an opening in the window: this server holds the
// folder it serves, refuses an event whose folder another server holds (naming it), and
// gives up its old folder once the new one serves.
TEST_F(OpeningWhileServed, AnEventOfAnotherFolderServesOnlyFromAFolderThisServerHolds) {
    dir.write("config.ini", "[general]\nodbc = SQLite3\n");
    mv::claim_event_folder(dir.path());  // as the start does
    mvtest::TempDir elsewhere;
    const std::string other = other_event(elsewhere).string();
    mv::write_recent_files(datadir() / "app.json", {other});
    mvtest::TempDir programs_root;
    ServerPrograms programs(programs_root.path());
    const pid_t second = programs.serve(elsewhere.path(), "second");
    ASSERT_GT(second, 0);
    build();

    const Served before = served();
    std::size_t said = pane().size();
    eval(std::string(MyApp::recent_path) + " invoke 0");
    const std::string line = refusal_line(other, said);
    EXPECT_EQ(line, "!!!!ERROR lecture fichier: " + other +
                        " (un autre serveur sert déjà ce dossier d'événement: " + elsewhere.path().string() + " (pid " +
                        std::to_string(second) + ")): l'événement \"Test\" (" + served_file_ + ") reste en service");
    EXPECT_EQ(mv::get_loaded_event_filename(), served_file_);
    EXPECT_EQ(served(), before);
    EXPECT_EQ(label(), "");
    EXPECT_TRUE(mv::holds_event_folder(dir.path()));
    EXPECT_FALSE(mv::holds_event_folder(elsewhere.path()));
    ASSERT_EQ(programs.stop(second), 0) << programs.terminal("second");

    said = pane().size();
    eval(std::string(MyApp::recent_path) + " invoke 0");
    EXPECT_EQ(mv::get_loaded_event_filename(), other);
    EXPECT_EQ(label(), other);
    EXPECT_TRUE(mv::holds_event_folder(elsewhere.path()));
    EXPECT_FALSE(mv::holds_event_folder(dir.path()));
    // The phones' document stays the one of the folder of config.ini, and the console says so.
    EXPECT_TRUE(eventually([&] {
        return pane_lines("/getevent ", said) ==
               std::vector<std::string>{"/getevent sert toujours " + (dir / "1event.json").string() +
                                        " (dossier de config.ini), pas le 1event.json de " + elsewhere.path().string()};
    })) << pane().substr(said);

    // A server started on the new folder is refused, one started on the old folder serves.
    EXPECT_EQ(programs.run(elsewhere.path(), "third"), 1) << programs.terminal("third");
    EXPECT_NE(programs.terminal("third").find("un autre serveur sert déjà ce dossier d'événement: " +
                                              elsewhere.path().string() + " (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << programs.terminal("third");
    const pid_t on_old = programs.serve(dir.path(), "old");
    ASSERT_GT(on_old, 0);
    EXPECT_EQ(programs.stop(on_old), 0) << programs.terminal("old");
    EXPECT_EQ(errors(), "");
}

// A copy of the served event's file without its pairing files names the same published
// document: it is refused, and the next publication still gives the phones every tournament.
// Ouvrir... starts in the served event's folder.
TEST_F(OpeningWhileServed, ACopyOfTheEventFileWithoutItsPairingFilesIsRefused) {
    // Published where the phones read it: the folder of config.ini.
    load_event("  use_auth: 1\n  event_id: \"" + dir.path().filename().string() + "\"\n  event_local: \"" +
               dir.path().parent_path().string() + "\"\n");
    const fs::path phones = dir / "1event.json";
    mv::Event stop;
    mv::publish_orvanta_protected(stop);
    // The document without the time it was made.
    const auto document = [&] {
        Value doc = Value::parse(mvtest::read_file(phones));
        doc["params"].erase("stamp");
        return doc;
    };
    const Value before = document();
    ASSERT_EQ(before["Trn"].size(), 2u);
    const std::string copy = dir.write("copie/event.yaml", mvtest::read_file(dir / "event.yaml")).string();
    build();

    const std::size_t said = pane().size();
    show_dialog();
    EXPECT_EQ(eval("set ::tk::dialog::file::__tk_filedialog(selectPath)"), dir.path().string());
    choose_in_dialog(copy);
    const std::string line = refusal_line(copy, said);
    EXPECT_EQ(line, "!!!!ERROR lecture fichier: " + copy +
                        " (aucun de ses tournois n'a de fichier d'appariements lisible): l'événement \"Test\" (" +
                        served_file_ + ") reste en service");
    const std::string pane_text = pane();
    EXPECT_NE(pane_text.find(
                  "#####File not exist 1:OpenA;open_a.zedu;111;;1 =>" + (dir / "copie" / "open_a.zedu").string(), said),
              std::string::npos);
    EXPECT_EQ(mv::get_loaded_event_filename(), served_file_);
    EXPECT_EQ(label(), "");

    mv::publish_orvanta_protected(stop);
    EXPECT_EQ(document(), before);
    EXPECT_EQ(errors(), "");
}

}  // namespace
}  // namespace mvtest::writes
