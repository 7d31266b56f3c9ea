// The backup worker: one backup into its "bak-" folder, and the tick loop driven by an
// injected tick.
#include "tasks/backupper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/filekit.h"
#include "foundation/settings.h"
#include "support/filelimit.h"
#include "support/shape.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "tasks/fakesites.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;
using mvtest::ConsoleCapture;
using namespace mv;

namespace {

// A small pairing file whose tournament is named `name`.
fs::path write_pairing(const fs::path& file, const std::string& name) {
    // The name given here is what name_in() reads back, so each file can be told apart by content
    // after a copy has been renamed.
    pf::Tournament t = pf::tournament(name, 3);
    t.add("DUPONT", "Jean", 1850);
    t.add("MARTIN", "Pierre", 1720);
    t.pair(1, 1, 2, pf::Result::WhiteWins);
    // The folders must exist before the file is written, as for "sub/blitz.zedu". A folder already
    // there is no error, so several files can share one.
    fs::create_directories(file.parent_path());
    t.write(file);
    return file;
}

// The tournament's name as a copy holds it, or SQLite's word on the copy.
std::string name_in(const fs::path& file) {
    // No row or several rows give "not one name", so a wrong copy fails the comparison with
    // readable text, and front() is never called on an empty list.
    const auto rows = mvtest::sqlite_texts(file, "select Valeur from info where Variable = 'Nom'");
    return rows.size() == 1 ? rows.front() : "not one name";
}

// Gives each test its own folder for the settings, the event file, the pairing files and the
// "auto_save" folder the backups go to. The settings, the loaded event and the my_threads() flags
// belong to the whole process, so each test has to set what it relies on.
class BackupTest : public ::testing::Test {
protected:
    mvtest::TempDir dir;

    // The settings are pointed at the temporary folder before the first setcfg(), so that the key
    // is set in the test's own section. The two flags are cleared in case something earlier in the
    // process left them on.
    void SetUp() override {
        set_config_sys_section(dir / "config.ini");
        setcfg("general", "odbc", "SQLite3");
        my_threads().force_backup = false;
        my_threads().global_pause = false;
    }
    // The worker test raises force_backup over and over, and a request left standing would reach
    // whatever runs next in this process.
    void TearDown() override {
        my_threads().force_backup = false;
        my_threads().global_pause = false;
    }

    // Writes event.yaml with these "event" keys and tournament lines, and loads it afresh.
    void load_event(const std::string& event_keys, const std::vector<std::string>& lines = {}) {
        // The caller's keys go inside the "event" block, so each must bring its own two-space
        // indent and line end, as "  auto_save: 2\n" does. With no tournament an explicit [] is
        // written, because a bare "tournois:" would be a null in YAML and not an empty list.
        std::string yaml = "event:\n  name: Test\n" + event_keys + "tournois:\n";
        for (const auto& l : lines) yaml += "  - \"" + l + "\"\n";
        if (lines.empty()) yaml += "  []\n";
        load_event_info(dir.write("event.yaml", yaml).string(), true);
    }

    // Answers an empty list while "auto_save" does not exist, since directory_iterator would throw
    // there. The worker test relies on this when it polls before the first backup.
    std::vector<fs::path> backup_folders() const {
        std::vector<fs::path> found;
        if (!fs::exists(dir / "auto_save")) return found;
        for (const auto& e : fs::directory_iterator(dir / "auto_save"))
            if (e.is_directory() && e.path().filename().string().starts_with("bak-")) found.push_back(e.path());
        return found;
    }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // With no folder the test goes on with an empty path, and its later checks fail instead of
    // front() being called on nothing.
    fs::path only_backup_folder() const {
        auto found = backup_folders();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? fs::path() : found.front();
    }
};

// Returns the full timespec, as the copy is checked down to the nanosecond. If stat fails the test
// is marked failed and the zeroed time is returned.
struct timespec mtime_of(const fs::path& f) {
    struct stat st {};
    EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
    return st.st_mtim;
}

// struct tm counts years from 1900 and months from 0, so 126 and 11 must come out as "26" and
// "12". The single-digit minute, second, day and month check the zero padding.
TEST(BackupFolderName, StampIsLocalDayMonthYearThenTime) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 13;
    local.tm_hour = 18;
    local.tm_min = 5;
    local.tm_sec = 1;
    // A negative value lets mktime work out whether summer time applies. A fixed 0 or 1 could move
    // the hour in some time zones.
    local.tm_isdst = -1;
    EXPECT_EQ(backup_folder_name(std::mktime(&local), "auto"), "bak-13-12-26T18-05-01-auto");
    local.tm_mday = 2;
    local.tm_mon = 0;
    local.tm_hour = 7;
    EXPECT_EQ(backup_folder_name(std::mktime(&local), "manuel"), "bak-02-01-26T07-05-01-manuel");
}

