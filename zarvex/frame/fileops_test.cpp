/*
 * Runs copy_file, remove_file, zv_make_directory and recursive_action on small trees in a scratch
 * directory and checks what they leave on disk. Cases whose messages or questions matter go
 * through in_child, which swaps standard input and standard error and hands back the exit status
 * with the text printed. The child works on the same file system, so the parent can look at the
 * files afterwards. Messages begin with applet_name, which SetUp sets to cp and some tests change.
 */
#include "fileprocs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh directory per test. The device/inode table of copy_file is never
// emptied, so directories are removed only when the whole program ends.
class FileOps : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // The first test makes the root, and later ones only add numbered directories below it.
        static std::string root;
        if (root.empty()) {
            char tmpl[] = "/tmp/zv-fileops-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            root = tmpl;
            // atexit takes a plain function, so the lambda cannot capture; the command has to be
            // static to be reachable from it.
            static std::string cleanup = "rm -rf " + root;
            atexit([] { (void)!system(cleanup.c_str()); });
        }
        static int n;
        dir = root + "/t" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // Set anew for each test, because some leave it as rm or mkdir.
        applet_name = "cp";
    }
    std::string p(const std::string &name) const { return dir + "/" + name; }
};

void write_file(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    // open cuts the mode by the umask and ignores it for an existing file, so it is set once more.
    chmod(path.c_str(), mode);
}

// Reads up to 4096 bytes. The text "(missing)" keeps a failed read apart from an empty file.
std::string read_file(const std::string &path)
{
    char buf[4096];
    ssize_t n = open_read_close(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "(missing)" : std::string(buf, n);
}

std::string link_text(const std::string &path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    // readlink adds no null, so the length has to come from its result.
    return n < 0 ? "(none)" : std::string(buf, n);
}

// Looks at a link itself, not at its target. Since an existing file has type bits, 0 can stand for
// no file at all.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The exit code of the child, or 1000 plus the signal that killed it, with all it wrote to
// standard error. A status of -1 means the pipe could not be made.
struct child_result {
    int status;
    std::string err;
};

// Runs fn in a child with answer on standard input, catching standard error.
template <typename Fn> child_result in_child(const std::string &answer, Fn fn)
{
    char errpath[] = "/tmp/zv-fileops-errXXXXXX";
    int errfd = mkstemp(errpath);
    int in[2];
    if (pipe(in) != 0)
        return {-1, "pipe"};
    (void)!write(in[1], answer.data(), answer.size());
    // With the write end closed before the fork, a child that asks more questions than there are
    // answers meets end of file.
    close(in[1]);
    // Text still waiting in stdio buffers would be copied into the child and could come out twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(errfd, 2);
        // _exit passes over the atexit handler, which would delete the root directory under the
        // running tests. Only 8 bits survive, so -1 would arrive as 255; most callers therefore
        // return the comparison with -1, and status 1 means the expected failure.
        _exit(fn() & 0xff);
    }
    close(in[0]);
    int st;
    waitpid(pid, &st, 0);
    // Exit codes end at 255, so 1000 and more can only be a signal. The file is read after the
    // wait, when the child has written everything.
    child_result r = {WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st), read_file(errpath)};
    close(errfd);
    unlink(errpath);
    return r;
}

TEST_F(FileOps, CopiesARegularFileWithContentAndMode)
{
    write_file(p("a"), "hello\n", 0664);
    // The umask is fixed so that the expected mode does not depend on the caller's: 0664 without
    // 022 is 0644.
    mode_t old = umask(022);
    EXPECT_EQ(copy_file(p("a").c_str(), p("b").c_str(), 0), 0);
    umask(old);
    EXPECT_EQ(read_file(p("b")), "hello\n");
    EXPECT_EQ(mode_of(p("b")), S_IFREG | 0644u);
    // Replacing an existing file without asking keeps nothing of the old content.
    write_file(p("c"), "a much longer old content\n");
    EXPECT_EQ(copy_file(p("a").c_str(), p("c").c_str(), 0), 0);
    EXPECT_EQ(read_file(p("c")), "hello\n");
}

