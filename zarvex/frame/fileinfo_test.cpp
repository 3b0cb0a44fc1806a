/*
 * Holds the file helpers against fixed answers and, where the system offers one, against an
 * outside reference: the stat program for mode text and the C library's makedev for device
 * numbers. Files are made under /tmp and removed by the test that made them. The question to the
 * user is tried in a forked child with a pipe as its standard input, so the test program's own
 * input stays untouched.
 */
#include "fileprocs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Takes over the malloc'ed text and frees it, so a call can stand directly inside an expectation.
// Null becomes "(null)", which fails a comparison readably.
std::string take(char *p)
{
    std::string s = p ? p : "(null)";
    free(p);
    return s;
}

std::string run_capture(const std::string &command)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// Every permission combination on a regular file, and every file type,
// against coreutils stat's own mode text.
TEST(ModeString, AgreesWithCoreutilsStat)
{
    char tmpl[] = "/tmp/zv-modes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string expected;
    // The file names are the decimal modes 0 to 4095, the same sequence seq produces below, so
    // both texts line up line by line.
    for (mode_t m = 0; m < 07777 + 1; m++) {
        std::string path = dir + "/" + std::to_string(m);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The mode given to open is cut by the umask; chmod sets all twelve bits exactly.
        ASSERT_EQ(chmod(path.c_str(), m), 0);
        expected += std::string(zv_mode_string(S_IFREG | m)) + "\n";
    }
    std::string got = run_capture("cd " + dir + " && for m in $(seq 0 4095); do echo $m; done | xargs stat -c %A");
    EXPECT_EQ(got, expected);

    struct type_case {
        const char *name;
        mode_t type;
    } types[] = {{"dir", S_IFDIR}, {"fifo", S_IFIFO}, {"chr", S_IFCHR}, {"blk", S_IFBLK},
                 {"link", S_IFLNK}, {"sock", S_IFSOCK}};
    mkdir((dir + "/dir").c_str(), 0755);
    mkfifo((dir + "/fifo").c_str(), 0644);
    // Device nodes need privileges. A refused mknod is noticed at the lstat further down.
    mknod((dir + "/chr").c_str(), S_IFCHR | 0620, makedev(1, 3));
    mknod((dir + "/blk").c_str(), S_IFBLK | 0660, makedev(7, 1));
    symlink("x", (dir + "/link").c_str());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/sock", dir.c_str());
    ASSERT_EQ(bind(s, (struct sockaddr *)&sun, sizeof(sun)), 0);
    // The socket file made by bind stays in the directory after the descriptor is closed.
    close(s);
    for (const type_case &t : types) {
        std::string path = dir + "/" + t.name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << t.name;
        EXPECT_EQ(run_capture("stat -c %A " + path), std::string(zv_mode_string(st.st_mode)) + "\n") << t.name;
        EXPECT_EQ(st.st_mode & S_IFMT, t.type);
    }
    (void)!system(("rm -rf " + dir).c_str());
}

TEST(ModeString, SetIdWithoutExecuteIsUpperCase)
{
    EXPECT_STREQ(zv_mode_string(S_IFREG | 04644), "-rwSr--r--");
    EXPECT_STREQ(zv_mode_string(S_IFDIR | 01777), "drwxrwxrwt");
    // No type bits at all select entry 0 of the type letters, the question mark.
    EXPECT_STREQ(zv_mode_string(0), "?---------");
}

TEST(SimplifyPath, Cases)
{
    // The two parts are taken back by the first two "..", and the third stays at the root.
    EXPECT_EQ(take(zv_simplify_path("/a/./b/../../..")), "/");
    EXPECT_EQ(take(zv_simplify_path("//a//")), "/a");
    EXPECT_EQ(take(zv_simplify_path("/")), "/");
    EXPECT_EQ(take(zv_simplify_path("/a/b/../c/./d")), "/a/c/d");
    // Names that merely begin with dots, even three dots alone, are ordinary parts.
    EXPECT_EQ(take(zv_simplify_path("/..a/.b/...")), "/..a/.b/...");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir("/usr/lib"), 0);
    // From /usr/lib the path passes /usr/lib/x, /usr/lib and /usr before it reaches /usr/bin.
    EXPECT_EQ(take(zv_simplify_path("x/../../bin")), "/usr/bin");
    EXPECT_EQ(take(zv_simplify_path(".")), "/usr/lib");
    // The working directory belongs to the whole process, so later tests need it back.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(DeviceNumbers, SameEncodingAsTheCLibrary)
{
    // The values lie on both sides of the places where the encoding splits a number: 8 bits for
    // minor, 12 for major.
    const unsigned numbers[] = {0, 1, 7, 255, 256, 4095, 4096, 0xfffff, 0x12345678, 0xffffffff};
    for (unsigned major : numbers)
        for (unsigned minor : numbers)
            EXPECT_EQ(zv_makedev(major, minor), (uint64_t)makedev(major, minor)) << major << ":" << minor;
}

