// The pairing files' owner against real files read through the SQLite3 ODBC driver: a
// failed write never wedges the file, another program's lock is waited for a bounded time,
// a file replaced by rename is followed, paths go through the path layer, and the workers
// keep each file's jobs in order without holding up the other files.
#include "eventdb/pairingfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/checkin.h"
#include "eventdb/dbtools.h"
#include "eventdb/tourneyfiles.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/singletons.h"
#include "support/console.h"
#include "support/foreignlock.h"
#include "support/heldworker.h"
#include "support/madefiles.h"
#include "support/program.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace {

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;
namespace owner = mv::pairingfile;
using mv::Value;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using mvtest::ConsoleCapture;

long long ms_since(Clock::time_point t0) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(); }

// Round 1: boards 1-2 and 3-4 without result; player 5 has no game.
pf::Tournament four_players(const std::string& first_name = "DUPONT") {
    pf::Tournament t = pf::tournament("Open A", 3);
    t.add(first_name, "Jean", 1850);
    t.add("MARTIN", "Elise", 1720);
    t.add("PETIT", "Anne", 1700);
    t.add("ROUX", "Paul", 1650);
    t.add("SEUL", "Sam", 1600);
    t.pair(1, 1, 2).pair(1, 3, 4);
    return t;
}

class Owner : public ::testing::Test {
protected:
    void SetUp() override {
        mv::set_config_sys_section(dir.path() / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        four_players().write(file_path);
    }
    void TearDown() override {
        ConsoleCapture quiet;
        mv::close_zached_db();
    }

    // A column of one player, read through a connection of its own.
    Value column(int ref, const std::string& col) const {
        Value rows = mv::exec3(file, "select " + col + " from joueur where Ref=" + std::to_string(ref), false, 0);
        return rows.size() == 1 ? rows[0][col] : Value("<no row>");
    }
    std::vector<std::string> noms() const {
        std::vector<std::string> out;
        for (const auto& row : owner::read_players(file)) out.push_back(row["Nom"].get<std::string>());
        return out;
    }
    owner::EntryOutcome enter(int ref1, int ref2, int c1, int c2, owner::Wait wait = milliseconds(2000)) {
        return owner::enter_result(file, owner::Entry::first, {1, ref1, ref2}, c1, c2, wait);
    }

    mvtest::TempDir dir;
    fs::path file_path = dir / "open_a.zedu";
    std::string file = file_path.string();
};

owner::Trouble trouble_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const owner::FileError& e) {
        return e.trouble();
    }
    ADD_FAILURE() << "no FileError";
    return owner::Trouble::failed;
}

// ---- a failed write --------------------------------------------------------------------

TEST_F(Owner, AFailedWriteLeavesNothingPendingAndTheNextWritesAreCommitted) {
    // SQLite ends the whole transaction itself on RAISE(ROLLBACK): the driver's idea of the
    // connection's transaction is then wrong until the connection is made afresh.
    mv::exec3(file,
              "create trigger refuse before update of Rd01Res on joueur when new.Ref = 2 "
              "begin select raise(rollback, 'refused by the file'); end",
              true, 0);
    EXPECT_EQ(trouble_of([&] { enter(1, 2, 3, 1); }), owner::Trouble::failed);
    EXPECT_EQ(column(1, "Rd01Res"), 0);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Each answer tells the truth: what is committed is reported, and is there.
        const auto out = enter(3, 4, i % 2 ? 1 : 3, i % 2 ? 3 : 1);
        EXPECT_EQ(out.written, i == 0);
        EXPECT_EQ(owner::set_checkin(file, 4, i % 2 == 0, "ROUX", milliseconds(2000)), 1);
        EXPECT_EQ(column(4, "Pointe"), i % 2 == 0 ? 1 : 0);
    }
    EXPECT_EQ(column(3, "Rd01Res"), 3);
    EXPECT_EQ(column(4, "Rd01Res"), 1);
    EXPECT_EQ(mv::db_query_commit(file, "update joueur set Fixe = ? where Ref = ?", {7, 5}), 1);
    EXPECT_EQ(column(5, "Fixe"), 7);
    ConsoleCapture quiet;
    EXPECT_NO_THROW(mv::close_zached_db());
}

// Every connection that writes a SQLite file commits to the disk (synchronous EXTRA: in
// rollback mode the folder is synced once the journal, whose deletion is the commit, has
// gone): the pairing files through the ODBC driver in either journal mode, and the check-in
// database's file.
TEST_F(Owner, EveryWritingConnectionCommitsToTheDisk) {
    const auto synchronous = [&] {
        Value rows;
        owner::run(file, owner::Use::write, milliseconds(2000), [&](owner::Session& s) {
            rows = s.cursor().fetch_select("list", "PRAGMA synchronous");
        });
        return rows;
    };
    EXPECT_EQ(synchronous(), Value::parse("[[3]]")) << "rollback journal";
    mvtest::OpenConnection(file_path).exec("PRAGMA journal_mode = WAL");
    ASSERT_EQ(mv::exec3(file, "PRAGMA journal_mode", false, 0), Value::parse(R"([{"journal_mode": "wal"}])"));
    EXPECT_EQ(synchronous(), Value::parse("[[3]]")) << "write-ahead log";
    EXPECT_EQ(mv::exec3(file, "PRAGMA synchronous", false, 0), Value::parse(R"([{"synchronous": 3}])"))
        << "check-in database";
}

