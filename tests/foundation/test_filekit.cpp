// File handling: the self-closing descriptor, a lock and its holder, opening inside a folder,
// making folders,
// replacing and copying a file in one step, the writers' leftover temporary files, line ends.
#include "foundation/filekit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/filelimit.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Counts the direct entries of a folder, hidden names included, so a temporary file left behind
// raises the count in the tests below.
int entries_in(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

// Asks the kernel whether the number is in use. A closed number that a later open has reused would
// look open, so the tests ask right after the close.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenDroppedMovedOrClosed) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        mv::UniqueFd fd(raw);
        mv::UniqueFd moved(std::move(fd));
        // The move must empty the source: if both objects kept the number, it would be closed
        // twice on leaving the block.
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    // Both objects are gone here, and the one that received the descriptor has closed it.
    EXPECT_FALSE(is_open(raw));

    mv::UniqueFd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The number is noted first, because the object gives it up when it closes.
    const int kept = closed.get();
    EXPECT_EQ(closed.close(), 0);
    EXPECT_FALSE(is_open(kept));
    EXPECT_EQ(closed.close(), 0);  // nothing left to close

    mv::UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // After release() the caller owns the descriptor, which is why this test closes it by hand.
    const int own = released.release();
    EXPECT_FALSE(released.valid());
    EXPECT_TRUE(is_open(own));
    ::close(own);
}