// The second tournament lies in a subfolder and its line ends in 0. It is copied all the same, and
// straight into the backup folder without "sub".
TEST_F(BackupTest, CopiesEveryPairingFileWithItsTimesAndPermissions) {
    auto a = write_pairing(dir / "open_a.zedu", "Open A");
    write_pairing(dir / "sub" / "blitz.zedu", "Blitz");
    fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The first entry is the access time and the second the modification time; only the second is
    // checked. Its odd nanoseconds show that the copy does not round to whole seconds.
    const struct timespec old_times[2] = {{1600000000, 250}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), old_times, 0), 0);
    load_event("", {"A;open_a.zedu;111;pw;1", "B;sub/blitz.zedu;222;pw;0"});

    Event stop;
    ConsoleCapture console;
    exec_auto_save(stop);

    fs::path folder = only_backup_folder();
    // Only the shape of the stamp is checked, because the moment of the backup is not known to the
    // test. "auto" is the suffix a backup gets here without a forced request.
    EXPECT_TRUE(mvtest::has_shape(folder.filename().string(), "bak-##-##-##T##-##-##-auto")) << folder;
    EXPECT_EQ(name_in(folder / "open_a.zedu"), "Open A");
    EXPECT_EQ(name_in(folder / "blitz.zedu"), "Blitz");
    EXPECT_EQ(fs::status(folder / "open_a.zedu").permissions(), fs::status(a).permissions());
    struct timespec copied = mtime_of(folder / "open_a.zedu");
    EXPECT_EQ(copied.tv_sec, 1700000000);
    EXPECT_EQ(copied.tv_nsec, 123456789);
    EXPECT_TRUE(console.has_line("start backup: " + folder.string()));
    EXPECT_EQ(console.lines().back(), "backup OK");
    // A backup that ran to its end must not look interrupted, so both the question and the mark
    // behind it are checked.
    EXPECT_FALSE(was_cut(folder));
    EXPECT_FALSE(fs::exists(folder / std::string(kUnfinishedMark)));
}

// Files are taken in list order and a name already used gets a number. The first is open.zedu and
// the second becomes open-2.zedu. The third is really called open-2.zedu, finds that taken and
// becomes open-2-2.zedu, so a generated name can itself collide with a real one.
TEST_F(BackupTest, SameFileNameInTwoFoldersKeepsBothCopies) {
    write_pairing(dir / "saturday" / "open.zedu", "Samedi");
    write_pairing(dir / "sunday" / "open.zedu", "Dimanche");
    write_pairing(dir / "open-2.zedu", "Third");
    load_event("", {"SA;saturday/open.zedu;1;pw;1", "SU;sunday/open.zedu;2;pw;1", "T;open-2.zedu;3;pw;1"});

    Event stop;
    ConsoleCapture console;
    exec_auto_save(stop);

    fs::path folder = only_backup_folder();
    EXPECT_EQ(name_in(folder / "open.zedu"), "Samedi");
    EXPECT_EQ(name_in(folder / "open-2.zedu"), "Dimanche");
    EXPECT_EQ(name_in(folder / "open-2-2.zedu"), "Third");
    EXPECT_TRUE(console.has_line("backup OK"));
}

