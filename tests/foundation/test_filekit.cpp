// File handling: the self-closing descriptor, replacing a file in one step, line ends.
#include "foundation/filekit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

int entries_in(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenDroppedMovedOrClosed) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        mv::UniqueFd fd(raw);
        mv::UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    mv::UniqueFd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int kept = closed.get();
    EXPECT_EQ(closed.close(), 0);
    EXPECT_FALSE(is_open(kept));
    EXPECT_EQ(closed.close(), 0);  // nothing left to close

    mv::UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int own = released.release();
    EXPECT_FALSE(released.valid());
    EXPECT_TRUE(is_open(own));
    ::close(own);
}

TEST(ReplaceFile, ReplacesWholeWithItsModeAndLeavesNoTemporaryFile) {
    mvtest::TempDir dir;
    const auto target = dir / "doc.json";
    mv::replace_file(target.string(), "first, longer content");
    mv::replace_file(target.string(), "second", 0600);
    EXPECT_EQ(mvtest::read_file(target), "second");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(ReplaceFile, FailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
    mvtest::TempDir dir;
    // a folder in the way: the rename cannot replace it
    fs::create_directories(dir / "taken" / "inside");
    EXPECT_THROW(mv::replace_file((dir / "taken").string(), "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
    EXPECT_EQ(entries_in(dir.path()), 1);
    EXPECT_THROW(mv::replace_file((dir / "missing" / "doc.json").string(), "x"), std::system_error);
}

TEST(ReplaceFile, DroppedBeforeCommitLeavesTheTargetAsItWas) {
    mvtest::TempDir dir;
    const auto target = dir.write("doc.json", "old");
    {
        mv::ReplacingFile file(target.string());
        file.write("new, never committed");
        file.finish();
    }
    EXPECT_EQ(mvtest::read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(LineEnds, EveryLineEndReadsAsLf) {
    struct Case {
        std::string in, unified;
        std::vector<std::string_view> lines;
    };
    const std::vector<Case> cases = {
        {"", "", {}},
        {"a", "a", {"a"}},
        {"a\r\nb\rc\nd", "a\nb\nc\nd", {"a", "b", "c", "d"}},
        {"a\n", "a\n", {"a"}},                 // a final line break opens no line
        {"\r\n\r\n", "\n\n", {"", ""}},
        {"a\n\rb", "a\n\nb", {"a", "", "b"}},  // LF then CR: two line ends
        {"\r\r\n", "\n\n", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mv::unify_line_ends(c.in), c.unified) << testing::PrintToString(c.in);
        EXPECT_EQ(mv::split_lines(c.in), c.lines) << testing::PrintToString(c.in);
    }
}

}  // namespace
