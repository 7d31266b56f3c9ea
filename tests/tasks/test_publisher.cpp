// The publishing worker against the fake sites on 127.0.0.1: the maker's part, the
// federation part with its marker file, the tick loop driven by an injected tick, and the
// console upload program run from the build tree.
#include "tasks/publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/settings.h"
#include "support/shape.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "tasks/fakesites.h"
#include "tasks/fedsite.h"
#include "tasks/webscrape.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;
using mvtest::ConsoleCapture;
using mvtest::FakeFedSite;
using mvtest::FakeOrvanta;
using mvtest::FakeRequest;
using mvtest::FedScript;
using mvtest::OrvantaScript;
using namespace mv;

namespace {

// The shape of one marker entry, 28 characters with its leading newline. Since each entry opens
// with a newline, counting newlines counts entries.
const std::string_view ONE_ENTRY = "\nPublish : ##-##-##T##-##-##";

// Writes a small pairing file with two players and one decided game, enough for the export to hold
// a tournament and for the rows of two copies to be compared.
void write_pairing(const fs::path& file, const std::string& name) {
    pf::Tournament t = pf::tournament(name, 3, "12345");
    t.add("DUPONT", "Jean", 1850);
    // The two escaped bytes are É in UTF-8. The second escape ends at the l, which is not a
    // hexadecimal digit.
    t.add("MARTIN", "\xC3\x89lise", 1720);
    t.pair(1, 1, 2, pf::Result::WhiteWins);
    fs::create_directories(file.parent_path());
    t.write(file);
}

void set_mtime(const fs::path& file, struct timespec t) {
    // The first element is the access time, left as it is; only the modification time changes.
    const struct timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

struct timespec mtime_spec(const fs::path& file) {
    struct stat st {};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. On failure the caller gets a zero time.
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mtim;
}

struct timespec seconds_ago(long long s) {
    return {std::time(nullptr) - s, 0};
}

// Compares the nanoseconds too, so that a time copied from another file is told apart from one
// that merely falls in the same second.
bool same_time(struct timespec a, struct timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Lists the login names posted to the federation's page in order, with "-" for a post without that
// field. An attempt that the site cut off is listed too, so this shows what was tried and not what
// succeeded.
std::vector<std::string> logins(const std::vector<FakeRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs)
        if (r.method == "POST" && r.path == "/Default.aspx") out.push_back(r.field(FLD_LOGIN).value_or("-"));
    return out;
}

// Uploaded files in order: file name -> bytes.
std::vector<std::pair<std::string, std::string>> uploads(const std::vector<FakeRequest>& reqs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : reqs)
        for (const auto& f : r.files) out.emplace_back(f.filename, f.content);
    return out;
}

// Counts the requests that switch a tournament's display. A request without the field compares
// unequal and adds 0.
int display_postbacks(const std::vector<FakeRequest>& reqs) {
    int n = 0;
    // The comparison yields a bool, which adds 1 for a match and 0 otherwise.
    for (const auto& r : reqs) n += r.field("__EVENTTARGET") == std::string(VISIBILITY_EVENT);
    return n;
}

// Gives each test its own event folder, configuration and cleared worker flags, with helpers to
// build pairing files, event.yaml and a marker of a chosen age.
class PublishTest : public ::testing::Test {
protected:
    mvtest::TempDir dir;

    void SetUp() override {
        set_config_sys_section(dir / "config.ini");
        setcfg("general", "odbc", "SQLite3");
        // These flags are shared by the whole process, so a request or a pause left by another
        // test is dropped before this one starts.
        my_threads().force_pusblish = false;
        my_threads().global_pause = false;
    }
    void TearDown() override {
        my_threads().force_pusblish = false;
        my_threads().global_pause = false;
    }

    // A pairing file of the event folder, made once.
    fs::path pairing(const std::string& name) {
        fs::path file = dir / name;
        // An existing file is returned untouched, with its time and content. A test that wants a
        // fresh one has to remove it first.
        if (!fs::exists(file)) write_pairing(file, name);
        return file;
    }

    // Writes event.yaml with these "event" keys and tournament lines, and loads it afresh.
    void load_event(const std::string& event_keys, const std::vector<std::string>& lines) {
        // event_keys is pasted in as it is, so each key needs its two spaces of indent and a
        // closing newline. The tournament lines go between double quotes without escaping.
        std::string yaml = "event:\n  name: Test\n" + event_keys + "tournois:\n";
        for (const auto& l : lines) yaml += "  - \"" + l + "\"\n";
        load_event_info(dir.write("event.yaml", yaml).string(), true);
    }

    fs::path marker() const { return dir / "auto_save" / "publish.txt"; }

