// The running server backs up and publishes a generated event to our fake sites on loopback,
// and a publication cut by a kill is made again by the next run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "support/text.h"
#include "tasks/fakesites.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mvtest::eventually;
using mvtest::private_installation;
using mvtest::server_port;
using mvtest::spawn;
using mvtest::wait_exit;

namespace {

using mvtest::replace_all;

std::vector<std::string> uploaded_files(const std::vector<mvtest::FakeRequest>& requests) {
    std::vector<std::string> names;
    for (const auto& req : requests)
        for (const auto& f : req.files) names.push_back(f.filename);
    return names;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// The demo event of `dir` / "event" (generated for `port`), its tournaments publishable to
// `fed` every two seconds, `event_keys` added to its "event" section, the maker's service
// at `maker`. Fails the test when the demo cannot be made.
void make_publishing_event(const mvtest::TempDir& dir, int port, const mvtest::FakeFedSite& fed,
                           const std::string& maker, const std::string& event_keys = "") {
    const fs::path event = dir / "event";
    pid_t gen = spawn(DEMOEVENT_EXE, {"--dir", event.string()}, dir.path(), {},
                      dir / "demoevent.txt");
    ASSERT_EQ(wait_exit(gen, 120s), 0) << mvtest::read_file(dir / "demoevent.txt");
    std::string yaml = mvtest::read_file(event / "event.yaml");
    yaml = replace_all(yaml, ";X;0", ";s3cret;1");
    yaml = replace_all(yaml, "auto_save: 0", "auto_save: 2" + event_keys);
    yaml = replace_all(yaml, "auto_publish: 0", "auto_publish: 2");
    dir.write("event/event.yaml", yaml);
    std::ofstream(event / "config.ini", std::ios::app)
        << "\n[sites]\nffe_site = " << fed.base() << "\norvanta_site = " << maker << "\n";
}

std::vector<fs::path> backup_folders(const fs::path& auto_save) {
    std::vector<fs::path> found;
    if (!fs::is_directory(auto_save)) return found;
    for (const auto& e : fs::directory_iterator(auto_save))
        if (e.is_directory() && e.path().filename().string().starts_with("bak-")) found.push_back(e.path());
    return found;
}

TEST(RunningServer, BacksUpAndPublishesTheDemoEventToTheFakeSites) {
    mvtest::TempDir dir;

    // A private installation (the port is read from its app.ini alone).
    const int port = server_port();
    const fs::path event = dir / "event";
    const mvtest::ServerStart how = mvtest::installed_server_start(MIRVANE_EXE, dir.path(), event, port);

    // Publishable: passwords the federation site accepts, the maker's identifier, short periods.
    mvtest::FakeFedSite fed;
    mvtest::FakeOrvanta orvanta;
    make_publishing_event(dir, port, fed, orvanta.base(), "\n  event_id: 4242\n  event_pass: evpass");
    if (HasFatalFailure()) return;

    const fs::path log = how.log;
    const mvtest::RunningServer run = mvtest::start_server(how);
    ASSERT_GT(run.pid, 0) << run.why;
    const pid_t server = run.pid;

    const std::vector<std::string> pairing_files = {"open.zedu", "accession.zedu", "ferme.zedu"};
    bool published = eventually([&] { return uploaded_files(fed.requests()).size() >= pairing_files.size(); }, 90s);
    // A whole backup: a stop cuts one short after its copy in progress.
    bool backed_up = eventually(
        [&] { return fs::exists(log) && mvtest::read_file(log).find("backup OK") != std::string::npos; }, 60s);
    ::kill(server, SIGTERM);
    const int status = wait_exit(server, 30s);
    const std::string console = fs::exists(log) ? mvtest::read_file(log) : "";

    EXPECT_TRUE(published) << console;
    EXPECT_TRUE(backed_up) << console;
    EXPECT_EQ(status, 0) << console;

    // Each pairing file went to the federation site, a copy holding what the file holds.
    auto sent = uploaded_files(fed.requests());
    for (const auto& name : pairing_files)
        EXPECT_NE(std::find(sent.begin(), sent.end(), name), sent.end()) << name << "\n" << console;
    for (const auto& req : fed.requests())
        for (const auto& f : req.files) {
            const fs::path copy = dir.write("sent/" + f.filename, f.content);
            EXPECT_EQ(mvtest::pairing_rows(copy), mvtest::pairing_rows(event / f.filename)) << f.filename;
        }

    // The event export went to the maker's service in its upload field.
    auto to_maker = orvanta.requests();
    bool export_sent = std::any_of(to_maker.begin(), to_maker.end(), [](const mvtest::FakeRequest& r) {
        return std::any_of(r.files.begin(), r.files.end(), [](const auto& f) {
            return f.field == "fileToUpload" && f.content.find("\"format\": \"1.1\"") != std::string::npos;
        });
    });
    EXPECT_TRUE(export_sent) << console;

    // Every copy in the backup folders holds what the file holds, and a whole backup holds
    // every pairing file (the stop may have cut the last one short between two copies).
    auto folders = backup_folders(event / "auto_save");
    ASSERT_FALSE(folders.empty());
    bool whole = false;
    for (const auto& folder : folders) {
        bool all = true;
        for (const auto& name : pairing_files) {
            if (!fs::exists(folder / name)) {
                all = false;
                continue;
            }
            EXPECT_EQ(mvtest::pairing_rows(folder / name), mvtest::pairing_rows(event / name)) << folder / name;
        }
        whole = whole || all;
    }
    EXPECT_TRUE(whole) << console;
    EXPECT_NE(console.find("backup OK"), std::string::npos) << console;
    EXPECT_TRUE(fs::exists(event / "auto_save" / "publish.txt"));
}

// A publication records what it sent once it has ended: killed while the federation site
// holds an upload, it leaves the record as it was, and a publication of the next run sends
// the file changed before the kill.
TEST(RunningServer, AFileChangedBeforeAKillDuringItsUploadIsSentByTheNextRun) {
    mvtest::TempDir dir;
    const int port = server_port();
    const mvtest::ServerStart how = mvtest::installed_server_start(MIRVANE_EXE, dir.path(), dir / "event", port);
    mvtest::FakeFedSite fed;
    make_publishing_event(dir, port, fed, mvtest::refused_base());
    if (HasFatalFailure()) return;
    const fs::path event = dir / "event";
    const auto console = [&] { return mvtest::console_log(how); };

    mvtest::RunningServer run = mvtest::start_server(how);
    ASSERT_GT(run.pid, 0) << run.why;
    // The first publication sends every file and ends.
    ASSERT_TRUE(eventually(
        [&] { return uploaded_files(fed.requests()).size() >= 3 && count_of(console(), "publish FFE END") >= 1; },
        120s))
        << console();

    // Another program changes a file just after a publication has ended; the next one sends
    // it, and the site holds that upload.
    fed.hold_uploads(true);
    fed.take_requests();
    const std::size_t ends = count_of(console(), "publish FFE END");
    ASSERT_TRUE(eventually([&] { return count_of(console(), "publish FFE END") > ends; }, 120s)) << console();
    mvtest::OpenConnection(event / "accession.zedu")
        .exec("update joueur set Pointe = 1 - coalesce(Pointe, 0) where Ref = 1");
    const auto held = [&] {
        for (const auto& req : fed.requests())
            for (const auto& f : req.files)
                if (f.filename == "accession.zedu" && req.status == 0) return true;
        return false;
    };
    const bool holding = eventually(held, 120s);
    ::kill(run.pid, SIGKILL);
    wait_exit(run.pid, 30s);
    fed.hold_uploads(false);
    ASSERT_TRUE(holding) << console();

    // Two whole publications of the next run: the change has gone in one of them.
    fed.take_requests();
    run = mvtest::start_server(how);
    ASSERT_GT(run.pid, 0) << run.why;
    const bool published = eventually([&] { return count_of(console(), "publish FFE END") >= 2; }, 120s);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(wait_exit(run.pid, 30s), 0) << console();
    ASSERT_TRUE(published) << console();
    std::vector<std::string> sent;
    for (const auto& req : fed.requests())
        for (const auto& f : req.files)
            if (f.filename == "accession.zedu" && req.status == 200) sent.push_back(f.content);
    ASSERT_FALSE(sent.empty()) << "accession.zedu was not sent again\n" << console();
    const fs::path copy = dir.write("sent/accession.zedu", sent.back());
    EXPECT_EQ(mvtest::pairing_rows(copy), mvtest::pairing_rows(event / "accession.zedu"));
}

}  // namespace
