/*
 * Checks the search path for shared libraries: what loading the library puts in it, how updates
 * and additions order it, and how a library is then found by name. The path is shared by the whole
 * process, so the fixture saves it before each test and puts it back afterwards. Tests that need a
 * real library copy a small probe into temporary folders and load it from there. The last test
 * runs this same program again in a child process.
 */
#include "foundation/bootpath.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Folders = std::vector<fs::path>;

// Each test works on its own search path and restores the one set at load.
class BootPath : public ::testing::Test {
protected:
    void SetUp() override { saved = mv::search_path(); }
    void TearDown() override { mv::set_search_path(saved); }

    // Copies the probe library into `folder` under `file_name`.
    fs::path place_probe(const fs::path& folder, const std::string& file_name) const {
        fs::create_directories(folder);
        // Overwriting lets a test place the same file name twice without an error.
        fs::copy_file(PROBE_LIBRARY, folder / file_name, fs::copy_options::overwrite_existing);
        return folder / file_name;
    }

    // Asks the dynamic loader whether this file is in memory. RTLD_NOLOAD never loads it, but a
    // successful call still takes a reference, which must be released or the check itself would
    // keep the library loaded.
    static bool is_loaded(const fs::path& file) {
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return false;
        ::dlclose(handle);
        return true;
    }

    // Since every test restores the path, this still holds the value set at load, whichever test
    // runs first.
    Folders saved;
    mvtest::TempDir dir;
};

TEST_F(BootPath, LoadingPutsTheLibraryFoldersInFront) {
    fs::path base = mv::bootpath_base_folder();
    EXPECT_TRUE(base.is_absolute());
    EXPECT_TRUE(fs::exists(base / fs::path(BOOTPATH_LIBRARY).filename()));
    // Compared in canonical form, so that a symbolic link in either path does not make equal
    // folders look different.
    EXPECT_EQ(fs::canonical(base), fs::canonical(fs::path(BOOTPATH_LIBRARY).parent_path()));

    Folders expected = {mv::libraries_folder(base)};
    // `.out` is listed only when it exists, whereas `common` is added without that condition.
    if (fs::is_directory(base / ".out")) expected.push_back(base / ".out");
    expected.push_back(base / "common");
    // Must stop the test on failure: the slice below would otherwise run past the end of `saved`.
    ASSERT_GE(saved.size(), expected.size());
    EXPECT_EQ(Folders(saved.begin(), saved.begin() + static_cast<long>(expected.size())), expected);
}

TEST_F(BootPath, UpdatePutsFoldersBeforeThePreviousEntries) {
    struct Case {
        const char* name;
        bool with_out;
        Folders before;
    };
    const std::vector<Case> cases = {
        {"empty_path_no_out", false, {}},
        {"previous_entries_no_out", false, {"/opt/one", "/opt/two"}},
        {"with_out", true, {"/opt/one"}},
    };
    for (const auto& c : cases) {
        mvtest::TempDir base;
        if (c.with_out) fs::create_directory(base / ".out");
        mv::set_search_path(c.before);
        mv::update_path_import_in(base.path());

        // For the row "with_out" this gives the libraries folder, `.out`, `common`, then /opt/one.
        Folders expected = {mv::libraries_folder(base.path())};
        if (c.with_out) expected.push_back(base / ".out");
        expected.push_back(base / "common");
        expected.insert(expected.end(), c.before.begin(), c.before.end());
        EXPECT_EQ(mv::search_path(), expected) << c.name;
        EXPECT_FALSE(fs::exists(base / "common")) << "entered, never made";
    }
}

TEST_F(BootPath, SecondUpdateRepeatsTheFoldersWithoutRemovingAny) {
    fs::create_directory(dir / ".out");
    mv::set_search_path({"/opt/previous"});
    mv::update_path_import_in(dir.path());
    mv::update_path_import_in(dir.path());
    Folders once = {mv::libraries_folder(dir.path()), dir / ".out", dir / "common"};
    // Nothing is deduplicated: the three folders appear twice, followed by /opt/previous, seven
    // entries in all.
    Folders expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    expected.push_back("/opt/previous");
    EXPECT_EQ(mv::search_path(), expected);
}

TEST_F(BootPath, AddPutsAnExistingFolderSecond) {
    fs::create_directory(dir / "extra");
    fs::create_directory(dir / "other");
    mv::set_search_path({});
    mv::update_path_import_in(dir.path());
    const Folders initial = mv::search_path();

    mv::add_path_import_in(dir.path(), "missing");
    EXPECT_EQ(mv::search_path(), initial) << "a folder that does not exist adds nothing";

    mv::add_path_import_in(dir.path(), "extra");
    Folders expected = initial;
    // Position 1, not 0: the libraries folder keeps its place at the front.
    expected.insert(expected.begin() + 1, dir / "extra");
    EXPECT_EQ(mv::search_path(), expected);

    // An absolute name stands for itself.
    mvtest::TempDir elsewhere;
    mv::add_path_import_in(dir.path(), elsewhere.path());
    // Each addition goes to the same position, so the newest comes before the earlier ones:
    // libraries folder, `elsewhere`, `extra`, `common`.
    expected.insert(expected.begin() + 1, elsewhere.path());
    EXPECT_EQ(mv::search_path(), expected);

    // The name exists but is a plain file, so existence alone is not enough to be added.
    dir.write("plain.txt", "not a folder");
    mv::add_path_import_in(dir.path(), "plain.txt");
    EXPECT_EQ(mv::search_path(), expected);
}