    // The marker as an earlier publication left it.
    void old_marker(long long age) {
        // The entry's date lies in the past, so it cannot be confused with one written during the
        // test. The age that counts is the file's modification time, set next.
        dir.write("auto_save/publish.txt", "\nPublish : 01-01-20T10-00-00");
        set_mtime(marker(), seconds_ago(age));
    }
};

// Without an orvanta fake its address becomes one that refuses connections, so a test of the
// federation part cannot reach a site left over from an earlier test.
void use_sites(const FakeFedSite& fed, const FakeOrvanta* orv = nullptr) {
    mvtest::set_site_setting("ffe_site", fed.base());
    mvtest::set_site_setting("orvanta_site", orv ? orv->base() : mvtest::refused_base());
}

// ---- a whole publication ----

TEST_F(PublishTest, ForcedPublicationSendsTheExportThenEveryPairingFile) {
    pairing("open_a.zedu");
    pairing("open_b.zedu");
    // The event_id fra.2024.open maps to local/fra/2024/open. Only the parents are made here; the
    // last folder is left for the publication to create.
    fs::create_directories(dir / "local" / "fra" / "2024");
    load_event("  event_id: fra.2024.open\n  event_pass: evpass\n  event_local: " + (dir / "local").string() + "\n",
               {"A;open_a.zedu;111;s3cret;1", "B;open_b.zedu;222;s3cret;0"});
    FakeFedSite fed;  // tournament hidden at first
    FakeOrvanta orv;
    use_sites(fed, &orv);

    Event stop;
    ConsoleCapture console;
    publish_tournoi(stop, true);

    // The maker's part: login, then the export as 1event.json; its copy in the local folder.
    const std::string exported = mvtest::read_file(dir / "out" / "i_event.json");
    // Rules out an empty text first, since the comparisons that follow would also hold between
    // empty files.
    ASSERT_FALSE(exported.empty());
    EXPECT_EQ(mvtest::read_file(dir / "out" / "1event.json"), exported);
    EXPECT_EQ(mvtest::read_file(dir / "local" / "fra" / "2024" / "open" / "1event.json"), exported);
    auto orv_reqs = orv.requests();
    ASSERT_EQ(orv_reqs.size(), 3u);
    EXPECT_EQ(orv_reqs[1].field("event_id"), "fra.2024.open");
    EXPECT_EQ(orv_reqs[1].field("password"), "evpass");
    // Exactly one file goes to the maker, and its bytes are those of the export.
    EXPECT_EQ(uploads(orv_reqs), (std::vector<std::pair<std::string, std::string>>{{"1event.json", exported}}));
    EXPECT_TRUE(console.has_line("Connexion OK"));
    EXPECT_TRUE(console.has_line("Fichier recu"));
    EXPECT_TRUE(console.has_line("local_publish"));

    // The federation part: each file under its own name, a copy holding its rows; A shown,
    // then B hidden.
    auto reqs = fed.requests();
    EXPECT_EQ(logins(reqs), (std::vector<std::string>{"111", "222"}));
    const auto files = uploads(reqs);
    ASSERT_EQ(files.size(), 2u);
    // The sent copy is compared by its rows and not by its bytes, as a copy made through the
    // database need not be identical to the file.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = i == 0 ? "open_a.zedu" : "open_b.zedu";
        EXPECT_EQ(files[i].first, name);
        // Written back to disk because the rows are read from a file.
        const fs::path copy = dir.write("sent/" + name, files[i].second);
        EXPECT_EQ(mvtest::pairing_rows(copy), mvtest::pairing_rows(dir / name)) << name;
    }
    // The tournament starts hidden. A ends in 1, so one switch shows it; B ends in 0, so a second
    // hides it again.
    EXPECT_EQ(display_postbacks(reqs), 2);
    EXPECT_FALSE(fed.shown());
    // The marker did not exist before, so it must hold one entry and nothing else.
    EXPECT_TRUE(mvtest::has_shape(mvtest::read_file(marker()), ONE_ENTRY));

    // Console order; the uploads were made from copies that are gone afterwards.
    auto lines = console.lines();
    EXPECT_TRUE(lines.front().starts_with("start publish orvanta: ")) << lines.front();
    EXPECT_TRUE(lines.front().ends_with(" " + dir.path().string())) << lines.front();
    EXPECT_EQ(lines.back(), "publish FFE END");
    std::vector<fs::path> sent;
    // The prefix "envoi ffe: " is 11 characters long; what follows it is the path of the copy that
    // was sent.
    for (const auto& l : lines)
        if (l.starts_with("envoi ffe: ")) sent.emplace_back(l.substr(11));
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& copy : sent) {
        // The copy lies in a folder other than the event's, and that folder is gone once the
        // publication is over.
        EXPECT_NE(copy.parent_path(), dir.path());
        EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
    }
    // The lock can be taken, so the publication has released it. It is given back at once, or the
    // next publication would find it held.
    EXPECT_TRUE(publish_lock().try_lock());
    publish_lock().unlock();
}

// A capital X alone, an empty text, and texts such as "-abc", "_abc" and "?" keep a tournament
// from being sent. The accepted ones mark the border: "x" and "X1" are not the exact X, and "a-b"
// has its dash inside.
TEST_F(PublishTest, TournamentsWithoutAUsablePasswordAreNotSent) {
    struct Case {
        const char* pwd;
        bool sent;
    };
    const std::vector<Case> cases = {{"X", false}, {"", false}, {"-abc", false}, {"_abc", false},
                                     {"?", false}, {"x", true}, {"X1", true},    {"a-b", true}};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string id = std::to_string(i);
        pairing("t" + id + ".zedu");
        // Each tournament gets its own login, h0 to h7, so that the requests can be traced back to
        // the password in its row.
        lines.push_back("T" + id + ";t" + id + ".zedu;h" + id + ";" + cases[i].pwd + ";1");
    }
    load_event("", lines);
    FakeFedSite fed;
    use_sites(fed);

    Event stop;
    ConsoleCapture console;
    publish_tournoi(stop, true);

    auto reqs = fed.requests();
    std::vector<std::string> logged = logins(reqs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string("password '") + cases[i].pwd + "'");
        std::string id = std::to_string(i);
        bool logged_in = std::find(logged.begin(), logged.end(), "h" + id) != logged.end();
        EXPECT_EQ(logged_in, cases[i].sent);
        // The line must appear for the refused ones and be absent for the others; the two spaces
        // before the path belong to the message.
        EXPECT_EQ(console.has_line("no pwd for  " + (dir / ("t" + id + ".zedu")).string()), !cases[i].sent);
        if (cases[i].sent) {
            // Login and password must be found in the same request; finding them in two different
            // ones would not show that they were paired.
            bool with_pwd = false;
            for (const auto& r : reqs)
                with_pwd |= r.field(FLD_LOGIN) == "h" + id && r.field(FLD_PASSWD) == cases[i].pwd;
            EXPECT_TRUE(with_pwd);
        }
    }
    EXPECT_TRUE(console.has_line("event_id manquant"));
}

