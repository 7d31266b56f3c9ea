/*
 * Checks how tournament file names are worked out, first from settings keys and then from text
 * list files. The fixture points the settings at a fresh temporary folder before each test; the
 * tests then write keys or files and compare the names returned. Settings are reached through free
 * functions rather than an object owned by the test, so tests that count on empty sections clear
 * them first. The list tests also check the console messages, the errors for malformed lines and
 * the cached reading.
 */
#include "eventdb/tourneyfiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/console.h"
#include "foundation/settings.h"
#include "support/console.h"
#include "support/tempdir.h"

namespace {

using mv::Value;

using mvtest::ConsoleCapture;

class TourneyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        mv::set_config_sys_section(dir_.path() / "config.ini");
        // Read only after the config file is set, because the expected names are built from this
        // value. The list tests need it to name the temporary folder, where they write their
        // files.
        ini_dir_ = mv::getcfg(mv::SYS_SECTION, "ini_dir");
    }

    // Empties the keys of one tournament section (an empty value reads like an absent one).
    static void clear_section(int n) {
        const std::string s = "Tournoi-" + std::to_string(n);
        for (const char* key : {"File", "NoHomologation", "abrv"}) mv::setcfg(s, key, "");
    }

    mvtest::TempDir dir_;
    std::string ini_dir_;
};

// Runs first so that, in a fresh settings object, `source` and `Display1` are really absent.
TEST_F(TourneyFiles, AbsentKeysTakeTheirDefaults) {
    // With no `source` and no explicit file, the name is built from `ini_dir` and `abville`: "XYZ"
    // gives cumulatif-XYZ.zedu.
    mv::setcfg("Event", "abville", "XYZ");
    EXPECT_EQ(mv::get_source_fname(), ini_dir_ + "/cumulatif-XYZ.zedu");
    EXPECT_EQ(mv::get_source_fname("db"), ini_dir_ + "/cumulatif-XYZ.zedu");

    // Two complete sections without Display1 share the label "section": the later one wins.
    for (int n = 1; n <= 9; ++n) clear_section(n);
    // Both sections yield a valid name, 222-XYZ-.zedu and 555-XYZ-.zedu, so only the clash of
    // labels can drop one. The empty `abrv` still leaves its hyphen before the extension.
    mv::setcfg("Tournoi-2", "NoHomologation", "222");
    mv::setcfg("Tournoi-5", "NoHomologation", "555");
    EXPECT_EQ(mv::get_ini_dict_tournoi_fname(), (Value{{"section", ini_dir_ + "/555-XYZ-.zedu"}}));
}