TEST_F(Owner, RefusedEntriesAndFailingChecksChangeNothing) {
    struct Case {
        const char* name;
        owner::Entry kind;
        owner::Board board;
        int c1, c2;
        bool written;
        bool check_error;
    };
    const Case cases[] = {
        {"not paired together", owner::Entry::first, {1, 1, 3}, 3, 1, false, false},
        {"no result given", owner::Entry::first, {1, 1, 2}, 0, 0, false, false},
        {"round without columns", owner::Entry::first, {99, 1, 2}, 3, 1, false, true},
        {"correction of players not paired", owner::Entry::correction, {1, 2, 3}, 2, 2, false, false},
        {"first entry", owner::Entry::first, {1, 1, 2}, 2, 2, true, false},
        {"second entry of the board", owner::Entry::first, {1, 2, 1}, 3, 1, false, false},
        {"correction", owner::Entry::correction, {1, 2, 1}, 3, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        const auto out = owner::enter_result(file, c.kind, c.board, c.c1, c.c2, milliseconds(1000));
        EXPECT_EQ(out.written, c.written);
        EXPECT_EQ(!out.check_error.empty(), c.check_error) << out.check_error;
        EXPECT_EQ(console.text().find("erreur sur " + file) != std::string::npos, c.check_error) << console.text();
        if (c.written) {
            EXPECT_EQ(out.count, 2);
        }
    }
    // The correction is the last word; board 3-4 was never touched.
    EXPECT_EQ(column(1, "Rd01Res"), 1);
    EXPECT_EQ(column(2, "Rd01Res"), 3);
    EXPECT_EQ(column(3, "Rd01Res"), 0);
    EXPECT_EQ(column(4, "Rd01Res"), 0);
}

// ---- another program holds the file ----------------------------------------------------

TEST_F(Owner, ALockedFileIsAnsweredAfterABoundedWaitAndNothingIsLost) {
    EXPECT_EQ(noms().front(), "DUPONT");  // the connection is open before the lock
    {
        mvtest::ForeignLock other(file_path);
        auto t0 = Clock::now();
        EXPECT_EQ(trouble_of([&] { owner::read_players(file); }), owner::Trouble::busy);
        EXPECT_LT(ms_since(t0), mvtest::kAnsweredAtOnce.count());

        t0 = Clock::now();
        EXPECT_EQ(trouble_of([&] { enter(1, 2, 3, 1, milliseconds(400)); }), owner::Trouble::busy);
        const auto waited = ms_since(t0);
        EXPECT_GE(waited, 350);
        EXPECT_LT(waited, 1500);
        EXPECT_EQ(trouble_of([&] { owner::set_checkin(file, 1, true, "DUPONT", milliseconds(100)); }),
                  owner::Trouble::busy);
    }
    EXPECT_EQ(column(1, "Rd01Res"), 0);
    EXPECT_EQ(column(1, "Pointe"), 0);

    // A lock that ends within the wait: the write goes through.
    auto other = std::make_unique<mvtest::ForeignLock>(file_path);
    auto releaser = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(300));
        other->release();
    });
    const auto t0 = Clock::now();
    EXPECT_TRUE(enter(1, 2, 3, 1, milliseconds(3000)).written);
    EXPECT_GE(ms_since(t0), 250);
    releaser.get();
    EXPECT_EQ(column(1, "Rd01Res"), 3);
    EXPECT_EQ(column(2, "Rd01Res"), 1);
}

TEST_F(Owner, ABackupHoldingGlockDelaysWritesOnlyForTheWait) {
    auto backup = std::make_unique<owner::Glock>(file, owner::NO_WAIT);
    EXPECT_EQ(trouble_of([&] { enter(1, 2, 3, 1, milliseconds(200)); }), owner::Trouble::busy);
    EXPECT_EQ(noms().size(), 5u);  // reads do not wait for copies
    auto later = std::async(std::launch::async, [&] { return enter(1, 2, 3, 1, milliseconds(3000)).written; });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(column(1, "Rd01Res"), 0);
    backup.reset();
    EXPECT_TRUE(later.get());
    EXPECT_EQ(column(1, "Rd01Res"), 3);
}

// ---- a file replaced by rename ---------------------------------------------------------

TEST_F(Owner, AFileReplacedByRenameIsReadAndWrittenAsItIsNow) {
    EXPECT_EQ(noms().front(), "DUPONT");
    mvtest::replace_by_rename(file_path, [](const fs::path& copy) { four_players("DURAND").write(copy); });
    EXPECT_EQ(noms().front(), "DURAND");
    EXPECT_TRUE(enter(1, 2, 3, 1).written);
    EXPECT_EQ(column(1, "Rd01Res"), 3);
    EXPECT_EQ(column(1, "Nom"), "DURAND");

    // Restored from a backup copy made before the entry: the entry is gone with it, and
    // the board can be entered again.
    const fs::path backup = dir / "backup.zedu";
    four_players("DUBOIS").write(backup);
    fs::rename(backup, file_path);
    EXPECT_EQ(noms().front(), "DUBOIS");
    EXPECT_TRUE(enter(1, 2, 1, 3).written);
    EXPECT_EQ(column(1, "Rd01Res"), 1);
}

// Another program saves the file (its lock held from before the copy until after the
// rename): an entry sent meanwhile waits for the save and lands in the saved file, not in
// the one the rename threw away.
TEST_F(Owner, AnEntryDuringAnotherProgramsSaveWaitsForItAndIsInTheSavedFile) {
    EXPECT_EQ(noms().front(), "DUPONT");  // the connection is open before the save
    const fs::path ready = dir / "saver-ready";
    const pid_t saver = mvtest::spawn(FOREIGNSAVE_EXE,
                                      {file, ready.string(), "1000", "update joueur set Nom='DURAND' where Ref=1"},
                                      dir.path(), {}, dir / "saver.txt");
    const bool copied = mvtest::eventually([&] { return fs::exists(ready); }, std::chrono::seconds(60));
    if (!copied) mvtest::wait_exit(saver, std::chrono::seconds(0));
    ASSERT_TRUE(copied) << mvtest::read_file(dir / "saver.txt");
    struct stat saving {};
    ASSERT_EQ(::stat(file.c_str(), &saving), 0);

    EXPECT_TRUE(enter(1, 2, 3, 1, milliseconds(60000)).written);
    // Answered once the save was over: the name is the saved file's by then.
    struct stat answered {};
    ASSERT_EQ(::stat(file.c_str(), &answered), 0);
    EXPECT_NE(answered.st_ino, saving.st_ino);

    EXPECT_EQ(mvtest::wait_exit(saver, std::chrono::seconds(60)), 0) << mvtest::read_file(dir / "saver.txt");
    EXPECT_EQ(column(1, "Nom"), "DURAND");
    EXPECT_EQ(column(1, "Rd01Res"), 3);
    EXPECT_EQ(column(2, "Rd01Res"), 1);
}

TEST_F(Owner, ADeletedFileIsMissingAndNeverCreated) {
    EXPECT_EQ(noms().size(), 5u);
    fs::remove(file_path);
    ConsoleCapture console;
    EXPECT_EQ(trouble_of([&] { owner::read_players(file); }), owner::Trouble::missing);
    EXPECT_EQ(trouble_of([&] { enter(1, 2, 3, 1); }), owner::Trouble::missing);
    EXPECT_EQ(mv::exec_mdb(file, "select Nom from joueur"), Value::object());
    EXPECT_FALSE(fs::exists(file_path));
    EXPECT_EQ(console.text().rfind("erreur sur " + file + " ", 0), 0u) << console.text();
}