TEST_F(FileOps, FileOntoItselfOrItsHardLinkIsRefused)
{
    write_file(p("a"), "keep me\n");
    // A hard link has another name but the same device and inode, so comparing paths alone would
    // miss it.
    ASSERT_EQ(link(p("a").c_str(), p("hard").c_str()), 0);
    for (const char *to : {"a", "hard"}) {
        child_result r = in_child("", [&] { return copy_file(p("a").c_str(), p(to).c_str(), 0) == -1; });
        EXPECT_EQ(r.status, 1) << to;
        EXPECT_EQ(r.err, "cp: '" + p("a") + "' and '" + p(to) + "' are the same file\n");
        EXPECT_EQ(read_file(p("a")), "keep me\n");
    }
}

TEST_F(FileOps, DestinationLinkIsReplacedNotWrittenThrough)
{
    write_file(p("victim"), "secret\n");
    write_file(p("src"), "new\n");
    ASSERT_EQ(symlink(p("victim").c_str(), p("dst").c_str()), 0);
    // Opening the destination for writing would follow the link and overwrite victim; the link has
    // to give way to a new regular file.
    EXPECT_EQ(copy_file(p("src").c_str(), p("dst").c_str(), FILEUTILS_FORCE), 0);
    EXPECT_EQ(read_file(p("victim")), "secret\n");
    EXPECT_TRUE(S_ISREG(mode_of(p("dst"))));
    EXPECT_EQ(read_file(p("dst")), "new\n");
}

TEST_F(FileOps, InteractiveOverwriteFollowsTheAnswer)
{
    struct answer_case {
        const char *answer;
        const char *result;
    } cases[] = {{"y\n", "new"}, {"  Yes please\n", "new"}, {"n\n", "old"}, {"", "old"}, {"x\ny\n", "old"}};
    for (const answer_case &c : cases) {
        // Both files are written again in each round, because a yes in the round before has
        // changed dst.
        write_file(p("src"), "new");
        write_file(p("dst"), "old");
        child_result r = in_child(c.answer, [&] {
            return copy_file(p("src").c_str(), p("dst").c_str(), FILEUTILS_INTERACTIVE);
        });
        // A refusal by the user is no failure, so the status is 0 for every answer.
        EXPECT_EQ(r.status, 0) << c.answer;
        EXPECT_EQ(r.err, "cp: overwrite '" + p("dst") + "'? ") << c.answer;
        EXPECT_EQ(read_file(p("dst")), c.result) << c.answer;
    }
}