TEST_F(TourneyFiles, SourceFileFromSettings) {
    // One row of settings and the name they must give. `entry` is the argument of the call,
    // `file`, `nohomolog` and `abrv` fill section Tournoi-2, and `twelve` is the File key of
    // Tournoi-12.
    struct Case {
        const char* what;
        std::string entry, mdb, db, source, abville, ini_dir, file, nohomolog, abrv, twelve;
        std::string expected;
    };
    // An explicit `mdb` or `db` wins over everything else. Otherwise source "0" selects the
    // cumulative file and another number selects its section: "2" with 55555, XYZ and A gives
    // /ev/55555-XYZ-A.zedu.
    const std::vector<Case> cases = {
        {"explicit mdb kept as written", "mdb", R"(D:\data\event.zedu)", "", "0", "XYZ", "/ev", "", "", "", "",
         R"(D:\data\event.zedu)"},
        {"relative mdb stays relative", "mdb", "rel/event.zedu", "", "0", "XYZ", "/ev", "", "", "", "",
         "rel/event.zedu"},
        {"cumulative file in ini_dir", "mdb", "", "", "0", "XYZ", "/ev", "", "", "", "", "/ev/cumulatif-XYZ.zedu"},
        {"cumulative without abville", "mdb", "", "", "0", "", "/ev", "", "", "", "", "/ev/cumulatif-.zedu"},
        {"cumulative without ini_dir", "mdb", "", "", "0", "XYZ", "", "", "", "", "", "cumulatif-XYZ.zedu"},
        {"ini_dir ending with a separator", "mdb", "", "", "0", "XYZ", "/ev/", "", "", "", "",
         "/ev/cumulatif-XYZ.zedu"},
        {"entry db reads its own key", "db", "other.zedu", "lite/base", "0", "XYZ", "/ev", "", "", "", "", "lite/base"},
        {"entry db falls back like mdb", "db", "other.zedu", "", "0", "XYZ", "/ev", "", "", "", "",
         "/ev/cumulatif-XYZ.zedu"},
        {"explicit File of the source section", "mdb", "", "", "2", "", "/ev", "t2.zedu", "55555", "A", "", "t2.zedu"},
        {"standard name of the source section", "mdb", "", "", "2", "XYZ", "/ev", "", "55555", "A", "",
         "/ev/55555-XYZ-A.zedu"},
        {"standard name without abrv", "mdb", "", "", "2", "XYZ", "/ev", "", "55555", "", "", "/ev/55555-XYZ-.zedu"},
        {"no abville: no name", "mdb", "", "", "2", "", "/ev", "", "55555", "A", "", ""},
        {"no homologation number: no name", "mdb", "", "", "2", "XYZ", "/ev", "", "", "A", "", ""},
        {"numbers beyond 9 name their section", "mdb", "", "", "12", "XYZ", "/ev", "", "", "", "t12.zedu", "t12.zedu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every key is written for every row, even when empty, so that no value from the previous
        // row can leak into this one.
        mv::setcfg("pointage", "mdb", c.mdb);
        mv::setcfg("pointage", "db", c.db);
        mv::setcfg("pointage", "source", c.source);
        mv::setcfg("Event", "abville", c.abville);
        mv::setcfg(mv::SYS_SECTION, "ini_dir", c.ini_dir);
        mv::setcfg("Tournoi-2", "File", c.file);
        mv::setcfg("Tournoi-2", "NoHomologation", c.nohomolog);
        mv::setcfg("Tournoi-2", "abrv", c.abrv);
        mv::setcfg("Tournoi-12", "File", c.twelve);
        EXPECT_EQ(mv::get_source_fname(c.entry), c.expected);
    }
}

TEST_F(TourneyFiles, SectionFolderAndName) {
    mv::setcfg("Event", "abville", "XYZ");
    // Three situations: section 7 has an explicit File, section 8 has what a standard name needs,
    // and section 9 has only `abrv`, which is not enough to build a name.
    mv::setcfg("Tournoi-7", "File", "t2.zedu");
    mv::setcfg("Tournoi-8", "NoHomologation", "55555");
    mv::setcfg("Tournoi-8", "abrv", "A");
    mv::setcfg("Tournoi-9", "abrv", "A");
    using Pair = std::pair<std::string, std::string>;
    // An explicit File comes back with an empty folder part, so joining the two parts later leaves
    // the name exactly as written.
    EXPECT_EQ(mv::get_dir_and_fname_tournoi("Tournoi-7"), (Pair{"", "t2.zedu"}));
    EXPECT_EQ(mv::get_dir_and_fname_tournoi("Tournoi-8"), (Pair{ini_dir_, "55555-XYZ-A.zedu"}));
    EXPECT_EQ(mv::get_dir_and_fname_tournoi("Tournoi-9"), (Pair{"", ""}));
    EXPECT_EQ(mv::get_standard_tournoi_fname("Tournoi-7"), "t2.zedu");
    EXPECT_EQ(mv::get_standard_tournoi_fname("Tournoi-8"), ini_dir_ + "/55555-XYZ-A.zedu");
    // No name means an empty string, not the bare folder.
    EXPECT_EQ(mv::get_standard_tournoi_fname("Tournoi-9"), "");
}

TEST_F(TourneyFiles, NineNumberedSectionsListedInOrder) {
    mv::setcfg("Event", "abville", "XYZ");
    // Other tests fill some of these sections, and a leftover key would add an unexpected file to
    // the results.
    for (int n = 1; n <= 9; ++n) clear_section(n);
    mv::setcfg("Tournoi-1", "NoHomologation", "111");
    mv::setcfg("Tournoi-3", "File", "/data/t3.zedu");
    // Section 10 has a usable number but lies outside 1 to 9, so it must appear in neither result.
    mv::setcfg("Tournoi-10", "NoHomologation", "1010");
    mv::setcfg("Tournoi-1", "Display1", "Open");
    mv::setcfg("Tournoi-3", "Display1", "Rapide");

    // Sections without a name are left out instead of giving empty entries: only 1 and 3 remain,
    // in numeric order.
    EXPECT_EQ(mv::get_ini_list_tournoi_fname(),
              (std::vector<std::string>{ini_dir_ + "/111-XYZ-.zedu", "/data/t3.zedu"}));
    EXPECT_EQ(mv::get_ini_dict_tournoi_fname(),
              (Value{{"Open", ini_dir_ + "/111-XYZ-.zedu"}, {"Rapide", "/data/t3.zedu"}}));
}

TEST_F(TourneyFiles, ListFileSkipsBlankAndMissingLines) {
    dir_.write("t1.zedu", "");
    dir_.write("tournoi..list", "\na;b;t1.zedu;x;Open A\r\na,b,t2.zedu,x,Open B\n ;b;t9.zedu;x;No id\n");
    ConsoleCapture console;
    const Value map = mv::get_tournoi_list_not_used((dir_.path() / "tournoi..list").string());
    // The third field is taken unchanged: relative to the working folder, where t1.zedu is not.
    EXPECT_EQ(map, Value::object());
    EXPECT_EQ(console.text(),
              "#####File not exist 2:a;b;t1.zedu;x;Open A\n =>t1.zedu\n"
              "#####File not exist 3:a,b,t2.zedu,x,Open B\n =>t2.zedu\n");

    // Drops the messages of the first reader, so the next check sees only those of the second.
    console.clear();
    const Value listed = mv::get_list_tournoi_fname_not_used();
    const std::string t1 = ini_dir_ + "/t1.zedu";
    const std::string t2 = ini_dir_ + "/t2.zedu";
    // This reader looks for the names in `ini_dir`, where t1.zedu does exist. `Ord` is the line
    // number in the list file, here 2.
    EXPECT_EQ(listed, (Value{{"files", {t1}}, {"extra", {{{"Title", "Open A"}, {"Ord", 2}}}}}));
    EXPECT_EQ(console.text(), "#####File not exist 3:a,b,t2.zedu,x,Open B\n :: " + t2 + "\n");
}

TEST_F(TourneyFiles, ListFileWithAbsoluteNamesAndRepeatedTitles) {
    const std::string t1 = dir_.write("t1.zedu", "").string();
    const std::string t2 = dir_.write("t2.zedu", "").string();
    const auto list = dir_.write("abs.list", "1;2;" + t1 + ";x;Open\n1;2;" + t2 + ";x;Open\n");
    // The map is keyed by title, so the second "Open" replaces the first.
    EXPECT_EQ(mv::get_tournoi_list_not_used(list.string()), (Value{{"Open", t2}}));

    dir_.write("tournoi..list", "1;2;t1.zedu;x;Open;extra field\n\n1;2;t2.zedu;x;Open\n");
    const Value listed = mv::get_list_tournoi_fname_not_used();
    // Here both files are kept despite the equal titles. The sixth field is ignored, and the blank
    // second line still counts, which makes the `Ord` values 1 and 3.
    EXPECT_EQ(listed["files"], (Value{t1, t2}));
    EXPECT_EQ(listed["extra"], (Value{{{"Title", "Open"}, {"Ord", 1}}, {{"Title", "Open"}, {"Ord", 3}}}));
}

TEST_F(TourneyFiles, MalformedListLinesFail) {
    const std::string t1 = dir_.write("t1.zedu", "").string();
    // The file name is the third field and the title the fifth. The last row names a file that
    // exists, so the missing title alone must cause the error.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a single word without separator", "word\n"},
        {"two fields only", "a;b\n"},
        {"file present but no title", "a;b;" + t1 + ";x\n"},
    };
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        const auto list = dir_.write("bad.list", content);
        EXPECT_THROW(mv::get_tournoi_list_not_used(list.string()), std::runtime_error);
        dir_.write("tournoi..list", content);
        EXPECT_THROW(mv::get_list_tournoi_fname_not_used(), std::runtime_error);
    }
    // A list file that does not exist is an error too, unlike a listed tournament file that is
    // missing, which is only reported.
    EXPECT_THROW(mv::get_tournoi_list_not_used((dir_.path() / "absent.list").string()), std::runtime_error);
}

TEST_F(TourneyFiles, CachedDictKeepsFirstAnswer) {
    // The temporary folder's name is part of the list name, so an answer cached under another
    // folder's list cannot be returned here.
    const std::string name = "cached-" + dir_.path().filename().string() + ".list";
    const std::string t1 = dir_.write("t1.zedu", "").string();
    dir_.write("t2.zedu", "");

    // A failed read stores nothing: the next call reads the file again.
    EXPECT_THROW(mv::get_cached_dict_tournoi_fname(name), std::runtime_error);
    dir_.write(name, "a;b;t1.zedu;x;Open A\n");
    const Value first = mv::get_cached_dict_tournoi_fname(name);
    EXPECT_EQ(first, (Value{{"Open A", t1}}));

    // The new content is valid and names an existing file, so only the cache can explain why the
    // first answer comes back.
    dir_.write(name, "a;b;t2.zedu;x;Open B\n");
    EXPECT_EQ(mv::get_cached_dict_tournoi_fname(name), first);

    dir_.write("tournoi..list", "a;b;t1.zedu;x;Default\n");
    EXPECT_EQ(mv::get_dict_tournoi_fname_not_used(), (Value{{"Default", t1}}));
}

}  // namespace