// What `rel` opens below `folder`: the file's text, "<folder>" for a folder, or the errno.
std::string opened_text(const mv::OpenFolder& folder, const std::string& rel, int flags = O_RDONLY) {
    // The descriptor lives until the function returns, so each call opens and closes anew and the
    // swap test can call this thousands of times without running out of descriptors.
    const mv::UniqueFd fd = folder.open(rel, flags);
    // errno still belongs to the failed open here; any call placed in between could overwrite it.
    if (!fd.valid()) return "errno " + std::to_string(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return "<folder>";
    // The files made by these tests hold a few bytes, far below the bound of 1024. A longer file
    // would come back as "unreadable", which matches no expected text either.
    const auto text = mv::read_all(fd.get(), 1024);
    return text ? *text : "unreadable";
}

// A folder "root" in `dir` with files, a secret beside it, and links that stay inside, leave
// it or loop.
fs::path folder_with_links(mvtest::TempDir& dir) {
    const fs::path root = dir / "root";
    dir.write("root/a.txt", "a");
    dir.write("root/sub/b.txt", "b");
    dir.write("secret.txt", "secret");
    // A relative target is resolved from the folder that holds the link, so "sub" here means
    // root/sub, and "../secret.txt" below means the secret beside root.
    fs::create_directory_symlink("sub", root / "rel-dir");
    fs::create_symlink(root / "sub" / "b.txt", root / "abs-inside");
    fs::create_symlink("../secret.txt", root / "rel-out");
    fs::create_symlink(dir / "secret.txt", root / "abs-out");
    fs::create_directory_symlink(dir.path(), root / "abs-out-dir");
    // The link names itself, so following it never reaches a file and has to end in ELOOP.
    fs::create_symlink("loop", root / "loop");
    return root;
}

TEST(OpenFolder, OpensWhatStaysInsideAndNothingElse) {
    mvtest::TempDir dir;
    const fs::path root = folder_with_links(dir);
    fs::create_directory_symlink(root / "sub", root / "abs-dir");
    fs::create_symlink("/etc/passwd", root / "passwd");
    // The link lies in root/sub, so its ".." is root itself: sub/up/a.txt is root/a.txt, while
    // sub/up/../secret.txt climbs one level above root.
    fs::create_directory_symlink("..", root / "sub" / "up");
    const mv::OpenFolder folder(root);
    ASSERT_TRUE(folder.valid());
    // The reported path has its links resolved, so the comparison holds even where the temporary
    // folder is itself reached through a link.
    EXPECT_EQ(folder.path(), fs::canonical(root));

    // Leaving the folder is told apart from a missing file by its errno: EXDEV for outside, ENOENT
    // for missing inside.
    const std::string exdev = "errno " + std::to_string(EXDEV);
    struct Case {
        std::string rel, opened;
    };
    // What counts is where the path leads, step by step. "sub/../a.txt" goes down and back up to
    // root and opens, while "sub/../../secret.txt" climbs one level more and is refused.
    // "missing/../a.txt" fails with ENOENT because a folder must exist before ".." can leave it;
    // shortening the text to "a.txt" first would wrongly open the file. The last name is given
    // with its length of 7 so that the NUL stays in it: it must be refused whole, not cut to
    // "a.txt".
    const std::vector<Case> cases = {
        {"a.txt", "a"},
        {"sub/b.txt", "b"},
        {"sub//b.txt", "b"},
        {"sub/../a.txt", "a"},   // ".." that stays inside
        {"rel-dir/b.txt", "b"},  // relative link inside
        {"abs-inside", "b"},     // absolute link inside
        {"abs-dir/b.txt", "b"},
        {"sub/up/a.txt", "a"},  // link to the folder itself
        {"", "<folder>"},
        {".", "<folder>"},
        {"sub", "<folder>"},
        {"..", exdev},
        {"../secret.txt", exdev},
        {"sub/../../secret.txt", exdev},
        {"/etc/passwd", exdev},
        {"rel-out", exdev},
        {"abs-out", exdev},
        {"passwd", exdev},
        {"sub/up/../secret.txt", exdev},   // ".." from a link to the folder itself
        {"sub/up/../missing.txt", exdev},  // missing, but outside
        {"abs-out-dir/missing.txt", exdev},
        {"missing.txt", "errno " + std::to_string(ENOENT)},
        {"missing/../a.txt", "errno " + std::to_string(ENOENT)},  // the kernel's reading of ".."
        {"../root/missing/../a.txt", "errno " + std::to_string(ENOENT)},
        {"abs-dir/missing/../b.txt", "errno " + std::to_string(ENOENT)},
        {"loop", "errno " + std::to_string(ELOOP)},
        {std::string("a.txt\0x", 7), "errno " + std::to_string(EINVAL)},
    };
    // PrintToString shows the empty name and the embedded NUL in a failure message, where plain
    // output would hide them.
    for (const auto& c : cases) EXPECT_EQ(opened_text(folder, c.rel), c.opened) << testing::PrintToString(c.rel);

    // Constructing on a missing folder does not throw; the failure shows in valid() and as EBADF
    // from a later open.
    EXPECT_EQ(opened_text(mv::OpenFolder(dir / "missing"), "a.txt"), "errno " + std::to_string(EBADF));
}

// A look finds what an O_PATH opening finds, or fails as it does: single names (looked at
// in place unless they are links) as well as paths.
TEST(OpenFolder, ALookFindsWhatAnOpeningFinds) {
    mvtest::TempDir dir;
    const fs::path root = folder_with_links(dir);
    const mv::OpenFolder folder(root);
    ASSERT_TRUE(folder.valid());

    const auto err = [](int e) { return "errno " + std::to_string(e); };
    // Turns a look into one word, or into the errno it left. It has to run straight after look(),
    // before another call changes errno.
    const auto kind = [&](const std::optional<struct stat>& st) -> std::string {
        if (!st) return err(errno);
        return S_ISREG(st->st_mode) ? "file" : S_ISDIR(st->st_mode) ? "folder" : "other";
    };
    struct Case {
        std::string rel, found;
    };
    const std::vector<Case> cases = {
        {"a.txt", "file"},
        {"sub", "folder"},
        {"sub/b.txt", "file"},
        {"abs-inside", "file"},  // a link inside, followed
        {"rel-dir", "folder"},
        {"", "folder"},
        {".", "folder"},
        {"..", err(EXDEV)},
        {"rel-out", err(EXDEV)},
        {"abs-out", err(EXDEV)},
        {"abs-out-dir", err(EXDEV)},
        {"abs-out-dir/secret.txt", err(EXDEV)},
        {"/etc/passwd", err(EXDEV)},
        {"missing.txt", err(ENOENT)},
        {"loop", err(ELOOP)},
        {std::string("a.txt\0x", 7), err(EINVAL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rel));
        // Cleared so that an errno left by the previous case cannot pass for the result of this
        // one.
        errno = 0;
        const auto looked = folder.look(c.rel);
        EXPECT_EQ(kind(looked), c.found);
        // O_PATH gives a descriptor that stands for the place without opening it for reading;
        // fstat still works on it, so files and folders are compared in the same way.
        const mv::UniqueFd fd = folder.open(c.rel, O_PATH);
        struct stat opened {};
        // Both ways must succeed or both must fail; a look that finds what an opening refuses
        // would be a disagreement.
        ASSERT_EQ(fd.valid() && ::fstat(fd.get(), &opened) == 0, looked.has_value());
        if (!looked) continue;
        // Device and inode together identify one file, so a followed link must give the file it
        // leads to and not the link itself.
        EXPECT_EQ(looked->st_dev, opened.st_dev);
        EXPECT_EQ(looked->st_ino, opened.st_ino);
    }
}

// A folder on the path swapped for a link that leads out, over and over, while the file
// below it is opened: the file outside is never opened, whichever way the inside is reached.
TEST(OpenFolder, AFolderSwappedForALinkOutIsNeverFollowedOut) {
    mvtest::TempDir dir;
    const fs::path root = dir / "root";
    dir.write("root/real/f", "inside");
    dir.write("outside/f", "secret");
    fs::create_directory_symlink(dir / "outside", root / "to-out");
    struct Case {
        const char* name;
        fs::path inside_form;  // what "d" is when it leads inside
    };
    const Case cases[] = {
        {"a real folder", root / "real"},
        {"an absolute link inside", root / "abs-link"},
    };
    // Made once, before both cases. It points at root/real by absolute path, so it leads inside
    // only while root/real has that name, as it does throughout the second case.
    fs::create_directory_symlink(root / "real", root / "abs-link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const mv::OpenFolder folder(root);
        std::atomic<bool> stop{false};
        // Each turn gives one form the name "d" and then gives it its own name back, so "d" is
        // free for the next turn. Even turns show the inside form, odd turns the link out.
        // Renaming a link moves the link and not what it points to.
        std::thread swapper([&] {
            for (int i = 0; !stop.load(); ++i) {
                const fs::path form = i % 2 ? root / "to-out" : c.inside_form;
                fs::rename(form, root / "d");
                fs::rename(root / "d", form);
            }
        });
        int inside = 0, outside = 0;
        for (int i = 0; i < 20000; ++i) {
            // Between two renames there is no "d" at all, so many openings end in an errno. Those
            // count as neither inside nor outside.
            const std::string text = opened_text(folder, "d/f");
            inside += text == "inside";
            outside += text == "secret";
        }
        // The swapper looks at the flag only between turns, so after join() both forms have their
        // own names again. The second case needs this, since its link leads to root/real.
        stop = true;
        swapper.join();
        EXPECT_EQ(outside, 0);
        // Without one success, zero openings outside would prove nothing, as every opening might
        // have failed.
        EXPECT_GT(inside, 0) << "the file inside was never reached: the test shows nothing";
    }
}

// A folder's lock lasts as long as the descriptor that took it, and the lock table names the
// process holding it; two descriptors of one process are two holders (as two servers are).
TEST(TakeLock, HeldWhileItsDescriptorLivesAndItsHolderIsNamed) {
    mvtest::TempDir dir;
    const fs::path folder = dir / "event";
    fs::create_directories(folder);
    // A folder that nobody has locked has no holder, which is an empty answer and not an error.
    EXPECT_EQ(mv::lock_holder(folder), std::nullopt);
    {
        // The lock is taken on the folder itself, opened as a directory, so no lock file is needed
        // inside it.
        mv::TakenLock first = mv::take_lock(folder, O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(first.found, mv::Hold::held);
        EXPECT_EQ(mv::lock_holder(folder), ::getpid());
        // The lock covers this one folder: its parent shows no holder.
        EXPECT_EQ(mv::lock_holder(dir.path()), std::nullopt);
        // The second attempt returns at once with "elsewhere" instead of waiting, and hands back
        // no descriptor, so its owner cannot take it for a lock.
        const mv::TakenLock second = mv::take_lock(folder, O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(second.found, mv::Hold::elsewhere);
        EXPECT_FALSE(second.fd.valid());
    }
    EXPECT_EQ(mv::lock_holder(folder), std::nullopt);
    // The result is a temporary, so the lock is dropped again at the end of this statement.
    EXPECT_EQ(mv::take_lock(folder, O_RDONLY | O_DIRECTORY).found, mv::Hold::held);
    const mv::TakenLock missing = mv::take_lock(dir / "gone", O_RDONLY | O_DIRECTORY);
    // "unavailable" means that the lock could not be tried at all, with the reason in error; it
    // must not be read as held by someone else.
    EXPECT_EQ(missing.found, mv::Hold::unavailable);
    EXPECT_EQ(missing.error, ENOENT);
}

// A folder is cut when its mark stayed and nobody holds the mark's lock: not while its
// writer (of this process too) still writes, not once its files were all written.
TEST(UnfinishedFolder, ACutFolderIsOneWhoseMarkStayedWithoutItsWriter) {
    mvtest::TempDir dir;
    const fs::path folder = dir / "bak";
    fs::create_directory(folder);
    EXPECT_FALSE(mv::was_cut(folder)) << "never marked";
    {
        // Constructing marks the folder and holds the mark's lock for as long as the object lives.
        // Leaving the block without finished() drops the lock and keeps the mark, which is the
        // state a killed writer leaves.
        mv::UnfinishedFolder writing(folder);
        EXPECT_FALSE(mv::was_cut(folder)) << "its writer still writes";
    }
    EXPECT_TRUE(mv::was_cut(folder)) << "dropped before its end";
    EXPECT_TRUE(mv::was_cut(folder)) << "asking again changes nothing";
    // The mark stays until it is forgotten explicitly; asking does not remove it.
    mv::forget_cut(folder);
    EXPECT_FALSE(mv::was_cut(folder));
    {
        mv::UnfinishedFolder writing(folder);
        // finished() ends the work before the object is dropped, so the folder no longer counts as
        // cut.
        writing.finished();
    }
    EXPECT_FALSE(mv::was_cut(folder)) << "finished";
    // No mark or other file stays behind in the folder after a forgotten and a finished run.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(ReadAll, ReadsToTheEndWithinTheBound) {
    mvtest::TempDir dir;
    const auto file = dir.write("f", std::string(40000, 'x'));
    // The bound is inclusive: 40000 bytes fit a bound of 40000, and with 39999 the read fails with
    // EFBIG instead of returning a shortened text.
    for (const std::size_t bound : {std::size_t{40000}, std::size_t{39999}}) {
        const mv::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        const auto text = mv::read_all(fd.get(), bound);
        if (bound == 40000) {
            EXPECT_EQ(text, std::string(40000, 'x'));
        } else {
            EXPECT_EQ(text, std::nullopt);
            EXPECT_EQ(errno, EFBIG);
        }
    }
}

// make_folder makes one level (its parent must be there), make_folders every missing one;
// each answers whether it made the folder asked for, and sets its bits only then.
TEST(MakeFolders, MakeWhatIsMissingAndSayWhetherTheyMadeIt) {
    mvtest::TempDir dir;
    // The parent "a" is missing. make_folder must throw and must not make "a" on the way, as the
    // next line checks.
    EXPECT_THROW(mv::make_folder(dir / "a" / "b"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(mv::make_folder(dir / "a", fs::perms::owner_all));
    EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    // Opened wide on purpose: if the second call applied owner_all to a folder it did not make,
    // the bits would visibly change.
    fs::permissions(dir / "a", fs::perms::all);
    EXPECT_FALSE(mv::make_folder(dir / "a", fs::perms::owner_all));
    EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::all) << "not made here, left alone";

    // The trailing slash leaves an empty last name in the path. The answer must still be true for
    // "d", the folder really made.
    EXPECT_TRUE(mv::make_folders(dir / "b" / "c" / "d/"));
    EXPECT_TRUE(fs::is_directory(dir / "b" / "c" / "d"));
    EXPECT_FALSE(mv::make_folders(dir / "b" / "c"));
    // Written from the current directory, so the missing levels are also made for a path that does
    // not start at the root.
    const auto relative = fs::relative(dir / "e" / "f");
    EXPECT_TRUE(mv::make_folders(relative));
    EXPECT_TRUE(fs::is_directory(dir / "e" / "f"));

    dir.write("file", "a file in the way");
    // A plain file at the wanted place is an error, not "already there", which would answer false.
    // The same holds when the file stands where a parent should be.
    EXPECT_THROW(mv::make_folders(dir / "file"), fs::filesystem_error);
    EXPECT_THROW(mv::make_folders(dir / "file" / "g"), fs::filesystem_error);
}

TEST(ReplaceFile, ReplacesWholeWithItsModeAndLeavesNoTemporaryFile) {
    mvtest::TempDir dir;
    const auto target = dir / "doc.json";
    // The first text is longer than the second, so any of it left over after the replacement would
    // show when the file is read.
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
    // The content can be written beside the target before the rename fails, so the count of one
    // entry below shows that the temporary file was removed on the way out.
    EXPECT_THROW(mv::replace_file((dir / "taken").string(), "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
    EXPECT_EQ(entries_in(dir.path()), 1);
    // With its folder missing, the target has no place for a temporary file either, and the call
    // throws without making the folder.
    EXPECT_THROW(mv::replace_file((dir / "missing" / "doc.json").string(), "x"), std::system_error);
}

TEST(ReplaceFile, DroppedBeforeCommitLeavesTheTargetAsItWas) {
    mvtest::TempDir dir;
    const auto target = dir.write("doc.json", "old");
    {
        mv::ReplacingFile file(target.string());
        file.write("new, never committed");
        // finish() alone does not replace the target. Dropping the object without a commit removes
        // the temporary file, and "old" stays.
        file.finish();
    }
    EXPECT_EQ(mvtest::read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1);
}

// A directory iterator gives names in no fixed order, so they are sorted for comparison with a
// list. In byte order, names starting with a dot come before digits, and digits before letters.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, TemporaryFileIsNamedAsOneOfOurs) {
    mvtest::TempDir dir;
    mv::ReplacingFile file((dir / "i_event.json").string());
    const auto names = names_in(dir.path());
    // The temporary file lies beside its target, and the target does not exist yet, so it is the
    // only entry while the object lives.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(mv::is_temporary_name(names[0])) << names[0];
    // rfind with position 0 tests for a prefix: a dot, the target's name, and a dot before the
    // random part.
    EXPECT_EQ(names[0].rfind(".i_event.json.", 0), 0u) << names[0];
}

TEST(TemporaryNames, OnlyOurPatternIsRecognised) {
    // As these cases have it, a name is a dot, a target name that is not empty, a dot, six random
    // characters and ".mvpart". In ".1event.json.mvpart" the part before the ending is "json",
    // four characters, so it is not ours.
    const std::vector<std::pair<std::string, bool>> cases = {
        {".1event.json.a1B2c3.mvpart", true},
        {".x.zzzzzz.mvpart", true},
        {"1event.json.a1B2c3.mvpart", false},  // not hidden
        {".1event.json.a1B2c3", false},        // an older writer's name, or someone else's
        {".1event.json.a1B2.mvpart", false},   // random part too short
        {"..a1B2c3.mvpart", false},            // no target name
        {".mvpart", false},
        {".1event.json.mvpart", false},
        {"tournoi.zedu", false},
    };
    for (const auto& [name, ours] : cases) EXPECT_EQ(mv::is_temporary_name(name), ours) << name;
}

TEST(TemporaryNames, RemovesOnlyOurLeftoversDirectlyInTheFolder) {
    mvtest::TempDir dir;
    dir.write(".1event.json.Ab12Cd.mvpart", "half");
    dir.write("1event.json", "whole");
    dir.write(".hidden.json.Ab12Cd", "someone else's");
    dir.write("sub/.doc.json.Ab12Cd.mvpart", "in a subfolder");
    // A folder and a link with fitting names test the kind of entry: only a regular file may be
    // removed, and the link must survive along with the file it points to.
    fs::create_directory(dir / ".folder.json.Ab12Cd.mvpart");
    fs::create_symlink(dir / "1event.json", dir / ".link.json.Ab12Cd.mvpart");
    // The answer lists the names removed, without their folder.
    EXPECT_EQ(mv::remove_leftover_temporaries(dir.path()), std::vector<std::string>{".1event.json.Ab12Cd.mvpart"});
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".folder.json.Ab12Cd.mvpart", ".hidden.json.Ab12Cd",
                                                              ".link.json.Ab12Cd.mvpart", "1event.json", "sub"}));
    EXPECT_TRUE(fs::exists(dir / "sub/.doc.json.Ab12Cd.mvpart"));
    // A folder that is not there has no leftovers; the call returns an empty list and does not
    // throw.
    EXPECT_TRUE(mv::remove_leftover_temporaries(dir / "missing").empty());
}

TEST(CopyReplacing, CopiesBytesPermissionsAndOnRequestTimes) {
    mvtest::TempDir dir;
    std::string content;
    for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);  // several chunks
    const auto source = dir.write("src.zedu", content);
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // utimensat takes the access time first and the modification time second. The odd nanoseconds
    // show whether the copy keeps more than whole seconds.
    const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    const auto target = dir.write("copy.zedu", "old");

    // The target exists with other content and bits, so the source's 0640 must replace them as
    // well.
    mv::copy_replacing(source.string(), target.string(), true);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);  // before reading it changes its access time
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(mvtest::read_file(target), content);

    const auto plain = dir / "plain.zedu";
    mv::copy_replacing(source.string(), plain.string());
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    // Without the third argument the copy gets the time of its writing, not that of the source.
    EXPECT_NE(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy.zedu", "plain.zedu", "src.zedu"}));
}

TEST(CopyReplacing, FailureKeepsTheOldTargetAndLeavesNoTemporaryFile) {
    mvtest::TempDir dir;
    const auto source = dir.write("src.json", std::string(100000, 'n'));
    const auto target = dir.write("1event.json", "old document");
    {
        // The source is longer than the limit, so it has to be written before this block, and the
        // block ends before the later writes. At 40000 of 100000 bytes the copy fails with part of
        // the temporary file already written.
        mvtest::FileSizeLimit limit(40000);  // the copy runs out of room half-way
        EXPECT_THROW(mv::copy_replacing(source.string(), target.string()), std::system_error);
    }
    EXPECT_EQ(mvtest::read_file(target), "old document");
    EXPECT_THROW(mv::copy_replacing((dir / "missing.json").string(), target.string()), std::system_error);
    EXPECT_THROW(mv::copy_replacing(dir.path().string(), target.string()), std::system_error);  // a folder
    fs::create_directories(dir / "taken" / "inside");
    // Here the source is readable and the failure comes from the target, a folder that a file
    // cannot replace.
    EXPECT_THROW(mv::copy_replacing(source.string(), (dir / "taken").string()), std::system_error);
    EXPECT_EQ(mvtest::read_file(target), "old document");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"1event.json", "src.json", "taken"}));
}

TEST(LineEnds, EveryLineEndReadsAsLf) {
    struct Case {
        std::string in, unified;
        std::vector<std::string_view> lines;
    };
    // CR, LF and CRLF each end one line, and a pair counts once. In "\r\r\n" the first CR ends an
    // empty line and the CRLF ends another, which makes two. The empty text has no lines at all,
    // while "a\n" has one.
    const std::vector<Case> cases = {
        {"", "", {}},
        {"a", "a", {"a"}},
        {"a\r\nb\rc\nd", "a\nb\nc\nd", {"a", "b", "c", "d"}},
        {"a\n", "a\n", {"a"}},  // a final line break opens no line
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