// ---- paths -----------------------------------------------------------------------------

TEST_F(Owner, PathsAreReadByThePathLayer) {
    mvtest::WorkingFolder here(dir.path());
    four_players("SOUSDOSSIER").write(dir / "data" / "t.zedu");
    // Same name in the working folder, as a Windows path would have been taken before.
    four_players("LOCAL").write(dir / "D:\\t.zedu");
    struct Case {
        std::string name;
        std::string first;  // empty: not found
    };
    const Case cases[] = {
        {"data\\t.zedu", "SOUSDOSSIER"},
        {"data/./t.zedu", "SOUSDOSSIER"},
        {(dir.path() / "data" / "t.zedu").string(), "SOUSDOSSIER"},
        {"D:\\t.zedu", ""},
        {"D:/t.zedu", ""},
    };
    ConsoleCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.first.empty()) {
            EXPECT_EQ(trouble_of([&] { owner::read_players(c.name); }), owner::Trouble::missing);
        } else {
            const Value rows = owner::read_players(c.name);
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows[0]["Nom"], c.first);
        }
    }

    // The names the settings give (a tournament section's File, the check-in file) are
    // answered as written and read the same way.
    mv::setcfg("pointage", "source", "2");
    mv::setcfg("Tournoi-2", "File", "data\\t.zedu");
    EXPECT_EQ(mv::get_source_fname(), "data\\t.zedu");
    EXPECT_EQ(owner::read_players(mv::get_source_fname())[0]["Nom"], "SOUSDOSSIER");
    mv::setcfg("pointage", "mdb", "D:\\t.zedu");
    EXPECT_EQ(trouble_of([&] { owner::read_players(mv::get_source_fname()); }), owner::Trouble::missing);
}

TEST_F(Owner, AFileTheDriverCannotNameIsRefusedWithoutTouchingAnything) {
    const fs::path odd = dir / "a.zedu;NoCreat=0;x";
    four_players().write(odd);
    ConsoleCapture console;
    EXPECT_EQ(trouble_of([&] { owner::read_players(odd.string()); }), owner::Trouble::unopenable);
    EXPECT_FALSE(fs::exists(dir / "a.zedu"));
    EXPECT_NE(console.text().find("erreur sur " + odd.string()), std::string::npos);
}

TEST_F(Owner, AFileThatIsNotAPairingFileIsToldWithoutDroppingTheLocksOfThisProcess) {
    // Closing any descriptor of a file drops every lock the process holds on it, so the
    // report must not open the file while a writer of ours holds it.
    const fs::path other = dir / "notes.zedu";
    mvtest::foreign_sql(other, "create table notes(x); insert into notes values (1);");
    mvtest::ForeignLock ours(other, mvtest::ForeignLock::Hold::reserved);
    ConsoleCapture console;
    EXPECT_ANY_THROW(owner::read_info(other.string()));
    EXPECT_NE(console.text().find(other.string() + " n'est pas un fichier d'appariements"), std::string::npos)
        << console.text();
    EXPECT_THROW(mvtest::foreign_sql(other, "BEGIN IMMEDIATE; ROLLBACK;"), std::runtime_error)
        << "another program could write while our writer holds the file";
    ours.commit("insert into notes values (2);");
    EXPECT_NO_THROW(mvtest::foreign_sql(other, "BEGIN IMMEDIATE; ROLLBACK;"));
}

// ---- one connection, several threads ---------------------------------------------------

TEST_F(Owner, ThreadsSharingAFileNeverSplitAStatementFromItsRows) {
    auto reads = [&](int ref, const char* nom) {
        for (int i = 0; i < 150; ++i) {
            Value rows;
            owner::run(file, owner::Use::read, milliseconds(2000), [&](owner::Session& s) {
                s.cursor().execute("select Ref, Nom from joueur where Ref = ? or Ref = ? order by Ref", {ref, ref});
                std::this_thread::yield();
                rows = s.cursor().fetchrows();
            });
            if (rows.size() != 1 || rows[0]["Nom"] != nom) return false;
        }
        return true;
    };
    auto t1 = std::async(std::launch::async, reads, 1, "DUPONT");
    auto t2 = std::async(std::launch::async, reads, 2, "MARTIN");
    EXPECT_TRUE(t1.get());
    EXPECT_TRUE(t2.get());
}

TEST_F(Owner, ClosingWaitsForAUseInAnotherThread) {
    std::promise<void> started;
    std::atomic<bool> fetched_all{false};
    auto user = std::async(std::launch::async, [&] {
        Value rows;
        owner::run(file, owner::Use::read, milliseconds(2000), [&](owner::Session& s) {
            s.cursor().sql_execute("select Ref from joueur order by Ref");
            started.set_value();
            std::this_thread::sleep_for(milliseconds(200));
            rows = s.cursor().fetchrows();
            fetched_all = true;
        });
        return rows.size();
    });
    started.get_future().wait();
    ConsoleCapture quiet;
    mv::close_zached_db();
    EXPECT_TRUE(fetched_all.load());  // closed only after the other thread's last fetch
    EXPECT_EQ(user.get(), 5u);
    EXPECT_TRUE(mv::cache_keys(mv::DB_CACHE_SECTION).empty());
}

// ---- writes of several files, writes committed together -------------------------------