// A file that is not a whole pairing file is a failed backup with its reason, never a copy
// under the pairing file's name; the others are still copied.
TEST_F(BackupTest, AFileThatIsNotAWholePairingFileIsAFailedCopyWithItsReason) {
    // One way of damaging the file after the event is loaded, with the words the console must give
    // for it. A missing file has its own reason; the three that exist but cannot be read as a
    // database share another.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"gone", [](const fs::path& f) { fs::remove(f); }, "fichier introuvable"},
        {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, "copie impossible"},
        {"text", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << "Open de printemps\n"; },
         "copie impossible"},
        {"empty", [](const fs::path& f) { std::ofstream(f, std::ios::trunc); }, "copie impossible"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Folders of earlier rounds would add up, and only_backup_folder() accepts exactly one.
        fs::remove_all(dir / "auto_save");
        // Large enough that half of it leaves whole pages out.
        pf::Tournament big = pf::tournament("Spoilt", 9);
        for (int i = 0; i < 300; ++i) big.add("JOUEUR" + std::to_string(i), "Pat", 1400 + i);
        const fs::path spoilt = dir / "spoilt.zedu";
        big.write(spoilt);
        write_pairing(dir / "kept.zedu", "Kept");
        load_event("", {"S;spoilt.zedu;1;pw;1", "K;kept.zedu;2;pw;1"});
        ASSERT_EQ(get_event_list_tournoi().size(), 2u);  // the list is fixed before the file is spoilt
        c.spoil(spoilt);

        Event stop;
        ConsoleCapture console;
        exec_auto_save(stop);

        fs::path folder = only_backup_folder();
        EXPECT_FALSE(fs::exists(folder / "spoilt.zedu"));
        // The space after the path makes sure the whole path was printed and that something
        // follows it.
        EXPECT_TRUE(console.has_line_starting("backup ERREUR: " + spoilt.string() + " ")) << console.text();
        EXPECT_NE(console.text().find(c.reason), std::string::npos) << console.text();
        EXPECT_FALSE(console.has_line("backup OK"));
        EXPECT_EQ(name_in(folder / "kept.zedu"), "Kept");
        // A refused copy must not leave its working file behind either, so the folder holds
        // nothing that could be mistaken for a backup.
        EXPECT_TRUE(mvtest::temporaries_in(folder).empty());
    }
}

// The full list of lines is compared, so an extra warning about having nothing to copy would fail
// the test.
TEST_F(BackupTest, EmptyTournamentListStillMakesTheFolder) {
    load_event("");
    Event stop;
    ConsoleCapture console;
    exec_auto_save(stop);
    fs::path folder = only_backup_folder();
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"start backup: " + folder.string(), "backup OK"}));
}

// The stop is already set when the backup begins, yet the first file is copied: a stop ends the
// work between two files, not before the first. "backup OK" is still printed, so the console alone
// does not tell a cut backup from a whole one; was_cut() does.
TEST_F(BackupTest, StopRequestSkipsTheFilesAfterTheCopyInProgress) {
    write_pairing(dir / "one.zedu", "1");
    write_pairing(dir / "two.zedu", "2");
    write_pairing(dir / "three.zedu", "3");
    load_event("", {"A;one.zedu;1;pw;1", "B;two.zedu;2;pw;1", "C;three.zedu;3;pw;1"});
    Event stop;
    stop.set();
    ConsoleCapture console;
    exec_auto_save(stop);
    fs::path folder = only_backup_folder();
    EXPECT_TRUE(fs::exists(folder / "one.zedu"));
    EXPECT_FALSE(fs::exists(folder / "two.zedu"));
    EXPECT_FALSE(fs::exists(folder / "three.zedu"));
    EXPECT_TRUE(console.has_line("backup OK"));
    EXPECT_TRUE(was_cut(folder)) << "the next start tells it from a whole backup";
}