TEST_F(BootPath, LoadsByNameFromTheFirstFolderThatHoldsIt) {
    struct Case {
        const char* name;
        const char* file_name;
    };
    // A name is tried with the "lib" prefix and ".so" suffix, with the suffix alone, and as a
    // complete file name; each row has just one of these forms on disk.
    const std::vector<Case> cases = {
        {"probe_a", "libprobe_a.so"},
        {"probe_b", "probe_b.so"},
        {"probe_c.so", "probe_c.so"},
    };
    for (const auto& c : cases) {
        mvtest::TempDir first;
        mvtest::TempDir second;
        // The folder `empty` is never created, so this also shows that the search passes over a
        // missing folder.
        mv::set_search_path({dir / "empty", second.path()});
        place_probe(second.path(), c.file_name);
        auto from_second = mv::load_library(c.name);
        EXPECT_EQ(from_second.file(), second / c.file_name) << c.name;

        // Both folders now hold the file, and the copy in `second` is still loaded through
        // `from_second`. The order of the path must decide, not what is already in memory.
        mv::set_search_path({first.path(), second.path()});
        place_probe(first.path(), c.file_name);
        auto library = mv::load_library(c.name);
        EXPECT_EQ(library.file(), first / c.file_name) << c.name;
        // The symbol comes back untyped, so the cast must match the signature of the probe
        // function.
        auto* answer = reinterpret_cast<int (*)()>(library.symbol("mirvane_probe_answer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(library.symbol("no_such_symbol"), nullptr);
    }
}

TEST_F(BootPath, LibraryIsUnloadedWithItsLastHandle) {
    mv::set_search_path({dir.path()});
    fs::path file = place_probe(dir.path(), "libprobe_raii.so");
    {
        auto library = mv::load_library("probe_raii");
        EXPECT_TRUE(is_loaded(file));
        // Moving hands the library over without unloading it. The emptied handle then answers null
        // for a symbol that the new one still finds.
        auto moved = std::move(library);
        EXPECT_TRUE(is_loaded(file));
        EXPECT_NE(moved.symbol("mirvane_probe_answer"), nullptr);
        EXPECT_EQ(library.symbol("mirvane_probe_answer"), nullptr);
    }
    // Both handles were destroyed at the end of the block above, and that is what unloads the
    // file.
    EXPECT_FALSE(is_loaded(file));
}

TEST_F(BootPath, FailuresReachTheCaller) {
    mvtest::TempDir work;
    place_probe(work.path(), "libprobe_cwd.so");
    dir.write("libbroken.so", "not a library");
    place_probe(dir / "sub", "libnested.so");

    fs::path cwd = fs::current_path();
    // Moves into the folder holding libprobe_cwd.so, so that "." or an empty entry would find it
    // if relative entries were searched.
    fs::current_path(work.path());
    mv::set_search_path({".", "", dir.path()});
    struct Case {
        const char* name;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"probe_cwd", "only in the working folder (relative entries are skipped)"},
        {"absent", "in no folder"},
        {"broken", "not a loadable file"},
        {"sub/nested", "not a bare name"},
        {"../sub/nested", "not a bare name"},
        {"..", "not a bare name"},
        {"", "empty name"},
    };
    for (const auto& c : cases) EXPECT_THROW(mv::load_library(c.name), mv::LibraryLoadError) << c.name << ": " << c.why;
    // Restored before the rest of the test and before `work` goes away. The checks above do not
    // leave the function when they fail, so this line is still reached.
    fs::current_path(cwd);

    try {
        mv::load_library("broken");
        ADD_FAILURE() << "broken file loaded";
    } catch (const mv::LibraryLoadError& error) {
        // The error must name the full path of the file that would not load, not just the
        // requested name.
        EXPECT_NE(std::string(error.what()).find((dir / "libbroken.so").string()), std::string::npos) << error.what();
    }
}

TEST_F(BootPath, HookLibraryIsLoadedAndItsFailuresIgnored) {
    fs::path hook = place_probe(dir.path(), "lib_env_ext.so");
    mv::set_search_path({});
    // Checked beforehand, so that the same check after the update proves the update loaded it. The
    // hook also stays loaded once the update has returned.
    EXPECT_FALSE(is_loaded(hook));
    mv::update_path_import_in(dir.path());
    EXPECT_TRUE(is_loaded(hook));

    mvtest::TempDir broken;
    broken.write("lib_env_ext.so", "garbage");
    mv::set_search_path({});
    // A hook that cannot be loaded must not stop the update: the folders are still added, as
    // checked next.
    EXPECT_NO_THROW(mv::update_path_import_in(broken.path()));
    EXPECT_EQ(mv::search_path(), (Folders{mv::libraries_folder(broken.path()), broken / "common"}));
}

TEST_F(BootPath, LoadsWithoutStandardOutput) {
    // This test program, run again with its standard output closed, loads the library
    // at start and checks the search path that its load set up.
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(STDOUT_FILENO);
        ::execl("/proc/self/exe", "test_bootpath", "--gtest_filter=BootPath.LoadingPutsTheLibraryFoldersInFront",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended normally. It is 0 when the selected
    // test passed and 127 when the program could not be started again.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
