// The copies of a pairing file that the workers make (a backup, the federation upload) hold
// every committed result in either journal mode, and leave the locks that this process holds
// on the file as they were: another program still finds it locked, and its log stays.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/settings.h"
#include "support/console.h"
#include "support/foreignlock.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "tasks/backupper.h"
#include "tasks/fakesites.h"
#include "tasks/publisher.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;
namespace owner = mv::pairingfile;
using namespace mv;

namespace {

// This process's entries in /proc/locks for the file (kind, type, range), in order.
std::vector<std::string> own_locks(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {"no file"};
    const std::string pid = std::to_string(::getpid());
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::vector<std::string> found;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, type, owner, where, start, end;
        fields >> number >> kind >> mode >> type >> owner >> where >> start >> end;
        if (owner == pid && where.size() > inode.size() && where.ends_with(inode))
            found.push_back(kind + " " + type + " " + start + "-" + end);
    }
    return found;
}

// Descriptors of this process on files that are gone.
std::vector<std::string> deleted_open_files() {
    std::vector<std::string> gone;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.ends_with(" (deleted)")) gone.push_back(target);
    }
    return gone;
}

bool foreign_can(const fs::path& file, const std::string& sql) {
    try {
        mvtest::foreign_sql(file, sql);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

class FileCopies : public ::testing::TestWithParam<const char*> {
protected:
    mvtest::TempDir dir;

    void SetUp() override {
        set_config_sys_section(dir / "config.ini");
        setcfg("general", "odbc", "SQLite3");
        owner::close_all();
    }
    void TearDown() override { owner::close_all(); }
};

TEST_P(FileCopies, HoldEveryAnsweredResultAndLeaveThisProcesssLocks) {
    const fs::path file = dir / "open.zedu";
    pf::Tournament t = pf::tournament("Open", 3, "12345");
    for (int i = 0; i < 8; ++i) t.add("JOUEUR" + std::to_string(i), "Pat", 1500 + i);
    for (int b = 0; b < 4; ++b) t.pair(1, 2 * b + 1, 2 * b + 2);
    t.write(file);
    mvtest::foreign_sql(file, std::string("PRAGMA journal_mode=") + GetParam() + ";");
    std::ofstream(dir / "event.yaml") << "event:\n  name: Test\ntournois:\n  - \"A;open.zedu;12345;s3cret;1\"\n";
    load_event_info((dir / "event.yaml").string(), true);
    mvtest::FakeFedSite fed;
    mvtest::set_site_setting("ffe_site", fed.base());
    mvtest::set_site_setting("orvanta_site", mvtest::refused_base());

    // Results answered as written, and another program's commit (a check-in) on the file.
    for (int b = 0; b < 3; ++b) {
        const auto entry = owner::enter_result(file.string(), owner::Entry::first, {1, 2 * b + 1, 2 * b + 2}, 3, 1,
                                               owner::busy_wait());
        ASSERT_TRUE(entry.written) << b;
    }
    mvtest::foreign_sql(file, "update joueur set Pointe = 1 where Ref = 8;");

    // A lock of this process held through the copies (a connection of its own in this
    // process): a writer's, before its commit.
    mvtest::ForeignLock ours(file, mvtest::ForeignLock::Hold::reserved);
    const std::vector<std::string> locks_before = own_locks(file);
    ASSERT_FALSE(locks_before.empty());

    mvtest::ConsoleCapture console;
    Event stop;
    exec_auto_save(stop);
    publish_tournoi_protected(stop, true);

    EXPECT_EQ(own_locks(file), locks_before);
    EXPECT_FALSE(foreign_can(file, "BEGIN IMMEDIATE; ROLLBACK;")) << "another program writes while ours is held";
    // Another program opens, reads and closes the file: it is not the last user.
    EXPECT_TRUE(foreign_can(file, "select count(*) from joueur;"));
    if (std::string(GetParam()) == "WAL") {
        EXPECT_TRUE(fs::exists(file.string() + "-wal"));
        EXPECT_TRUE(fs::exists(file.string() + "-shm"));
    }
    EXPECT_EQ(deleted_open_files(), std::vector<std::string>{});
    ours.release();
    EXPECT_TRUE(console.has_line("backup OK")) << console.text();

    fs::path backup;
    for (const auto& e : fs::directory_iterator(dir / "auto_save"))
        if (e.is_directory()) backup = e.path() / "open.zedu";
    fs::path uploaded = dir / "uploaded.zedu";
    for (const auto& request : fed.requests())
        for (const auto& part : request.files) std::ofstream(uploaded, std::ios::binary) << part.content;
    ASSERT_TRUE(fs::exists(backup)) << console.text();
    ASSERT_TRUE(fs::exists(uploaded)) << console.text();

    const std::string results = "select Rd01Res from joueur where Ref <= 6 order by Ref";
    for (const fs::path& copy : {backup, uploaded}) {
        SCOPED_TRACE(copy.string());
        EXPECT_EQ(mvtest::sqlite_texts(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(mvtest::sqlite_texts(copy, results), (std::vector<std::string>{"3", "1", "3", "1", "3", "1"}));
        EXPECT_EQ(mvtest::sqlite_texts(copy, "select Pointe from joueur where Ref = 8"), std::vector<std::string>{"1"});
    }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, FileCopies, ::testing::Values("WAL", "DELETE"));

}  // namespace