TEST_F(FileOps, DirectoryIntoItsOwnSubdirectoryStopsAtTheCopy)
{
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    write_file(p("d/f"), "f");
    // The copy creates d/sub inside the directory it is reading and later comes upon it as an
    // entry. That entry is left out with a message and the result is -1, but f is still copied.
    child_result r = in_child("", [&] {
        return copy_file(p("d").c_str(), p("d/sub").c_str(), FILEUTILS_RECUR) == -1;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cp: recursion detected, omitting directory '" + p("d/sub") + "'\n");
    EXPECT_EQ(read_file(p("d/sub/f")), "f");
    EXPECT_EQ(mode_of(p("d/sub/sub")), 0u);
}

TEST_F(FileOps, DirectoryNeedsRecursionAndADirectoryTarget)
{
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    write_file(p("file"), "x");
    child_result r = in_child("", [&] { return copy_file(p("d").c_str(), p("e").c_str(), 0) == -1; });
    EXPECT_EQ(r.err, "cp: omitting directory '" + p("d") + "'\n");
    // The target exists as a plain file, so even a recursive copy cannot go into it.
    r = in_child("", [&] { return copy_file(p("d").c_str(), p("file").c_str(), FILEUTILS_RECUR) == -1; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cp: target '" + p("file") + "' is not a directory\n");
}

TEST_F(FileOps, TreeWithSpecialFilesAndLinksInside)
{
    ASSERT_EQ(mkdir(p("t").c_str(), 0750), 0);
    ASSERT_EQ(mkdir(p("t/sub").c_str(), 0700), 0);
    write_file(p("t/sub/f"), "data", 0600);
    write_file(p("outside"), "outside");
    ASSERT_EQ(mkfifo(p("t/fifo").c_str(), 0640), 0);
    // Making device nodes needs privileges, so this test must run with them.
    ASSERT_EQ(mknod(p("t/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(p("t/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(symlink("../outside", p("t/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", p("t/dangling").c_str()), 0);
    // A link to the whole tree, used as the starting path below.
    ASSERT_EQ(symlink(p("t").c_str(), p("top").c_str()), 0);

    // The starting path is followed; links inside stay links.
    EXPECT_EQ(copy_file(p("top").c_str(), p("copy").c_str(),
                        FILEUTILS_RECUR | FILEUTILS_DEREFERENCE | FILEUTILS_DEREFERENCE_L0 | FILEUTILS_PRESERVE_STATUS),
              0);
    // The compared modes include the type bits, so this also shows that the copy is a directory
    // and not another link.
    EXPECT_EQ(mode_of(p("copy")), mode_of(p("t")));
    EXPECT_EQ(mode_of(p("copy/sub")), mode_of(p("t/sub")));
    EXPECT_EQ(read_file(p("copy/sub/f")), "data");
    EXPECT_EQ(mode_of(p("copy/fifo")), S_IFIFO | 0640u);
    struct stat st;
    ASSERT_EQ(lstat(p("copy/blk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    // A device node is its number, not its content, so the number has to be carried over.
    EXPECT_EQ(st.st_rdev, makedev(7, 200));
    EXPECT_TRUE(S_ISCHR(mode_of(p("copy/null"))));
    EXPECT_EQ(link_text(p("copy/link")), "../outside");
    EXPECT_EQ(link_text(p("copy/dangling")), "nowhere");

    // Following every link copies what the link inside points to.
    EXPECT_EQ(copy_file(p("t").c_str(), p("deref").c_str(), FILEUTILS_RECUR | FILEUTILS_DEREFERENCE), -1)
        << "the dangling link cannot be followed";
    // mode_of does not follow links, so a regular file here means the content was copied. It is
    // there although the call returned -1: one bad entry does not undo the others.
    EXPECT_TRUE(S_ISREG(mode_of(p("deref/link"))));
    EXPECT_EQ(read_file(p("deref/link")), "outside");
}

TEST_F(FileOps, PreservingKeepsTimesAndModeBits)
{
    write_file(p("a"), "x", 04755);
    // The first entry is the access time, the second the modification time. The nanoseconds are
    // whole microseconds, so they survive a call with that resolution.
    struct timespec times[2] = {{1000000000, 5000}, {1200000000, 7000}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("a").c_str(), times, 0), 0);
    EXPECT_EQ(copy_file(p("a").c_str(), p("b").c_str(), FILEUTILS_PRESERVE_STATUS), 0);
    struct stat st;
    ASSERT_EQ(stat(p("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7000);
    // Reading the source can move its access time, so the copy has to carry the value from before.
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

TEST_F(FileOps, UnreadableSourceFailsWithoutADestination)
{
    child_result r = in_child("", [&] { return copy_file(p("missing").c_str(), p("b").c_str(), 0) == -1; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cp: cannot stat '" + p("missing") + "': No such file or directory\n");
    EXPECT_EQ(mode_of(p("b")), 0u);
}

TEST_F(FileOps, MakesHardAndSymbolicLinksEvenToDanglingLinks)
{
    write_file(p("a"), "a");
    write_file(p("old"), "old");
    EXPECT_EQ(copy_file(p("a").c_str(), p("hard").c_str(), FILEUTILS_MAKE_HARDLINK), 0);
    struct stat s1, s2;
    stat(p("a").c_str(), &s1);
    stat(p("hard").c_str(), &s2);
    // Two names with one inode number in the same directory are one file, which proves a hard link
    // rather than a copy.
    EXPECT_EQ(s1.st_ino, s2.st_ino);
    // The source is only the text of the link here. It is resolved from the link's own directory,
    // so it need not exist in the current one.
    EXPECT_EQ(copy_file("a", p("soft").c_str(), FILEUTILS_MAKE_SOFTLINK), 0);
    EXPECT_EQ(link_text(p("soft")), "a");
    EXPECT_EQ(copy_file(p("a").c_str(), p("old").c_str(), FILEUTILS_MAKE_SOFTLINK), 0);
    EXPECT_EQ(link_text(p("old")), p("a"));
    ASSERT_EQ(symlink("nowhere", p("dangling").c_str()), 0);
    // There is no target to follow, so the link itself is linked, and l2 shows the same text.
    EXPECT_EQ(copy_file(p("dangling").c_str(), p("l2").c_str(), FILEUTILS_MAKE_HARDLINK | FILEUTILS_DEREFERENCE), 0);
    EXPECT_EQ(link_text(p("l2")), "nowhere");
}

TEST_F(FileOps, RemovesTreesAndReportsMissingFiles)
{
    applet_name = "rm";
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    // Putting a file into a directory without write permission takes root's rights.
    ASSERT_EQ(mkdir(p("d/e").c_str(), 0555), 0);
    write_file(p("d/e/f"), "x", 0);
    // Removing the tree must take away this link and leave the file it points to.
    ASSERT_EQ(symlink(p("keep").c_str(), p("d/link").c_str()), 0);
    write_file(p("keep"), "keep");
    EXPECT_EQ(remove_file(p("d").c_str(), FILEUTILS_RECUR), 0);
    EXPECT_EQ(mode_of(p("d")), 0u);
    EXPECT_EQ(read_file(p("keep")), "keep");

    // With FORCE a file that is already gone counts as success; without it the same call fails
    // below.
    EXPECT_EQ(remove_file(p("missing").c_str(), FILEUTILS_FORCE), 0);
    child_result r = in_child("", [&] { return remove_file(p("missing").c_str(), 0) == -1; });
    EXPECT_EQ(r.err, "rm: cannot remove '" + p("missing") + "': No such file or directory\n");
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    r = in_child("", [&] { return remove_file(p("dir").c_str(), 0) == -1; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rm: " + p("dir") + ": is a directory\n");
}

TEST_F(FileOps, InteractiveRemovalAsksForEveryStep)
{
    applet_name = "rm";
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    write_file(p("d/a"), "a");
    write_file(p("d/b"), "b");
    // Descend yes, keep one file, remove the other, then keep the directory.
    std::string answers;
    // readdir gives no fixed order, so it is recorded first and the questions are expected in that
    // same order.
    DIR *dd = opendir(p("d").c_str());
    std::vector<std::string> order;
    for (struct dirent *e; (e = readdir(dd));)
        if (e->d_name[0] != '.')
            order.push_back(e->d_name);
    closedir(dd);
    child_result r = in_child("y\nn\ny\nn\n", [&] { return remove_file(p("d").c_str(), FILEUTILS_RECUR | FILEUTILS_INTERACTIVE); });
    // Declined steps are not failures, even though the directory and one file remain.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "rm: descend into directory '" + p("d") + "'? rm: remove '" + p("d/" + order[0]) +
                         "'? rm: remove '" + p("d/" + order[1]) + "'? rm: remove directory '" + p("d") + "'? ");
    EXPECT_NE(mode_of(p("d/" + order[0])), 0u);
    EXPECT_EQ(mode_of(p("d/" + order[1])), 0u);
}

TEST_F(FileOps, MakesDirectoriesWithParentsAndModes)
{
    applet_name = "mkdir";
    mode_t old = umask(022);
    // Doubled and trailing slashes add no parts. The mode 0700 goes to the last directory only,
    // and the parent gets 0777 without 022, which is 0755.
    EXPECT_EQ(zv_make_directory(p("a//b/c/").c_str(), 0700, FILEUTILS_RECUR), 0);
    EXPECT_EQ(mode_of(p("a")), S_IFDIR | 0755u);
    EXPECT_EQ(mode_of(p("a/b/c")), S_IFDIR | 0700u);
    EXPECT_EQ(zv_make_directory(p("a/b/c").c_str(), 0711, FILEUTILS_RECUR), 0);
    EXPECT_EQ(mode_of(p("a/b/c")), S_IFDIR | 0700u) << "an existing directory keeps its mode";
    EXPECT_EQ(zv_make_directory(p("sticky").c_str(), 01777, 0), 0);
    // mkdir under umask 022 would leave 0755 for the permissions, so the mode asked for has to be
    // set past the umask.
    EXPECT_EQ(mode_of(p("sticky")), S_IFDIR | 01777u);
    EXPECT_EQ(zv_make_directory(p("plain").c_str(), -1, 0), 0);
    EXPECT_EQ(mode_of(p("plain")), S_IFDIR | 0755u);
    // Parents of a restrictive mode stay usable by the owner.
    umask(0777);
    EXPECT_EQ(zv_make_directory(p("x/y").c_str(), 0500, FILEUTILS_RECUR), 0);
    // This umask takes every bit away, yet the owner needs write and search permission (0300) to
    // create y inside x.
    EXPECT_EQ(mode_of(p("x")), S_IFDIR | 0300u);
    EXPECT_EQ(mode_of(p("x/y")), S_IFDIR | 0500u);
    umask(022);

    write_file(p("file"), "");
    child_result r = in_child("", [&] { return zv_make_directory(p("file/sub").c_str(), -1, FILEUTILS_RECUR) == -1; });
    // The message names the part that is in the way, not the whole path asked for.
    EXPECT_EQ(r.err, "mkdir: cannot create directory '" + p("file") + "': File exists\n");
    r = in_child("", [&] { return zv_make_directory(p("plain").c_str(), -1, 0) == -1; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mkdir: cannot create directory '" + p("plain") + "': File exists\n");
    // The umask belongs to the process and would reach the following tests.
    umask(old);
}

// What the two actions below write down during a walk. A directory whose name equals skip is
// logged but not entered; null skips nothing.
struct walk_log {
    std::vector<std::string> seen;
    const char *skip;
};

// Logs kind, depth and last name, so a file f two levels down reads "f2:f".
int log_file(const char *path, struct stat *, void *data, int depth)
{
    ((walk_log *)data)->seen.push_back("f" + std::to_string(depth) + ":" + zv_basename(path));
    return 1;
}

int log_dir(const char *path, struct stat *, void *data, int depth)
{
    walk_log *log = (walk_log *)data;
    log->seen.push_back("d" + std::to_string(depth) + ":" + zv_basename(path));
    // 2 tells the walk to leave out the contents, 1 to go on.
    return log->skip && strcmp(zv_basename(path), log->skip) == 0 ? 2 : 1;
}

TEST_F(FileOps, WalksTreesInTheOrderAsked)
{
    ASSERT_EQ(mkdir(p("w").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("w/s").c_str(), 0755), 0);
    write_file(p("w/s/f"), "");
    ASSERT_EQ(symlink("s", p("w/l").c_str()), 0);
    ASSERT_EQ(symlink("w", p("top").c_str()), 0);

    auto walk = [&](const std::string &path, unsigned flags, const char *skip = nullptr) {
        walk_log log{{}, skip};
        int r = recursive_action(path.c_str(), flags, log_file, log_dir, &log, 0);
        // The order within a directory is not fixed, so the entries are sorted; the result goes in
        // front only afterwards to keep its place.
        std::sort(log.seen.begin(), log.seen.end());
        log.seen.insert(log.seen.begin(), std::to_string(r));
        return log.seen;
    };
    using v = std::vector<std::string>;
    EXPECT_EQ(walk(p("w"), ACTION_RECURSE), (v{"1", "d0:w", "d1:s", "f1:l", "f2:f"}));
    // A link that is not followed goes to the file action, even when it points to a directory.
    EXPECT_EQ(walk(p("top"), ACTION_RECURSE), (v{"1", "f0:top"}));
    EXPECT_EQ(walk(p("top"), ACTION_RECURSE | ACTION_FOLLOWLINKS_L0), (v{"1", "d0:top", "d1:s", "f1:l", "f2:f"}));
    // Following every link enters s twice, once under its own name and once as l, so f is seen
    // twice.
    EXPECT_EQ(walk(p("top"), ACTION_RECURSE | ACTION_FOLLOWLINKS), (v{"1", "d0:top", "d1:l", "d1:s", "f2:f", "f2:f"}));
    EXPECT_EQ(walk(p("w"), ACTION_RECURSE, "s"), (v{"1", "d0:w", "d1:s", "f1:l"}));
    EXPECT_EQ(walk(p("w"), 0), (v{"1", "d0:w"}));

    // After the contents with DEPTHFIRST.
    walk_log log{{}, nullptr};
    recursive_action(p("w/s").c_str(), ACTION_RECURSE | ACTION_DEPTHFIRST, log_file, log_dir, &log, 0);
    // Not sorted, because the order is the point here; with a single file in s it is certain.
    EXPECT_EQ(log.seen, (v{"f1:f", "d0:s"}));

    child_result r = in_child("", [&] {
        return recursive_action(p("nothing").c_str(), ACTION_RECURSE, nullptr, nullptr, nullptr, 0);
    });
    // 0 is the walk's own failure result here, passed on as the exit status.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "cp: " + p("nothing") + ": No such file or directory\n");
}

} // namespace