// The reason pointer may be left out, as in the later calls. An empty or omitted name keeps the
// source's own file name, and a destination folder that does not exist makes the copy fail.
TEST_F(BackupTest, SafeCopyAnswersFalseWithItsReasonAndLeavesNothing) {
    fs::create_directories(dir / "dest");
    std::string why;
    EXPECT_FALSE(safe_copy(dir / "missing.zedu", dir / "dest", "", &why));
    EXPECT_NE(why.find("fichier introuvable"), std::string::npos) << why;
    EXPECT_FALSE(safe_copy(dir / "dest", dir / "dest", "folder.zedu"));  // not a file
    // Checked after both failures and before the first good copy, so anything found here was left
    // by a failed one.
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
    auto src = write_pairing(dir / "x.zedu", "X");
    EXPECT_FALSE(safe_copy(src, dir / "no-such-folder"));
    EXPECT_TRUE(safe_copy(src, dir / "dest", "renamed.zedu"));
    EXPECT_EQ(name_in(dir / "dest" / "renamed.zedu"), "X");
}

// A copy that runs out of room leaves the earlier copy under the name, and nothing else.
TEST_F(BackupTest, SafeCopyThatFailsKeepsTheEarlierCopyAndLeavesNoTemporary) {
    fs::create_directories(dir / "dest");
    pf::Tournament big = pf::tournament("Big", 9);
    for (int i = 0; i < 2000; ++i) big.add("JOUEUR" + std::to_string(i), "Pat", 1400 + i);
    big.write(dir / "big.zedu");
    ASSERT_GT(fs::file_size(dir / "big.zedu"), 100000u);
    // The text is not a database, so it can only still be there if the failed copy never touched
    // the file under that name.
    const auto earlier = dir.write("dest/big.zedu", "earlier copy");
    std::string why;
    {
        // The source is over 100000 bytes and the limit is 50000, so writing fails partway. The
        // inner block lifts the limit again before the checks.
        mvtest::FileSizeLimit limit(50000);
        EXPECT_FALSE(safe_copy(dir / "big.zedu", dir / "dest", "", &why));
    }
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(mvtest::read_file(earlier), "earlier copy");
    // One entry in all means the earlier copy is alone, with no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dest"), fs::directory_iterator()), 1);
}

// ---- the tick loop (its table of cases is shared with the publisher) ----

TEST_F(BackupTest, LoweredPeriodTakesEffectAtTheNextTick) {
    load_event("  auto_save: 10\n");
    int tick = 0;
    std::vector<int> ran;
    Event stop;
    ConsoleCapture console;
    // The first callback stands for the wait between ticks and ends the loop by returning true;
    // the second stands for the backup. With a period of 10 nothing runs in ticks 1 to 4. During
    // tick 5 the period drops to 2, which the 5 ticks already counted exceed, so the backup runs
    // at once and not at tick 10. Ticks 6 and 7 run none, and the eighth call ends the loop.
    backup_loop(
        stop,
        [&](Event&) {
            if (tick == 7) return true;
            if (++tick == 5) load_event("  auto_save: 2\n");
            return false;
        },
        [&](Event&) { ran.push_back(tick); });
    EXPECT_EQ(ran, (std::vector<int>{5}));
}

TEST_F(BackupTest, WorkerThreadRunsAForcedBackupAndEndsOnItsEvent) {
    write_pairing(dir / "open.zedu", "Open");
    load_event("", {"A;open.zedu;1;pw;1"});
    gui_ready().set();
    ConsoleCapture console;
    auto info = create_thread(backup_worker, {{"name", std::string("backup")}});
    // The worker clears a request made before it started; ask until it has taken one.
    for (int i = 0; i < 100 && backup_folders().empty(); ++i) {
        my_threads().force_backup = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The folder appears before its files are copied. Waiting for the closing line, for up to
    // about 5 seconds, keeps the stop below from reaching a backup still in progress.
    for (int i = 0; i < 50 && !console.has_line("backup OK"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The event must be set before join(), or the join would wait for a loop that has no reason to
    // end. Only after the join is the worker's last console line certain to be there.
    info->event.set();
    info->join();
    fs::path folder = only_backup_folder();
    EXPECT_EQ(name_in(folder / "open.zedu"), "Open");
    EXPECT_TRUE(console.has_line("backup OK"));
    EXPECT_EQ(console.lines().back(), "-------- end backup task");
}

}  // namespace