TEST(FsTypes, SelectionLists)
{
    struct mntent m = {};
    m.mnt_type = (char *)"ext4";
    EXPECT_EQ(match_fstype(&m, nullptr), 0);
    EXPECT_EQ(match_fstype(&m, "ext4"), 0);
    EXPECT_EQ(match_fstype(&m, "vfat,ext4"), 0);
    // Only whole names count, so neither a shorter nor a longer one selects ext4.
    EXPECT_EQ(match_fstype(&m, "ext"), -1);
    EXPECT_EQ(match_fstype(&m, "ext44,ext"), -1);
    EXPECT_EQ(match_fstype(&m, "noext4"), -1);
    // The leading "no" turns the whole list round: everything but tmpfs and proc is selected.
    EXPECT_EQ(match_fstype(&m, "notmpfs,proc"), 0);
    EXPECT_EQ(match_fstype(nullptr, "ext4"), -1);
}

TEST(MountPoint, FoundByDirectoryDeviceOrFileSystem)
{
    char table[] = "/tmp/zv-mtab-XXXXXX";
    int fd = mkstemp(table);
    ASSERT_GE(fd, 0);
    // The fields are device, directory, type, options and two numbers, as in /proc/mounts.
    std::string text = "proc /proc proc rw 0 0\nfirst /nonexistent tmpfs rw 0 0\nroot / any rw 0 0\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    struct mntent *m = find_mount_point("/proc", table);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->mnt_fsname, "proc");
    EXPECT_EQ(find_mount_point("first", table), nullptr) << "a name that cannot be examined finds nothing";
    m = find_mount_point("/", table);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->mnt_dir, "/");
    EXPECT_EQ(find_mount_point("/no/such/path", table), nullptr);
    unlink(table);
}

TEST(InodeTable, RemembersNames)
{
    struct stat a = {}, b = {};
    a.st_ino = 5;
    a.st_dev = 1;
    b.st_ino = 5 + 311; // same bucket
    b.st_dev = 1;
    // The table lives as long as the process, so this relies on no earlier entry for inode 5 on
    // device 1.
    EXPECT_EQ(is_in_ino_dev_hashtable(&a), nullptr);
    add_to_ino_dev_hashtable(&a, "first");
    add_to_ino_dev_hashtable(&b, nullptr);
    ASSERT_NE(is_in_ino_dev_hashtable(&a), nullptr);
    EXPECT_STREQ(is_in_ino_dev_hashtable(&a), "first");
    // An entry added without a name gives an empty text, which still differs from the null of an
    // unknown file.
    EXPECT_STREQ(is_in_ino_dev_hashtable(&b), "");
    // Inode numbers are unique only within one device, so the same number on device 2 is another
    // file.
    b.st_dev = 2;
    EXPECT_EQ(is_in_ino_dev_hashtable(&b), nullptr);
}

// The answer and what is left of the line for the next reader.
std::pair<int, std::string> confirm(const std::string &input)
{
    int p[2];
    if (pipe(p) != 0)
        return {-1, ""};
    (void)!write(p[1], input.data(), input.size());
    // Closed before the fork, so the child meets end of file after the input instead of waiting.
    close(p[1]);
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[0], 0);
        int r = zv_ask_confirmation();
        std::string rest;
        // stdio may have read ahead of the newline, so the rest has to come through getchar too,
        // not from the descriptor.
        for (int c; (c = getchar()) != EOF;)
            rest += (char)c;
        (void)!write(out[1], rest.data(), rest.size());
        _exit(r);
    }
    close(p[0]);
    // While the parent held this end open, the read below would never end for a child that sends
    // nothing.
    close(out[1]);
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof(buf));
    close(out[0]);
    int st;
    waitpid(pid, &st, 0);
    return {WEXITSTATUS(st), std::string(buf, n > 0 ? n : 0)};
}

TEST(Confirmation, FirstNonBlankDecidesAndTheLineIsUsedUp)
{
    EXPECT_EQ(confirm("y\nnext"), std::make_pair(1, std::string("next")));
    EXPECT_EQ(confirm("  \tYes\nnext"), std::make_pair(1, std::string("next")));
    EXPECT_EQ(confirm("no y\nnext"), std::make_pair(0, std::string("next")));
    // An empty line is already an answer, no, and the second line is left alone.
    EXPECT_EQ(confirm("\ny\n"), std::make_pair(0, std::string("y\n")));
    EXPECT_EQ(confirm(""), std::make_pair(0, std::string()));
    EXPECT_EQ(confirm("y"), std::make_pair(1, std::string()));
}

TEST(DeviceOpen, NonBlockingOnlyWhileOpening)
{
    int fd = device_open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    fd = device_open("/dev/null", O_RDWR | O_NONBLOCK);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    EXPECT_EQ(device_open("/dev/no-such-device", O_RDWR), -1);
}

TEST(Text, SmallHelpers)
{
    // Written as a difference because 2147483648 does not fit an int before the minus is applied.
    EXPECT_STREQ(itoa(-2147483647 - 1), "-2147483648");
    EXPECT_STREQ(itoa(0), "0");
    char buf[4] = "xyz";
    EXPECT_STREQ(safe_strncpy(buf, "abcdef", sizeof(buf)), "abc");
    // With size 0 nothing may be written, not even the null.
    safe_strncpy(buf, "q", 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_STREQ(skip_whitespace(" \t\nab c"), "ab c");
    EXPECT_STREQ(skip_non_whitespace("ab c"), " c");
    char up[] = "MiXeD 1";
    EXPECT_STREQ(str_tolower(up), "mixed 1");
}

} // namespace