// ---- failures of one upload ----

struct FailCase {
    const char* name;
    std::function<void(FedScript&)> script;
    const char* step;
    bool unreachable = false;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// PublishTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PublishFailureTest : public PublishTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(PublishFailureTest, NamesTheStepAndPutsTheMarkerBack) {
    const FailCase& c = GetParam();
    fs::path file = pairing("open.zedu");
    // Dated 500 seconds ago against a marker of 1000, so the file counts as changed and a timed
    // publication tries it.
    set_mtime(file, seconds_ago(500));
    old_marker(1000);
    load_event("", {"A;open.zedu;111;s3cret;1"});
    FedScript script;
    c.script(script);
    FakeFedSite fed(script);
    use_sites(fed);
    // Comes after use_sites, which has just set the address to the running fake.
    if (c.unreachable) mvtest::set_site_setting("ffe_site", mvtest::refused_base());

    Event stop;
    ConsoleCapture console;
    publish_tournoi(stop, false);

    auto lines = console.lines();
    auto error =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("erreur pendant "); });
    // Stops before the iterator is used if no error line was printed.
    ASSERT_NE(error, lines.end());
    EXPECT_TRUE(error->starts_with("erreur pendant " + std::string(c.step) + " ")) << *error;
    // Longer than the prefix, the step and one space, so some reason must follow the step's name.
    EXPECT_GT(error->size(), std::string("erreur pendant ").size() + std::string(c.step).size() + 1);
    EXPECT_EQ(lines.back(), "publish FFE END");
    // The entry was written, but the time goes back to the failed file's.
    const std::string entries = mvtest::read_file(marker());
    // The old entry and the new one make two newlines.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 2) << entries;
    // Dating the marker back to the failed file is what makes the next timed publication pick that
    // file up again; left at the current time, it would make the file look already sent.
    EXPECT_TRUE(same_time(mtime_spec(marker()), mtime_spec(file)));
}