// Three pairing files and a run log.
class Writes : public ::testing::Test {
protected:
    void SetUp() override {
        mv::set_config_sys_section(dir.path() / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        for (const fs::path& f : {a, b, c}) four_players().write(f);
        mv::init_log(run_log.string());
    }
    void TearDown() override {
        ConsoleCapture quiet;
        mv::close_zached_db();
        mv::init_log("");
    }

    static Value flag(const fs::path& f, int ref) {
        Value rows = mv::exec3(f.string(), "select Pointe from joueur where Ref=" + std::to_string(ref), false, 0);
        return rows.size() == 1 ? rows[0]["Pointe"] : Value("<no row>");
    }
    std::string log_text() const { return fs::exists(run_log) ? mvtest::read_file(run_log) : std::string(); }

    // A write of player `ref`'s check-in flag in `f`, its audit line "checked <ref>": `inside`
    // runs in its transaction first; `told` gets how it ended.
    static owner::Write checkin_write(int ref, std::promise<owner::WriteEnd>& told, std::function<void()> inside = {}) {
        owner::Write w;
        w.deadline = Clock::now() + std::chrono::seconds(30);
        w.apply = [ref, inside](owner::Session& s) -> std::optional<std::string> {
            if (inside) inside();
            if (owner::set_checkin(s, ref, true, Value(four_names[ref - 1])) == 0) return std::nullopt;
            return "checked " + std::to_string(ref);
        };
        w.done = [&told](const owner::WriteEnd& end) { told.set_value(end); };
        return w;
    }
    static constexpr const char* four_names[] = {"DUPONT", "MARTIN", "PETIT", "ROUX"};

    mvtest::TempDir dir;
    fs::path a = dir / "a.zedu";
    fs::path b = dir / "b.zedu";
    fs::path c = dir / "c.zedu";
    fs::path run_log = dir / "mv.log";
};

// Two writes that wait, inside their transactions, until both are in theirs.
class Meeting {
public:
    // Whether the other came within a bound that only a write held out by it misses.
    bool arrive() {
        std::unique_lock lock(m_);
        ++in_;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_ >= 2; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int in_ = 0;
};

TEST_F(Writes, WritesToTwoFilesOverlapWhileAThirdIsCopied) {
    auto copying_c = std::make_unique<owner::Glock>(c.string(), owner::NO_WAIT);
    Meeting meeting;
    std::atomic<int> met{0};
    const auto meet = [&] {
        if (meeting.arrive()) ++met;
    };
    std::promise<owner::WriteEnd> told_a, told_b, told_c;
    owner::post_write(a.string(), checkin_write(1, told_a, meet));
    owner::post_write(b.string(), checkin_write(2, told_b, meet));
    owner::post_write(c.string(), checkin_write(3, told_c));
    auto end_a = told_a.get_future();
    auto end_b = told_b.get_future();
    auto end_c = told_c.get_future();
    ASSERT_EQ(end_a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(end_b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(met.load(), 2) << "the writes of a and b did not run at the same time";
    EXPECT_FALSE(end_a.get().error);
    EXPECT_FALSE(end_b.get().error);
    EXPECT_EQ(flag(a, 1), 1);
    EXPECT_EQ(flag(b, 2), 1);
    // The copied file's write waits for the copy, and goes through once it is over.
    EXPECT_EQ(end_c.wait_for(milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(flag(c, 3), 0);
    copying_c.reset();
    ASSERT_EQ(end_c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(end_c.get().error);
    EXPECT_EQ(flag(c, 3), 1);
}

TEST_F(Writes, ACopyTakesItsFilesGlockAndTheOtherFilesAreCopiedMeanwhile) {
    {
        const owner::Glock writing_c(c.string(), owner::NO_WAIT);
        EXPECT_EQ(trouble_of([&] { owner::copy(c.string(), dir / "c-copy.zedu", milliseconds(200)); }),
                  owner::Trouble::busy);
        EXPECT_FALSE(fs::exists(dir / "c-copy.zedu"));
        EXPECT_NO_THROW(owner::copy(a.string(), dir / "a-copy.zedu", milliseconds(200)));
    }
    EXPECT_NO_THROW(owner::copy(c.string(), dir / "c-copy.zedu", milliseconds(200)));
    EXPECT_EQ(mvtest::pairing_rows(dir / "c-copy.zedu"), mvtest::pairing_rows(c));
}

TEST_F(Writes, WritesWaitingForAFileShareOneCommitAndEachIsToldOnceItIsOnTheDisk) {
    // The file's worker is busy while the writes come.
    mvtest::HeldWorker held(a.string());
    mvtest::MadeFiles made(dir.path());

    struct Seen {
        owner::WriteEnd end;
        std::vector<Value> flags;  // players 1 to 4 when it was told
        bool line_there = false;
    };
    std::mutex seen_m;
    std::map<std::string, Seen> seen;
    const auto writer = [&](const std::string& name, std::function<std::optional<std::string>(owner::Session&)> apply) {
        owner::Write w;
        w.deadline = Clock::now() + std::chrono::seconds(30);
        w.apply = std::move(apply);
        w.done = [&, name](const owner::WriteEnd& end) {
            Seen s{end, {}, false};
            for (int ref = 1; ref <= 4; ++ref) s.flags.push_back(flag(a, ref));
            s.line_there = log_text().find("checked " + name + "\n") != std::string::npos ||
                           log_text().ends_with("checked " + name);
            std::lock_guard lock(seen_m);
            seen[name] = s;
        };
        owner::post_write(a.string(), std::move(w));
    };
    const auto check_in = [](int ref) {
        return [ref](owner::Session& s) -> std::optional<std::string> {
            owner::set_checkin(s, ref, true, Value(four_names[ref - 1]));
            return "checked " + std::to_string(ref);
        };
    };
    // A write whose statement fails and one whose check fails, before the others: each is
    // refused alone, without a change made.
    writer("failing", [](owner::Session& s) -> std::optional<std::string> {
        s.cursor().execute("update no_such_table set x = 1");
        return "checked failing";
    });
    writer("check", [](owner::Session&) -> std::optional<std::string> { throw owner::CheckFailed("no column"); });
    for (int ref = 1; ref <= 4; ++ref) writer(std::to_string(ref), check_in(ref));
    writer("nobody", [](owner::Session& s) -> std::optional<std::string> {
        if (owner::set_checkin(s, 99, true, Value("NOBODY")) != 0) return "checked nobody";
        return std::nullopt;
    });
    EXPECT_EQ(owner::waiting(a.string()), 7u);
    held.let_go();
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(seen_m);
            if (seen.size() == 7) break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::lock_guard lock(seen_m);
    ASSERT_EQ(seen.size(), 7u);
    // One transaction wrote the file: one journal made.
    EXPECT_EQ(made.made("a.zedu-journal"), 1);
    for (int ref = 1; ref <= 4; ++ref) {
        SCOPED_TRACE(ref);
        const Seen& s = seen[std::to_string(ref)];
        EXPECT_FALSE(s.end.error);
        // Told once the commit of all four was in the file and its line in the run log.
        EXPECT_EQ(s.flags, (std::vector<Value>{1, 1, 1, 1}));
        EXPECT_TRUE(s.line_there);
        ASSERT_TRUE(s.end.span);
        EXPECT_EQ(s.end.after_others, ref != 1);
    }
    EXPECT_EQ(seen["1"].end.span->after, seen["4"].end.span->before);
    EXPECT_NE(seen["1"].end.span->before, seen["1"].end.span->after);
    EXPECT_EQ(trouble_of([&] { std::rethrow_exception(seen["failing"].end.error); }), owner::Trouble::failed);
    EXPECT_FALSE(seen["check"].end.error);
    EXPECT_FALSE(seen["nobody"].end.error);
    EXPECT_FALSE(seen["nobody"].end.span);
    const std::string log = log_text();
    EXPECT_EQ(log.find("checked failing"), std::string::npos);
    EXPECT_EQ(log.find("checked nobody"), std::string::npos);
}

// What the writes of one commit keep builds one on another: a reader never meets the value
// kept for the first writes alone (the file as the commit left it holds them all), and a
// write that cannot build on them, or that builds nothing, leaves none of them kept.
TEST_F(Writes, WhatAWriteKeepsServesOnlyOnceEveryWriteOfItsCommitHasBuiltOnIt) {
    struct Case {
        const char* name;
        // What the second write of the commit does on its turn: keeps its own on top of the
        // first's, drops them, or has nothing to build (a check-in).
        enum { builds, drops, nothing } second;
        const char* kept_after;  // null: nothing kept
    };
    const Case cases[] = {
        {"both build", Case::builds, "first+second"},
        {"the second cannot", Case::drops, nullptr},
        {"the second builds nothing", Case::nothing, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("built:") + c.name;
        mvtest::HeldWorker held(a.string());
        // Between the first keep and the second, another thread looks.
        std::shared_ptr<const std::string> seen_between = std::make_shared<const std::string>("not looked");
        std::optional<owner::Version> after;
        // The value kept for the key, by another thread, however long ago the file changed.
        const auto kept_now = [&](const owner::Version&) {
            return std::async(std::launch::async, [&] { return owner::last_read<std::string>(a.string(), key); }).get();
        };
        std::promise<owner::WriteEnd> told_first, told_second;
        owner::Write first = checkin_write(1, told_first);
        first.committed = [&](const owner::WriteEnd& end) {
            after = end.span->after;
            owner::keep_written<std::string>(a.string(), key, {std::make_shared<const std::string>("first"), 5},
                                             end.span->after);
            seen_between = kept_now(end.span->after);
        };
        owner::Write second = checkin_write(2, told_second);
        if (c.second != Case::nothing) {
            second.committed = [&](const owner::WriteEnd& end) {
                EXPECT_TRUE(end.after_others);
                if (c.second == Case::drops) {
                    owner::drop_staged_keeps(a.string());
                    return;
                }
                const auto base = owner::kept<std::string>(a.string(), key, end.span->before);
                ASSERT_TRUE(base);  // the first's, seen by the worker
                owner::keep_written<std::string>(
                    a.string(), key, {std::make_shared<const std::string>(*base + "+second"), 12}, end.span->after);
            };
        }
        owner::post_write(a.string(), std::move(first));
        owner::post_write(a.string(), std::move(second));
        held.let_go();
        auto end_first = told_first.get_future();
        auto end_second = told_second.get_future();
        ASSERT_EQ(end_second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(end_first.get().error);
        EXPECT_FALSE(end_second.get().error);
        ASSERT_TRUE(after);
        EXPECT_FALSE(seen_between) << *seen_between;
        const auto kept_after = kept_now(*after);
        if (c.kept_after) {
            ASSERT_TRUE(kept_after);
            EXPECT_EQ(*kept_after, c.kept_after);
        } else {
            EXPECT_FALSE(kept_after) << *kept_after;
        }
    }
}

// ---- workers ---------------------------------------------------------------------------

TEST(Workers, JobsOfOneFileRunInOrderAndOtherFilesAreNotHeldUp) {
    std::promise<void> go;
    std::shared_future<void> go_on = go.get_future().share();
    std::vector<int> order;
    std::mutex order_m;
    std::atomic<int> done{0};
    owner::post("/a.zedu", [&] {
        go_on.wait();
        std::lock_guard lk(order_m);
        order.push_back(0);
        ++done;
    });
    for (int i = 1; i <= 5; ++i)
        owner::post("/a.zedu", [&, i] {
            std::lock_guard lk(order_m);
            order.push_back(i);
            ++done;
        });
    std::promise<void> other_done;
    owner::post("/b.zedu", [&] { other_done.set_value(); });
    EXPECT_EQ(other_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // The queue of a file has a bound: the job past it is refused at once.
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        try {
            owner::post("/a.zedu", [&] { ++done; });
        } catch (const owner::FileError& e) {
            EXPECT_EQ(e.trouble(), owner::Trouble::busy);
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
    go.set_value();
    const int expected = 6 + 100 - refused;
    for (int i = 0; i < 500 && done.load() < expected; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(done.load(), expected);
    std::lock_guard lk(order_m);
    EXPECT_EQ(std::vector<int>(order.begin(), order.end()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Each file's worker carries the file's name, as top -H and /proc show it (cut to the 15
// bytes the kernel keeps).
TEST(Workers, AFilesWorkerIsNamedAfterTheFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"/event/open.zedu", "file:open.zedu"},
        {"/event/cumulatif-DEMO.zedu.db", "file:cumulatif-"},
        {"pointage", "file:pointage"},
    };
    for (const auto& [key, shown] : cases) {
        std::promise<std::string> name;
        owner::post(key, [&] {
            std::ifstream in("/proc/thread-self/comm");
            std::string text;
            std::getline(in, text);
            name.set_value(text);
        });
        auto seen = name.get_future();
        ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready) << key;
        EXPECT_EQ(seen.get(), shown) << key;
    }
}

TEST(Workers, AFilesWorkerStaysForItsNextJobsInsteadOfAThreadForEach) {
    const auto thread_of_a_job = [] {
        std::promise<pid_t> thread;
        owner::post("/stays.zedu", [&] { thread.set_value(::gettid()); });
        return thread.get_future().get();
    };
    const pid_t first = thread_of_a_job();
    for (int i = 0; i < 3; ++i) {
        // Long enough for a worker that ends with its queue to have ended.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(thread_of_a_job(), first);
    }
}

TEST(Workers, StoppingAnswersTheQueuedJobsAndTheNextPostStartsAgain) {
    std::promise<void> go;
    std::shared_future<void> go_on = go.get_future().share();
    std::promise<void> first_started;
    std::atomic<int> ran{0}, not_run{0};
    owner::post("/stop.zedu", [&] {
        first_started.set_value();
        go_on.wait();
        ++ran;
    });
    for (int i = 0; i < 5; ++i)
        owner::post(
            "/stop.zedu", [&] { ++ran; }, [&] { ++not_run; });
    first_started.get_future().wait();
    auto stop = std::async(std::launch::async, [] {
        ConsoleCapture quiet;
        mv::close_zached_db();
    });
    // The stop waits for the job running; the queued ones are answered without running.
    EXPECT_EQ(stop.wait_for(milliseconds(300)), std::future_status::timeout);
    go.set_value();
    stop.get();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(not_run.load(), 5);

    std::promise<void> again;
    owner::post("/stop.zedu", [&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(BusyWait, SettingInSecondsWithADefaultAndABound) {
    mvtest::TempDir dir;
    mv::set_config_sys_section(dir.path() / "config.ini");
    const std::pair<const char*, long long> cases[] = {
        {"", 5000}, {"2", 2000}, {"0.5", 500}, {"0", 0}, {"600", 60000}, {"abc", 5000}, {"-1", 5000}, {"3s", 5000},
    };
    for (const auto& [text, ms] : cases) {
        SCOPED_TRACE(text);
        mv::setcfg("general", "busy_wait", text);
        EXPECT_EQ(owner::busy_wait().count(), ms);
    }
}

}  // namespace

// ---- reads kept until the file changes -------------------------------------------------

using Names = std::vector<std::string>;

class Kept : public Owner {
protected:
    void SetUp() override {
        Owner::SetUp();
        ConsoleCapture quiet;
        mv::close_zached_db();  // an empty store
    }

    // The players' names as a kept read of `key`, counting the reads of the file.
    owner::Kept<Names> names(const std::string& key = "noms") {
        return owner::kept_read<Names>(file, key, [&] {
            ++reads;
            auto v = std::make_shared<Names>(noms());
            return owner::Reading<Names>{v, 100};
        });
    }
    // A value of `bytes` under `key` that reads nothing.
    owner::Kept<int> made(const std::string& key, int value, std::size_t bytes) {
        return owner::kept_read<int>(file, key, [&] {
            return owner::Reading<int>{std::make_shared<int>(value), bytes};
        });
    }
    owner::Version version() const {
        const auto v = owner::version_of(file);
        EXPECT_TRUE(v.has_value());
        return v.value_or(owner::Version{});
    }

    int reads = 0;
};

TEST_F(Kept, AFileIsReadOncePerVersionAndAgainAfterEveryChange) {
    const auto first = version();
    EXPECT_EQ(*names().value, (Names{"DUPONT", "MARTIN", "PETIT", "ROUX", "SEUL"}));
    EXPECT_EQ(*names().value, (Names{"DUPONT", "MARTIN", "PETIT", "ROUX", "SEUL"}));
    EXPECT_EQ(reads, 1);
    ASSERT_NE(owner::kept<Names>(file, "noms", first), nullptr);

    struct Change {
        const char* what;
        std::function<void()> make;
        const char* first_nom;
    };
    const Change changes[] = {
        {"another program's update",
         [&] { mvtest::foreign_sql(file_path, "update joueur set Nom='DURAND' where Ref=1"); }, "DURAND"},
        {"a copy renamed over the file",
         [&] {
             mvtest::replace_by_rename(file_path, [](const fs::path& copy) {
                 mvtest::foreign_sql(copy, "update joueur set Nom='BLANC' where Ref=1");
             });
         },
         "BLANC"},
        {"a write of the server's own",
         [&] { EXPECT_EQ(owner::set_checkin(file, 2, true, "MARTIN", milliseconds(2000)), 1); }, "BLANC"},
    };
    int expected_reads = 1;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // Past the time granularity of the file system: the change gives another version.
        std::this_thread::sleep_for(milliseconds(20));
        c.make();
        EXPECT_NE(version(), first);
        const auto now = names();
        EXPECT_TRUE(now.current);
        EXPECT_EQ(now.value->front(), c.first_nom);
        EXPECT_EQ(reads, ++expected_reads);
        names();
        EXPECT_EQ(reads, expected_reads);
    }
}

TEST_F(Kept, ACommitOfOursEndsWhatWasReadBeforeIt) {
    const auto before = version();
    names();
    ASSERT_NE(owner::kept<Names>(file, "noms", before), nullptr);
    // Asked with the version seen before the write (as a request that began before it
    // would): nothing serves, whether or not the write changed what stat shows.
    EXPECT_EQ(owner::set_checkin(file, 2, true, "MARTIN", milliseconds(2000)), 1);
    EXPECT_EQ(owner::kept<Names>(file, "noms", before), nullptr);
    bool due = false;
    EXPECT_EQ(owner::kept_or_due<Names>(file, "noms", before, due), nullptr);
    // Nor as the last read: while another program locks the file, the read is refused
    // rather than answered from before the commit.
    EXPECT_EQ(owner::last_read<Names>(file, "noms"), nullptr);
    {
        mvtest::ForeignLock lock(file_path);
        EXPECT_EQ(trouble_of([&] { names(); }), owner::Trouble::busy);
    }

    // A read during which a commit of ours happens is answered but not kept: it may hold
    // what was there before the commit.
    const auto during = owner::kept_read<Names>(file, "noms", [&] {
        ++reads;
        auto v = std::make_shared<Names>(noms());
        EXPECT_TRUE(enter(1, 2, 3, 1).written);
        return owner::Reading<Names>{v, 100};
    });
    EXPECT_TRUE(during.current);
    EXPECT_EQ(owner::kept<Names>(file, "noms", version()), nullptr);
    const int reads_before = reads;
    names();
    EXPECT_EQ(reads, reads_before + 1);
}

// A write of ours announced (Keeping): until it has kept what it makes, a reader that finds
// nothing for the file as it is gets the value kept for the file just before the commit (not
// as current, so nothing is kept from it; on the loop too), or, for a key without one, waits
// for what the write keeps instead of reading the file; afterwards what it kept serves. A
// write that ends without keeping leaves the readers to read the file.
TEST_F(Kept, ReadersOfAnAnnouncedWriteGetWhatItKeeps) {
    const Names names_before{"DUPONT", "MARTIN", "PETIT", "ROUX", "SEUL"};
    EXPECT_EQ(*names().value, names_before);
    owner::Keeping keeping(file);
    std::optional<owner::WriteSpan> span;
    ASSERT_EQ(owner::set_checkin(file, 2, true, "MARTIN", milliseconds(2000), {}, &span), 1);
    ASSERT_TRUE(span.has_value());
    const auto during = names();
    EXPECT_FALSE(during.current);
    EXPECT_EQ(*during.value, names_before);
    EXPECT_EQ(reads, 1);
    bool due = false;
    const auto on_loop = owner::kept_or_due<Names>(file, "noms", version(), due);
    ASSERT_NE(on_loop, nullptr);
    EXPECT_EQ(*on_loop, names_before);

    // A key never read, asked meanwhile from another thread: it waits for the write.
    std::atomic<int> other_reads{0};
    auto waiting = std::async(std::launch::async, [&] {
        return owner::kept_read<Names>(file, "autres", [&] {
            ++other_reads;
            return owner::Reading<Names>{std::make_shared<Names>(Names{"LU"}), 10};
        });
    });
    std::this_thread::sleep_for(milliseconds(100));
    owner::keep_written<Names>(file, "autres", {std::make_shared<Names>(Names{"GARDÉ"}), 10}, *span);
    owner::keep_written<Names>(file, "noms", {std::make_shared<Names>(Names{"NOUVEAU"}), 10}, *span);
    keeping.end();
    const auto got = waiting.get();
    EXPECT_TRUE(got.current);
    EXPECT_EQ(*got.value, Names{"GARDÉ"});
    EXPECT_EQ(other_reads.load(), 0);
    const auto after = names();
    EXPECT_TRUE(after.current);
    EXPECT_EQ(*after.value, Names{"NOUVEAU"});
    EXPECT_EQ(reads, 1);
    const auto kept_on_loop = owner::kept_or_due<Names>(file, "noms", version(), due);
    ASSERT_NE(kept_on_loop, nullptr);
    EXPECT_EQ(*kept_on_loop, Names{"NOUVEAU"});

    {
        owner::Keeping nothing_kept(file);
        ASSERT_EQ(owner::set_checkin(file, 2, false, "MARTIN", milliseconds(2000)), 1);
        EXPECT_EQ(*names().value, Names{"NOUVEAU"});
        EXPECT_EQ(reads, 1);
    }
    EXPECT_EQ(owner::kept_or_due<Names>(file, "noms", version(), due), nullptr);
    EXPECT_EQ(*names().value, names_before);
    EXPECT_EQ(reads, 2);
}

// Another thread's write of ours (the check-in of a pairing file made on the check-in's
// worker), answered while a write is announced (before its commit, between its commit and
// what it keeps, or after it has kept it): nobody is given the file as it was before that
// answer, though until it the value kept from before the announced write's commit serves.
TEST_F(Kept, AWriteAnsweredMeanwhileIsNeverServedFromBeforeIt) {
    bool pointe3 = true;
    const auto other_write = [&] {
        std::async(std::launch::async, [&] {
            EXPECT_EQ(owner::set_checkin(file, 3, pointe3, "PETIT", milliseconds(2000)), 1);
        }).get();
        pointe3 = !pointe3;
    };
    // Whether the names are read from the file again, not served as they were kept.
    const auto read_again = [&] {
        const int before = reads;
        names();
        return reads == before + 1;
    };
    bool due = false;
    names();
    {
        owner::Keeping keeping(file);
        other_write();
        EXPECT_EQ(owner::kept_or_due<Names>(file, "noms", version(), due), nullptr);
        EXPECT_TRUE(read_again());
    }
    struct Case {
        const char* what;
        bool kept_first;  // the announced write keeps what it makes before the other commits
    };
    const Case cases[] = {{"the other commit, then kept", false}, {"kept, then the other commit", true}};
    bool pointe2 = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        names();
        owner::Keeping keeping(file);
        std::optional<owner::WriteSpan> span;
        ASSERT_EQ(owner::set_checkin(file, 2, pointe2, "MARTIN", milliseconds(2000), {}, &span), 1);
        ASSERT_TRUE(span.has_value());
        pointe2 = !pointe2;
        EXPECT_NE(owner::kept_or_due<Names>(file, "noms", version(), due), nullptr) << "the value before the commit";
        if (c.kept_first) owner::keep_written<Names>(file, "noms", {std::make_shared<Names>(noms()), 10}, *span);
        other_write();
        EXPECT_EQ(owner::kept_or_due<Names>(file, "noms", version(), due), nullptr);
        if (!c.kept_first) {
            owner::keep_written<Names>(file, "noms", {std::make_shared<Names>(noms()), 10}, *span);
            EXPECT_EQ(owner::kept_or_due<Names>(file, "noms", version(), due), nullptr);
        }
        keeping.end();
        EXPECT_TRUE(read_again());
    }
}

// A written entry tells the versions a reader records on either side of its commit: before
// it, the file's version as read before the write only when nobody changed the file in
// between; after it, the version a reader finds next. In each journal mode.
TEST_F(Kept, AnEntryTellsTheVersionsEitherSideOfItsCommit) {
    struct Case {
        const char* journal;
        bool other_commits_first;  // another program changes the file after the first read
    };
    const Case cases[] = {{"DELETE", false}, {"DELETE", true}, {"WAL", false}, {"WAL", true}};
    int code = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.journal) + (c.other_commits_first ? ", another program first" : ""));
        mvtest::foreign_sql(file_path, std::string("PRAGMA journal_mode=") + c.journal + ";");
        noms();  // the file read in its new mode (a log appears with that read)
        const auto read_before = owner::version_read(file);
        ASSERT_TRUE(read_before.has_value());
        if (c.other_commits_first) {
            // Past the time granularity of the file system: the change gives another version.
            std::this_thread::sleep_for(milliseconds(20));
            mvtest::foreign_sql(file_path, "update joueur set Fixe = Fixe + 1 where Ref = 5");
        }
        code = 4 - code;
        const auto out = owner::enter_result(file, owner::Entry::correction, {1, 1, 2}, code, 4 - code,
                                             milliseconds(2000));
        ASSERT_TRUE(out.written);
        ASSERT_TRUE(out.span.has_value());
        EXPECT_EQ(out.span->before == *read_before, !c.other_commits_first);
        EXPECT_EQ(out.span->after, owner::version_read(file));
    }
}

TEST_F(Kept, AValueReadJustAfterAChangeIsConfirmedOnceTheMarginIsOver) {
    // The file was written a moment ago: another change within the same tick of the file
    // system's clock would leave the version as it is.
    const auto v = version();
    names();
    ASSERT_NE(owner::kept<Names>(file, "noms", v), nullptr);
    bool due = true;
    EXPECT_NE(owner::kept_or_due<Names>(file, "noms", v, due), nullptr);
    EXPECT_FALSE(due);
    std::this_thread::sleep_for(mv::racy_margin + milliseconds(100));
    EXPECT_EQ(owner::kept<Names>(file, "noms", v), nullptr);
    // A caller that cannot wait is served the value and asked, once, to have it read again.
    EXPECT_NE(owner::kept_or_due<Names>(file, "noms", v, due), nullptr);
    EXPECT_TRUE(due);
    EXPECT_NE(owner::kept_or_due<Names>(file, "noms", v, due), nullptr);
    EXPECT_FALSE(due);
    // Never past a commit of ours, nor for another version.
    auto other = v;
    other.size += 1;
    EXPECT_EQ(owner::kept_or_due<Names>(file, "noms", other, due), nullptr);
    // Asked again, the file's connection shows no other commit since the read: the value
    // serves on without a read, for as long as the file keeps that version.
    names();
    EXPECT_EQ(reads, 1);
    EXPECT_NE(owner::kept<Names>(file, "noms", v), nullptr);
    names();
    EXPECT_EQ(reads, 1);
}

// Past the margin, a value is confirmed only when no other program has committed since it was
// read, whatever the version a caller saw: one whose change stat could not tell (within one
// tick of the clock) is read again. The writer's own look-up (kept_sure) and a read alike.
TEST_F(Kept, PastTheMarginAValueAnotherProgramCommittedAfterIsNotConfirmed) {
    for (const bool other_commits : {false, true}) {
        SCOPED_TRACE(other_commits ? "another program commits" : "nobody commits");
        std::this_thread::sleep_for(milliseconds(20));
        mvtest::foreign_sql(file_path, "update joueur set Fixe = Fixe + 1 where Ref = 5");
        const auto v = version();
        const int reads_before = reads;
        names();
        ASSERT_EQ(reads, reads_before + 1);
        std::this_thread::sleep_for(mv::racy_margin + milliseconds(100));
        // The version the reader saw, as a change within the same tick would leave it.
        if (other_commits) mvtest::foreign_sql(file_path, "update joueur set Fixe = Fixe + 1 where Ref = 5");
        EXPECT_EQ(owner::kept_sure<Names>(file, "noms", v) != nullptr, !other_commits);
    }
}

TEST_F(Kept, WhileAnotherProgramLocksTheFileTheLastReadServes) {
    names();
    std::this_thread::sleep_for(milliseconds(20));
    mvtest::foreign_sql(file_path, "update joueur set Nom='DURAND' where Ref=1");
    {
        mvtest::ForeignLock lock(file_path);
        const auto t0 = Clock::now();
        const auto served = names();
        EXPECT_LT(ms_since(t0), mvtest::kAnsweredAtOnce.count());
        EXPECT_FALSE(served.current);
        EXPECT_EQ(served.value->front(), "DUPONT");
        EXPECT_EQ(reads, 1);  // found busy before the read
        // Nothing read before: the error.
        EXPECT_EQ(trouble_of([&] { names("jamais lu"); }), owner::Trouble::busy);
    }
    const auto after = names();
    EXPECT_TRUE(after.current);
    EXPECT_EQ(after.value->front(), "DURAND");
}

TEST_F(Kept, TheStoreKeepsToItsBounds) {
    mv::setcfg("general", "read_cache_mb", "1");
    // Half the setting: the web server's compressed static files have the other half.
    ASSERT_EQ(owner::read_cache_share(), std::size_t{1} << 19);
    for (int i = 0; i < 10; ++i) made("big" + std::to_string(i), i, 200 * 1024);
    EXPECT_LE(owner::kept_size().second, std::size_t{1} << 19);
    EXPECT_EQ(owner::kept<int>(file, "big0", version()), nullptr);  // the least recently used went
    ASSERT_NE(owner::kept<int>(file, "big9", version()), nullptr);
    EXPECT_EQ(*owner::kept<int>(file, "big9", version()), 9);

    // Larger than the whole bound: answered, not kept.
    EXPECT_EQ(*made("huge", 7, 2 << 20).value, 7);
    EXPECT_EQ(owner::kept<int>(file, "huge", version()), nullptr);

    mv::setcfg("general", "read_cache_mb", "64");
    for (std::size_t i = 0; i < owner::kKeptEntries + 100; ++i) made("small" + std::to_string(i), 1, 10);
    EXPECT_EQ(owner::kept_size().first, owner::kKeptEntries);
    EXPECT_EQ(owner::kept<int>(file, "small0", version()), nullptr);

    // A value of another type under a key is not taken for it.
    EXPECT_EQ(owner::kept<Names>(file, "small" + std::to_string(owner::kKeptEntries + 99), version()), nullptr);

    // 0 keeps nothing; the reads are still answered.
    mv::setcfg("general", "read_cache_mb", "0");
    mv::close_zached_db();
    EXPECT_EQ(names().value->size(), 5u);
    EXPECT_EQ(names().value->size(), 5u);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(owner::kept_size().first, 0u);
}

TEST_F(Kept, ThreadsShareTheStoreWhileCommitsEndWhatTheyRead) {
    mv::setcfg("general", "read_cache_mb", "1");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string key = "k" + std::to_string(i % 7);
                const int want = static_cast<int>(i % 7);
                const auto got = owner::kept_read<int>(file, key, [&] {
                    return owner::Reading<int>{std::make_shared<int>(want), 50 * 1024};
                });
                if (!got.value || *got.value != want) ++wrong;
                if (auto last = owner::last_read<int>(file, key); last && *last != want) ++wrong;
                if ((i + t) % 25 == 0) owner::forget(file);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(owner::kept_size().second, std::size_t{1} << 20);
}