// The named step is where the failure shows, not always where it begins. A wrong password is
// reported by the upload step, because the login exchange itself went through. SiteUnreachable
// leaves the script alone and relies on the refused address.
INSTANTIATE_TEST_SUITE_P(
    Steps, PublishFailureTest,
    ::testing::Values(
        FailCase{"SiteUnreachable", [](FedScript&) {}, "authentification", true},
        FailCase{"RootCutOff", [](FedScript& s) { s.root_drop = true; }, "authentification"},
        FailCase{"RootWithoutValidation", [](FedScript& s) { s.root_without_validation = true; }, "authentification"},
        FailCase{"LoginCutOff", [](FedScript& s) { s.login_drop = true; }, "authentification"},
        FailCase{"WrongPassword", [](FedScript& s) { s.pwd = "other"; }, "chargement de la boule zedu"},
        FailCase{"UploadCutOff", [](FedScript& s) { s.upload_drop = true; }, "chargement de la boule zedu"},
        FailCase{"UploadWithoutSwitch", [](FedScript& s) { s.upload_without_switch = true; },
                 "chargement de la boule zedu"},
        FailCase{"DisplayCutOff", [](FedScript& s) { s.display_drop = true; }, "activation affichage"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- timed publications and the marker ----

TEST_F(PublishTest, TimedPublicationSendsOnlyFilesChangedSinceTheMarkerAndForcedSendsAll) {
    fs::path changed = pairing("changed.zedu");
    fs::path same = pairing("same.zedu");
    // The marker sits between the two files: 500 seconds is newer than 1000 and 2000 is older, so
    // only the first is due.
    set_mtime(changed, seconds_ago(500));
    set_mtime(same, seconds_ago(2000));
    old_marker(1000);
    load_event("", {"C;changed.zedu;111;s3cret;0", "S;same.zedu;222;s3cret;0"});

    {
        FakeFedSite fed;
        use_sites(fed);
        Event stop;
        ConsoleCapture console;
        // Taken before the call, so a marker dated at or after it must have been written by this
        // publication.
        const std::time_t before = std::time(nullptr);
        publish_tournoi(stop, false);
        EXPECT_EQ(logins(fed.requests()), (std::vector<std::string>{"111"}));
        EXPECT_FALSE(console.has_line_starting("envoi ffe: " + same.string()));
        // The entry is appended (the last one is recent) and the time is this publication's.
        std::string content = mvtest::read_file(marker());
        EXPECT_TRUE(content.starts_with("\nPublish : 01-01-20T10-00-00\nPublish : ")) << content;
        EXPECT_GE(mtime_spec(marker()).tv_sec, before);
    }
    {
        // A new fake starts with no requests. The marker is now newer than both files, so the
        // timed call sends none and the forced one sends both.
        FakeFedSite fed;
        use_sites(fed);
        Event stop;
        ConsoleCapture console;
        publish_tournoi(stop, false);
        EXPECT_TRUE(logins(fed.requests()).empty());
        publish_tournoi(stop, true);
        EXPECT_EQ(logins(fed.requests()), (std::vector<std::string>{"111", "222"}));
    }
}

// A file in WAL mode changes its log alone at each commit: a result committed there since
// the last publication sends the file, though the file's own time is older.
TEST_F(PublishTest, TimedPublicationSendsAFileWhoseLogChanged) {
    fs::path wal = pairing("wal.zedu");
    fs::path same = pairing("same.zedu");
    // Stays open to the end of the test. When the last connection closes, SQLite moves the log
    // into the file and deletes it, and nothing would be left to find there.
    mvtest::OpenConnection other(wal);
    other.exec("PRAGMA journal_mode = WAL");
    // Set after the switch to WAL, which itself writes to the file, and before the update, which
    // must touch the log alone.
    set_mtime(wal, seconds_ago(2000));
    set_mtime(same, seconds_ago(2000));
    old_marker(1000);
    other.exec("update joueur set Rd01Res = 4 where Ref = 1");
    // Confirms the premise: the file itself still looks older than the marker, so only its log can
    // make it due.
    ASSERT_LT(mtime_spec(wal).tv_sec, std::time(nullptr) - 1000);
    load_event("", {"W;wal.zedu;111;s3cret;0", "S;same.zedu;222;s3cret;0"});

    FakeFedSite fed;
    use_sites(fed);
    Event stop;
    ConsoleCapture console;
    publish_tournoi(stop, false);
    const auto files = uploads(fed.requests());
    ASSERT_EQ(files.size(), 1u) << console.text();
    EXPECT_EQ(files.front().first, "wal.zedu");
    const fs::path copy = dir.write("sent/wal.zedu", files.front().second);
    // The value was in the log and not yet in the main file, so finding it shows that the copy was
    // taken through the database.
    EXPECT_EQ(mvtest::sqlite_texts(copy, "select Rd01Res from joueur where Ref = 1"), std::vector<std::string>{"4"});
}

TEST_F(PublishTest, AFailedUploadIsRetriedByTheNextTimedPublication) {
    fs::path failing = pairing("failing.zedu");
    fs::path ok = pairing("ok.zedu");
    // The failing file is the older of the two, 500 seconds against 300, so a marker dated back to
    // it leaves both of them due.
    set_mtime(failing, seconds_ago(500));
    set_mtime(ok, seconds_ago(300));
    old_marker(1000);
    load_event("", {"F;failing.zedu;111;s3cret;0", "K;ok.zedu;222;s3cret;0"});
    Event stop;
    ConsoleCapture console;
    {
        FedScript script;
        // Only the login 111 is cut off; the second tournament must still be tried and uploaded.
        script.drop_login_for = "111";
        FakeFedSite fed(script);
        use_sites(fed);
        publish_tournoi(stop, false);
        EXPECT_EQ(logins(fed.requests()), (std::vector<std::string>{"111", "222"}));
        EXPECT_EQ(uploads(fed.requests()).size(), 1u);
        EXPECT_TRUE(console.has_line_starting("erreur pendant authentification "));
        EXPECT_TRUE(same_time(mtime_spec(marker()), mtime_spec(failing)));
    }
    {
        FakeFedSite fed;
        use_sites(fed);
        publish_tournoi(stop, false);
        auto sent = uploads(fed.requests());
        ASSERT_FALSE(sent.empty());
        // The marker now has exactly this file's time, so a file as old as the marker has to count
        // as changed; a strictly newer test would drop it.
        EXPECT_EQ(sent.front().first, "failing.zedu");
        publish_tournoi(stop, false);  // everything went through: nothing left to send
        // The count runs over both calls to this fake: the first sends the failed file and the
        // newer one, and the second adds nothing.
        EXPECT_EQ(uploads(fed.requests()).size(), 2u);
    }
}

// A marker that cannot be written (here a folder stands at its place) is told with its reason,
// and the files changed since its last entry still go to the site.
TEST_F(PublishTest, AMarkerThatCannotBeWrittenHoldsUpNoUpload) {
    fs::path changed = pairing("changed.zedu");
    fs::path unchanged = pairing("unchanged.zedu");
    set_mtime(unchanged, seconds_ago(5000));
    fs::create_directories(marker());
    // The folder's own time takes the part of the last entry's: 1000 seconds lies between the file
    // just made and the one dated 5000 seconds ago.
    set_mtime(marker(), seconds_ago(1000));
    load_event("", {"C;changed.zedu;111;s3cret;0", "U;unchanged.zedu;222;s3cret;0"});
    FakeFedSite fed;
    use_sites(fed);
    Event stop;
    ConsoleCapture console;
    publish_tournoi(stop, false);
    EXPECT_TRUE(console.has_line_starting("erreur publish: ")) << console.text();
    // The message has to name the path, so that the operator can find what stands in the way.
    EXPECT_NE(console.text().find(marker().string()), std::string::npos) << console.text();
    const auto sent = uploads(fed.requests());
    ASSERT_EQ(sent.size(), 1u) << console.text();
    EXPECT_EQ(sent.front().first, "changed.zedu");
    EXPECT_TRUE(console.has_line("publish FFE END"));
}

// An entry is added while the marker is recent and replaces the content once it is old. The cases
// place the limit between nine and eleven hours without fixing it further.
TEST_F(PublishTest, MarkerFileIsAppendedWhileRecentAndRewrittenWhenOld) {
    struct Case {
        const char* name;
        std::optional<long long> age;  // none: no marker yet
        bool appended;
    };
    load_event("", {});
    fs::create_directories(dir / "auto_save");
    for (const Case& c : {Case{"missing", std::nullopt, false}, Case{"recent", 100, true},
                          Case{"nine hours", 9 * 3600, true}, Case{"eleven hours", 11 * 3600, false}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from no marker, so the content found afterwards comes from this case
        // alone.
        fs::remove(marker());
        if (c.age) old_marker(*c.age);
        const double before = file_mtime(marker());
        // The call returns the time the marker had before it was touched, which is what the files
        // are compared with. A missing marker gives 0.
        EXPECT_EQ(flag_time_file(), before);
        EXPECT_EQ(before == 0, !c.age);
        std::string content = mvtest::read_file(marker());
        if (c.appended) {
            // Fatal on purpose: it also ensures that the text has the 28 characters that the next
            // line skips.
            ASSERT_TRUE(content.starts_with("\nPublish : 01-01-20T10-00-00")) << content;
            EXPECT_TRUE(mvtest::has_shape(content.substr(28), ONE_ENTRY)) << content;
        } else {
            // The whole content is one entry, so the old one, if there was one, is gone.
            EXPECT_TRUE(mvtest::has_shape(content, ONE_ENTRY)) << content;
        }
    }
}

// ---- the maker's part ----

TEST_F(PublishTest, WithoutEventIdOnlyTheExportIsMadeAndTheFederationPartRuns) {
    pairing("open.zedu");
    load_event("  event_pass: evpass\n", {"A;open.zedu;111;s3cret;1"});
    FakeFedSite fed;
    FakeOrvanta orv;
    use_sites(fed, &orv);
    Event stop;
    ConsoleCapture console;
    publish_tournoi(stop, false);
    EXPECT_TRUE(fs::exists(dir / "out" / "i_event.json"));
    EXPECT_TRUE(fs::exists(dir / "out" / "i_event_indent.json"));
    EXPECT_FALSE(fs::exists(dir / "out" / "1event.json"));
    EXPECT_TRUE(console.has_line("event_id manquant"));
    EXPECT_TRUE(orv.requests().empty());
    // There is no marker yet, so even a timed publication finds the file due.
    EXPECT_EQ(uploads(fed.requests()).size(), 1u);
}

TEST_F(PublishTest, WithoutEventPassTheFileIsMadeAndCopiedButNotSent) {
    pairing("open.zedu");
    // The event_id cup.2025 maps to local/cup/2025. The password X keeps the tournament away from
    // the federation's site.
    fs::create_directories(dir / "local" / "cup");
    load_event("  event_id: cup.2025\n  event_local: " + (dir / "local").string() + "\n", {"A;open.zedu;111;X;1"});
    FakeFedSite fed;
    FakeOrvanta orv;
    use_sites(fed, &orv);
    Event stop;
    ConsoleCapture console;
    publish_tournoi(stop, false);
    EXPECT_TRUE(console.has_line("event_pass manquant"));
    EXPECT_TRUE(orv.requests().empty());
    EXPECT_EQ(mvtest::read_file(dir / "local" / "cup" / "2025" / "1event.json"),
              mvtest::read_file(dir / "out" / "i_event.json"));
}

// A publication whose export differs from the published document by its stamp alone leaves
// that document and its local copy as they are (the same files: what the phones and the web
// server hold of them stays good), and the maker still gets it; a changed pairing file makes
// a new document.
TEST_F(PublishTest, ADocumentThatDidNotChangeIsLeftAsItIs) {
    pairing("open.zedu");
    fs::create_directories(dir / "local" / "cup");
    load_event("  event_id: cup.2025\n  event_pass: evpass\n  event_local: " + (dir / "local").string() + "\n",
               {"A;open.zedu;111;X;1"});
    FakeFedSite fed;
    FakeOrvanta orv;
    use_sites(fed, &orv);
    Event stop;
    const fs::path document = dir / "out" / "1event.json";
    const fs::path local = dir / "local" / "cup" / "2025" / "1event.json";
    // Three signs of a rewrite: the inode changes when a new file replaces the old one, the time
    // changes when the same text is written in place, and the text shows any other difference.
    struct Seen {
        ino_t ino;
        struct timespec mtime;
        std::string text;
    };
    const auto seen = [](const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return Seen{st.st_ino, st.st_mtim, mvtest::read_file(file)};
    };
    publish_tournoi(stop, false);
    const Seen first_document = seen(document), first_local = seen(local);
    ASSERT_FALSE(first_document.text.empty());
    EXPECT_EQ(first_local.text, first_document.text);

    publish_tournoi(stop, false);
    // Makes sure that the second export really differs by its stamp; otherwise the checks that
    // follow would prove nothing.
    ASSERT_NE(mvtest::read_file(dir / "out" / "i_event.json"), first_document.text) << "a new stamp";
    for (const auto& [file, before] : {std::pair{document, first_document}, std::pair{local, first_local}}) {
        const Seen after = seen(file);
        EXPECT_EQ(after.ino, before.ino) << file;
        EXPECT_TRUE(same_time(after.mtime, before.mtime)) << file;
        EXPECT_EQ(after.text, before.text) << file;
    }
    // Both publications reached the maker, and the second sent the kept document again, not the
    // export with the newer stamp. The parentheses pick the constructor that repeats one element
    // twice.
    EXPECT_EQ(uploads(orv.requests()),
              (std::vector<std::pair<std::string, std::string>>(2, {"1event.json", first_document.text})));

    // A player added: a new document, copied again.
    pf::Tournament changed = pf::tournament("open.zedu", 3, "12345");
    changed.add("DUPONT", "Jean", 1850);
    changed.add("MARTIN", "\xC3\x89lise", 1720);
    changed.add("LEROY", "Paul", 1600);
    changed.pair(1, 1, 2, pf::Result::WhiteWins);
    fs::remove(dir / "open.zedu");
    changed.write(dir / "open.zedu");
    publish_tournoi(stop, false);
    const Seen next_document = seen(document);
    EXPECT_NE(next_document.text, first_document.text);
    EXPECT_NE(next_document.text.find("LEROY"), std::string::npos);
    // When a tournament has changed, the new export is taken whole, stamp included.
    EXPECT_EQ(next_document.text, mvtest::read_file(dir / "out" / "i_event.json"));
    EXPECT_EQ(seen(local).text, next_document.text);
}

// A publication whose export holds none of the event's tournaments (their files missing, or
// not pairing files) would empty the phones' standings: the document the phones read, its
// copy and the maker's copy stay; with one tournament readable it goes on.
TEST_F(PublishTest, AnExportWithoutAnyTournamentLeavesThePublishedDocuments) {
    // Compared as a whole line, so a change of wording in the publisher has to be made here as
    // well.
    const std::string kept_line =
        "!!!!ERROR publication: aucun tournoi de l'événement n'a pu être lu, 1event.json reste tel quel (ni copie "
        "locale ni envoi)";
    const fs::path local = dir / "local" / "cup" / "1event.json";
    const fs::path document = dir / "out" / "1event.json";
    struct Case {
        const char* name;
        std::vector<const char*> missing;     // pairing files removed before the event loads
        std::vector<const char*> not_a_file;  // pairing files that are no pairing file
        std::size_t tournaments;              // in the new document; 0: the old one stays
    };
    const std::vector<Case> cases = {
        {"every file missing", {"open_a.zedu", "open_b.zedu"}, {}, 0},
        {"every file no pairing file", {}, {"open_a.zedu", "open_b.zedu"}, 0},
        {"one missing, one no pairing file", {"open_a.zedu"}, {"open_b.zedu"}, 0},
        {"one readable", {"open_a.zedu"}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins without published documents, so the first publication makes them from
        // two readable tournaments.
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "local");
        fs::create_directories(dir / "local");
        for (const char* name : {"open_a.zedu", "open_b.zedu"}) {
            // The removal is needed because pairing() would return a file that an earlier case
            // replaced with plain text.
            fs::remove(dir / name);
            pairing(name);
        }
        const std::string lines =
            "  event_id: cup\n  event_pass: evpass\n  event_local: " + (dir / "local").string() + "\n";
        load_event(lines, {"A;open_a.zedu;111;X;1", "B;open_b.zedu;222;X;1"});
        FakeFedSite fed;
        FakeOrvanta orv;
        use_sites(fed, &orv);
        Event stop;
        publish_tournoi(stop, false);
        const std::string before = mvtest::read_file(document);
        // Sets the starting point: two tournaments in the document, the same text in the local
        // copy, one upload to the maker.
        ASSERT_EQ(Value::parse(before)["Trn"].size(), 2u);
        ASSERT_EQ(mvtest::read_file(local), before);
        const std::size_t sent = uploads(orv.requests()).size();
        ASSERT_EQ(sent, 1u);

        for (const char* name : c.missing) fs::remove(dir / name);
        for (const char* name : c.not_a_file) dir.write(name, "not a database\n");
        // Loaded again after the files were removed or spoilt, so the second publication starts
        // from the folder as it is now.
        load_event(lines, {"A;open_a.zedu;111;X;1", "B;open_b.zedu;222;X;1"});
        ConsoleCapture console;
        publish_tournoi(stop, false);
        if (c.tournaments == 0) {
            EXPECT_EQ(mvtest::read_file(document), before);
            EXPECT_EQ(mvtest::read_file(local), before);
            // The fake still holds the first upload, so an unchanged count means that nothing more
            // was sent.
            EXPECT_EQ(uploads(orv.requests()).size(), sent);
            EXPECT_TRUE(console.has_line(kept_line));
        } else {
            const std::string after = mvtest::read_file(document);
            // With open_a.zedu missing, only open_b.zedu is left, so the new document has one
            // tournament and goes to the copy and the maker as usual.
            EXPECT_EQ(Value::parse(after)["Trn"].size(), c.tournaments);
            EXPECT_EQ(mvtest::read_file(local), after);
            EXPECT_EQ(uploads(orv.requests()).size(), sent + 1);
            EXPECT_FALSE(console.has_line(kept_line));
        }
        EXPECT_EQ(console.lines().back(), "publish FFE END");
    }
}

TEST_F(PublishTest, AFailureOfTheMakersPartIsReportedAndTheFederationPartRuns) {
    pairing("open.zedu");
    // The event_id a.b.c needs the folder nowhere/a/b, which is not there, so the local copy
    // fails.
    load_event("  event_id: a.b.c\n  event_local: " + (dir / "nowhere").string() + "\n", {"A;open.zedu;111;s3cret;1"});
    FakeFedSite fed;
    use_sites(fed);
    Event stop;
    ConsoleCapture console;
    EXPECT_NO_THROW(publish_tournoi(stop, true));  // nowhere/a/b does not exist
    EXPECT_TRUE(console.has_line_starting("erreur publish orvanta: "));
    EXPECT_EQ(uploads(fed.requests()).size(), 1u);
    EXPECT_TRUE(fs::exists(marker()));
    // The failure must not leave the lock held, or no later publication could run.
    EXPECT_TRUE(publish_lock().try_lock());
    publish_lock().unlock();
}

// Whichever site is down (an error page, silence past the time-out, a cut connection), the
// other one gets its upload, the failure has its console line, and the next timed
// publication sends the down site what it missed once the site is back.
TEST_F(PublishTest, OneSiteDownDoesNotKeepTheOtherFromItsUploadAndIsServedNextTime) {
    struct Case {
        const char* name;
        bool maker_down;
        mvtest::Outage outage;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"maker answers 500", true, mvtest::Outage::error500, "erreur publish orvanta: "},
        {"maker hangs", true, mvtest::Outage::hang, "erreur publish orvanta: "},
        {"maker cuts off", true, mvtest::Outage::drop, "erreur publish orvanta: "},
        {"federation answers 500", false, mvtest::Outage::error500, "erreur pendant authentification "},
        {"federation hangs", false, mvtest::Outage::hang, "erreur pendant authentification "},
        {"federation cuts off", false, mvtest::Outage::drop, "erreur pendant authentification "},
    };
    // Short enough for the hanging sites, long enough for the others on a loaded machine.
    mvtest::set_site_setting("timeout", "10");
    fs::path file = pairing("open.zedu");
    load_event("  event_id: fra.2024.open\n  event_pass: evpass\n", {"A;open.zedu;111;s3cret;1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again in each round, since the publications of the previous one moved the marker's
        // time.
        set_mtime(file, seconds_ago(500));
        old_marker(1000);
        FakeFedSite fed;
        FakeOrvanta orv;
        use_sites(fed, &orv);
        if (c.maker_down)
            orv.set_outage(c.outage);
        else
            fed.set_outage(c.outage);
        Event stop;
        ConsoleCapture console;
        publish_tournoi(stop, false);
        EXPECT_TRUE(console.has_line_starting(c.line));
        EXPECT_EQ(console.lines().back(), "publish FFE END");
        // Counts the files that the site accepted. An upload answered with 500 was received but
        // does not count.
        const auto export_sent = [](const std::vector<FakeRequest>& reqs) {
            return std::count_if(reqs.begin(), reqs.end(),
                                 [](const FakeRequest& r) { return r.status == 200 && !r.files.empty(); });
        };
        // take_requests empties the list, so the counts after the second publication cover that
        // one alone.
        EXPECT_EQ(export_sent(orv.take_requests()), c.maker_down ? 0 : 1);
        EXPECT_EQ(export_sent(fed.take_requests()), c.maker_down ? 1 : 0);

        orv.set_outage(mvtest::Outage::none);
        fed.set_outage(mvtest::Outage::none);
        publish_tournoi(stop, false);  // timed, the file unchanged since
        // The maker gets its document at every publication, whether or not it was down before.
        EXPECT_EQ(export_sent(orv.take_requests()), 1);
        // The federation gets the file again only if it missed it: its failure had dated the
        // marker back to the file, while a success left the marker newer.
        EXPECT_EQ(export_sent(fed.take_requests()), c.maker_down ? 0 : 1);
    }
    mvtest::set_site_setting("timeout", "");
}

TEST_F(PublishTest, StopRequestEndsThePublicationAfterTheUploadInProgress) {
    pairing("one.zedu");
    pairing("two.zedu");
    load_event("", {"A;one.zedu;111;s3cret;0", "B;two.zedu;222;s3cret;0"});
    FakeFedSite fed;
    use_sites(fed);
    Event stop;
    // Set before the start, so the stop is already pending at the first place where it is looked
    // at. The maker's part is skipped, the first tournament is still sent and the second is not.
    stop.set();
    ConsoleCapture console;
    publish_tournoi(stop, true);
    EXPECT_FALSE(console.has_line_starting("start publish orvanta:"));
    EXPECT_FALSE(fs::exists(dir / "out" / "i_event.json"));
    EXPECT_EQ(logins(fed.requests()), (std::vector<std::string>{"111"}));
    EXPECT_EQ(console.lines().back(), "publish FFE END");
}

// A publication ended by a stop before every tournament was looked at records nothing: the
// next one sends every file changed since the last whole publication.
TEST_F(PublishTest, APublicationCutShortLeavesTheMarkerForTheNextToSendEveryChange) {
    for (const char* name : {"one.zedu", "two.zedu"}) set_mtime(pairing(name), seconds_ago(500));
    // Both files are 500 seconds old against a marker of 1000, so both are due.
    old_marker(1000);
    const std::string entries = mvtest::read_file(marker());
    const struct timespec dated = mtime_spec(marker());
    load_event("", {"A;one.zedu;111;s3cret;0", "B;two.zedu;222;s3cret;0"});
    FakeFedSite fed;
    use_sites(fed);
    ConsoleCapture console;
    Event stop;
    stop.set();
    publish_tournoi_protected(stop, false);
    EXPECT_EQ(logins(fed.take_requests()), (std::vector<std::string>{"111"}));
    EXPECT_EQ(mvtest::read_file(marker()), entries);
    // Neither the entries nor the time moved. A new time would hide two.zedu, which was due and
    // not sent, from the next timed publication.
    EXPECT_TRUE(same_time(mtime_spec(marker()), dated));

    // A second event is needed because the first one stays set.
    Event go_on;
    publish_tournoi_protected(go_on, false);
    // one.zedu goes out a second time: sending a file twice is accepted so that none is missed.
    EXPECT_EQ(logins(fed.take_requests()), (std::vector<std::string>{"111", "222"}));
    // What follows the old text is a single entry, so the cut-off publication added none.
    EXPECT_TRUE(mvtest::has_shape(mvtest::read_file(marker()).substr(entries.size()), ONE_ENTRY));
}

// ---- the worker thread (its tick loop has a table of its own) ----

TEST_F(PublishTest, WorkerThreadPublishesOnRequestAndEndsOnItsEvent) {
    pairing("open.zedu");
    load_event("", {"A;open.zedu;111;s3cret;0"});
    FakeFedSite fed;
    use_sites(fed);
    gui_ready().set();
    ConsoleCapture console;
    auto info = create_thread(publish_worker, {{"name", std::string("publish")}});
    // The worker clears a request made before it started; ask until it has taken one.
    for (int i = 0; i < 100 && !console.has_line("publish FFE END"); ++i) {
        // Stops asking once the publication has started, since a request made during it could
        // cause a second one and spoil the count of one upload.
        if (!console.has_line_starting("start publish orvanta:")) my_threads().force_pusblish = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    info->event.set();
    // The thread is joined before the results are read, so its end line is already on the console.
    info->join();
    EXPECT_EQ(uploads(fed.requests()).size(), 1u);
    EXPECT_EQ(console.lines().back(), "-------- end publish task");
}

// ---- the console upload program ----

struct RunResult {
    int status = -1;
    std::string output;
};

// Runs the program as a child process in the given folder and returns its exit status with both
// output streams merged in one text.
RunResult run_fedupload(const fs::path& cwd, const std::vector<std::string>& args) {
    const std::string exe = FEDUPLOAD_EXE;
    // Placed beside the working folder and not in it, so the program does not find an extra file
    // there: for a folder /x/run it is /x/run.out.
    const std::string out_file = (cwd.parent_path() / (cwd.filename().string() + ".out")).string();
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, which must not be changed until the child has
    // started. execv needs the null pointer at the end.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork, so that the child has only system calls left to make; in a process
    // with several threads, allocating memory after a fork may block.
    const std::string dir = cwd.string();
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit leaves without running the parent's exit handlers or flushing its buffers a second
        // time. 126 tells that the output file or the folder could not be opened, 127 below that
        // the program could not be started.
        if (fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    RunResult r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.output = mvtest::read_file(out_file);
    fs::remove(out_file);
    return r;
}

// Matches a whole line and not a part of one. The newline put in front lets the first line match;
// the last one needs its own closing newline.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(FedUpload, SendsEachTournamentOnceAndFailsWhenAnUploadFailed) {
    mvtest::TempDir dir;
    for (const char* name : {"a.zedu", "b.zedu", "c.zedu", "d.zedu"}) write_pairing(dir / name, name);
    dir.write("event.yaml",
              "event:\n  name: Coupe\ntournois:\n"
              "  - \"A;a.zedu;111;s3cret;1\"\n  - \"B;b.zedu;222;s3cret;0\"\n"
              "  - \"C;c.zedu;333;s3cret;0\"\n  - \"D;d.zedu;444;X;1\"\n");

    struct Case {
        const char* name;
        std::string drop_login_for;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> uploaded;
    };
    // In the first case the login 222 is cut off: a.zedu and c.zedu still go out and the status is
    // 1. The second names event.yaml as an argument, which the first leaves to the program. d.zedu
    // has the password X and is skipped in both without counting as a failure.
    for (const Case& c : {Case{"one login cut off", "222", {}, 1, {"a.zedu", "c.zedu"}},
                          Case{"all accepted", "", {"event.yaml"}, 0, {"a.zedu", "b.zedu", "c.zedu"}}}) {
        SCOPED_TRACE(c.name);
        FedScript script;
        script.drop_login_for = c.drop_login_for;
        FakeFedSite fed(script);
        // The program runs as its own process, so the fake's address reaches it through config.ini
        // in its working folder. It is rewritten because each case has a new fake.
        dir.write("config.ini", "[sites]\nffe_site = " + fed.base() + "\n");
        RunResult r = run_fedupload(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(r.output.starts_with("fedsend - version 1.6.28.r2\ncur dir: " + dir.path().string() + "\n"))
            << r.output;
        EXPECT_TRUE(has_line(r.output, "Ignore zedu file: " + (dir / "d.zedu").string())) << r.output;
        // The error line and a non-zero status must come together or not at all.
        EXPECT_EQ(r.output.find("erreur pendant authentification ") != std::string::npos, c.status != 0) << r.output;
        std::vector<std::string> uploaded;
        for (const auto& req : fed.requests())
            if (!req.files.empty()) {
                const std::string name = req.files.front().filename;
                const fs::path copy = dir.write("sent/" + name, req.files.front().content);
                EXPECT_EQ(mvtest::pairing_rows(copy), mvtest::pairing_rows(dir / name)) << name;
                uploaded.push_back(name);
            }
        EXPECT_EQ(uploaded, c.uploaded);
    }
}

// A file in WAL mode whose changes another program committed and still holds in its log: the
// upload is a copy holding them; a file that is not a pairing file is not sent and fails the
// run.
TEST(FedUpload, SendsWhatTheLogHoldsAndNeverAFileSQLiteCannotRead) {
    mvtest::TempDir dir;
    write_pairing(dir / "wal.zedu", "wal.zedu");
    dir.write("text.zedu", "pas une base\n");
    dir.write("event.yaml",
              "event:\n  name: Coupe\ntournois:\n  - \"W;wal.zedu;111;s3cret;1\"\n  - \"T;text.zedu;222;s3cret;0\"\n");
    // Kept open while the program runs, so the committed changes stay in the log and are not moved
    // into the file.
    mvtest::OpenConnection other(dir / "wal.zedu");
    other.exec("PRAGMA journal_mode = WAL");
    other.exec("update joueur set Rd01Res = 4, Pointe = 1 where Ref = 1");
    other.exec("update joueur set Rd01Res = 0 where Ref = 2");
    // Confirms that the log holds something before the upload is tried.
    ASSERT_GT(fs::file_size(dir / "wal.zedu-wal"), 0u);

    FakeFedSite fed;
    dir.write("config.ini", "[sites]\nffe_site = " + fed.base() + "\n");
    RunResult r = run_fedupload(dir.path(), {});
    // One of the two files cannot be read, so the run fails although the other one is sent.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("erreur pendant demarrage "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("text.zedu"), std::string::npos) << r.output;
    const auto files = uploads(fed.requests());
    ASSERT_EQ(files.size(), 1u) << r.output;
    EXPECT_EQ(files.front().first, "wal.zedu");
    const fs::path copy = dir.write("sent/wal.zedu", files.front().second);
    // A copy of the main file taken alone could miss pages that are still in the log, so the
    // copy's integrity is checked as well as its values.
    EXPECT_EQ(mvtest::integrity_of(copy), "ok");
    // The rows are joined in the order of Ref: the first player has the result 4 and 1 point from
    // the first update, the second the result 0 from the other.
    EXPECT_EQ(mvtest::sqlite_texts(copy, "select Rd01Res || ',' || Pointe from joueur order by Ref"),
              (std::vector<std::string>{"4,1", "0,0"}));
}

TEST(FedUpload, WithoutEventFileNothingIsSent) {
    mvtest::TempDir dir;
    FakeFedSite fed;
    dir.write("config.ini", "[sites]\nffe_site = " + fed.base() + "\n");
    RunResult r = run_fedupload(dir.path(), {});
    // The missing event file is told on the console but does not make the exit status non-zero,
    // unlike an upload that fails.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("!!!!ERROR lecture fichier:"), std::string::npos) << r.output;
    EXPECT_TRUE(fed.requests().empty());
}

}  // namespace
