// The message family, logmode and the checked wrappers.
#include "libzv.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Pins down the exact text, output order and exit status of the message helpers and the checked
// wrappers. Text cases mostly run through stderr_of, which forks a child and reads its stderr from
// a pipe, while the dying helpers run under EXPECT_EXIT, which also uses a child process. The
// message settings are process-wide globals, so SetUp resets them before each test, and a change
// made inside a child ends with that child. Other checks call the wrappers directly in the test
// process and look at results and errno.
struct MessagesTest : ::testing::Test {
    void SetUp() override
    {
        applet_name = "cat";
        logmode = LOGMODE_STDIO;
        xfunc_error_retval = 1;
        die_sleep = 0;
    }
};

// Runs fn in a child with stderr captured; returns what it wrote.
template <class Fn> std::string stderr_of(Fn fn)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // From here the message helpers write into the pipe; stdout still goes where the parent's
        // goes.
        dup2(fds[1], 2);
        close(fds[0]);
        fn();
        // _exit skips the stdio flush and exit handlers, so buffers copied from the parent by fork
        // are not written a second time.
        _exit(0);
    }
    // The parent must drop its own write end, or read would never report end of file and the loop
    // would hang.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Drain the pipe before waitpid: a child blocked on a full pipe could not exit while the
    // parent waited for it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fds[0]);
    int status;
    // The wait only reaps the child. Its status is not looked at, so fn may also die, as the
    // "empty format" case does.
    waitpid(pid, &status, 0);
    return out;
}

TEST_F(MessagesTest, LineShapes)
{
    struct Case {
        const char *what;
        // The lambdas capture nothing and so convert to plain function pointers. Each sets errno
        // or logmode itself, right before the call and inside the child.
        void (*emit)();
        const char *expected;
    } cases[] = {
        {"plain", [] { zv_error_msg("bad %s", "thing"); }, "cat: bad thing\n"},
        {"perror", [] { errno = ENOENT; zv_perror_msg("can't open '%s'", "x"); },
         "cat: can't open 'x': No such file or directory\n"},
        {"perror without errno", [] { errno = 0; zv_perror_msg("oops"); }, "cat: oops\n"},
        {"simple perror", [] { errno = EACCES; zv_simple_perror_msg("/etc/x"); }, "cat: /etc/x: Permission denied\n"},
        {"empty format", [] { errno = EIO; zv_perror_nomsg_and_die(); }, "cat: Input/output error\n"},
        {"silenced", [] { logmode = LOGMODE_NONE; zv_error_msg("hidden"); }, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stderr_of(c.emit), c.expected) << c.what;
}

TEST_F(MessagesTest, StdoutIsFlushedBeforeTheMessage)
{
    // Both streams go to one pipe: the order on it must be the program's order.
    std::string both = stderr_of([] {
        // Descriptor 2 is already the pipe, so stdout joins it. The child leaves through _exit, so
        // "first" reaches the pipe only if the message helper flushes stdout.
        dup2(2, 1);
        fputs("first\n", stdout);
        zv_error_msg("second");
    });
    EXPECT_EQ(both, "first\ncat: second\n");
}

TEST_F(MessagesTest, DyingHelpersUseTheErrorStatus)
{
    EXPECT_EXIT(zv_error_msg_and_die("x"), ::testing::ExitedWithCode(1), "^cat: x\n$");
    // The comma expression makes the assignment part of the statement run in the child, so the
    // parent's status stays 1 for the checks that follow.
    EXPECT_EXIT((xfunc_error_retval = 243, zv_error_msg_and_die("y")), ::testing::ExitedWithCode(243), "cat: y");
    // Silencing the message must not change the exit: nothing on stderr, yet status 7.
    EXPECT_EXIT((logmode = LOGMODE_NONE, xfunc_error_retval = 7, xfunc_die()), ::testing::ExitedWithCode(7), "^$");
    EXPECT_EXIT(xopen("/nonexistent/file", O_RDONLY), ::testing::ExitedWithCode(1),
                "^cat: can't open '/nonexistent/file': No such file or directory\n$");
    EXPECT_EXIT(xchdir("/nonexistent"), ::testing::ExitedWithCode(1), "chdir\\(/nonexistent\\): No such file");
    struct stat st;
    EXPECT_EXIT(xstat("/nonexistent", &st), ::testing::ExitedWithCode(1), "can't stat '/nonexistent'");
    // Descriptor -1 forces EBADF. A nonzero offset shows up in the text, while the zero offset in
    // the next check is left out.
    EXPECT_EXIT(xlseek(-1, 5, SEEK_SET), ::testing::ExitedWithCode(1), "cat: lseek\\(5\\): Bad file descriptor");
    EXPECT_EXIT(xlseek(-1, 0, SEEK_END), ::testing::ExitedWithCode(1), "cat: lseek: Bad file descriptor");
    EXPECT_EXIT(xopendir("/nonexistent"), ::testing::ExitedWithCode(1), "can't open '/nonexistent'");
}

TEST_F(MessagesTest, WriteHelpers)
{
    // /dev/full opens normally but fails each non-empty write with ENOSPC, which gives a
    // repeatable write error.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // This runs in the test process itself, so dying here would end the whole test program.
    xwrite(full, "", 0); // nothing to write: no failure
    EXPECT_EXIT(xwrite(full, "x", 1), ::testing::ExitedWithCode(1), "^cat: short write\n$");

    int src = open("/etc/passwd", O_RDONLY);
    EXPECT_EQ(stderr_of([&] { zv_copyfd_eof(src, full); }), "cat: write error: No space left on device\n");
    close(src);
    close(full);

    // A directory can be opened for reading, but read on it fails with EISDIR, so the copy breaks
    // on its source side.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(stderr_of([&] { zv_copyfd_eof(dir, 1); }), "cat: read error: Is a directory\n");
    close(dir);
    EXPECT_EQ(zv_copyfd_eof(-1, 1), -1);

    int empty = open("/dev/null", O_RDONLY);
    // The source ends at once, so the invalid destination is not written to and the result is 0
    // bytes rather than an error.
    EXPECT_EQ(zv_copyfd_eof(empty, -1), 0);
    close(empty);
}

TEST_F(MessagesTest, WrapperResults)
{
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    EXPECT_EQ(stderr_of([] { fopen_or_warn("/nonexistent", "r"); }), "cat: /nonexistent: No such file or directory\n");
    // A nonzero errno beforehand makes the 0 checked below meaningful: the failing call has to
    // clear it.
    errno = ENOENT;
    EXPECT_EQ(fopen_or_warn("/nonexistent", "r"), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(xmalloc_readlink("/nonexistent"), nullptr);
    EXPECT_EQ(stderr_of([] { xmalloc_readlink_or_warn("/etc"); }), "cat: /etc: cannot read link (not a symlink?)\n");
}

TEST_F(MessagesTest, ReadlinkGrowsPastItsFirstBuffer)
{
    // mkdtemp overwrites the six X characters, so the path has to be a writable array.
    char dir[] = "/tmp/zvlinkXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // symlink stores its target as text without checking that it exists, so 300 characters work
    // although no such file could be found.
    std::string target(300, 'a');
    std::string link = std::string(dir) + "/l";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char *text = xmalloc_readlink(link.c_str());
    ASSERT_TRUE(text);
    EXPECT_EQ(target, text);
    free(text);
    unlink(link.c_str());
    rmdir(dir);
}

TEST_F(MessagesTest, WholeFileAndLineReading)
{
    char path[] = "/tmp/zvreadXXXXXX";
    int fd = mkstemp(path);
    // The count of 18 keeps the NUL inside the text (1 + 6 + 1 + 5 + 1 + 4); without it the string
    // would end after "second". The file is 3018 bytes long.
    std::string content = std::string(3000, 'x') + std::string("\nsecond\0after\nlast", 18);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);

    // size works both ways: the limit going in, the number of bytes read coming out.
    size_t size = 10;
    char *head = xmalloc_open_read_close(path, &size);
    EXPECT_EQ(size, 10u);
    // Building the string from a bare pointer also checks that the 10 bytes are followed by a
    // terminator.
    EXPECT_EQ(std::string(head), std::string(10, 'x'));
    free(head);
    char *all = xmalloc_open_read_close(path, nullptr);
    // The length is given because the content holds a NUL that would otherwise cut the comparison
    // short.
    EXPECT_EQ(std::string(all, content.size()), content);
    free(all);

    FILE *fp = fopen(path, "r");
    char *line = xmalloc_fgets(fp);
    // 3000 x characters plus the newline, which xmalloc_fgets keeps; xmalloc_getline below drops
    // it.
    EXPECT_EQ(strlen(line), 3001u);
    free(line);
    line = xmalloc_getline(fp); // stops at the NUL byte
    EXPECT_STREQ(line, "second");
    free(line);
    line = xmalloc_getline(fp);
    EXPECT_STREQ(line, "after");
    free(line);
    // The last line has no newline but is still returned; only the following call gives null.
    line = xmalloc_getline(fp);
    EXPECT_STREQ(line, "last");
    free(line);
    EXPECT_EQ(xmalloc_getline(fp), nullptr);
    fclose(fp);
    unlink(path);
}

TEST_F(MessagesTest, SyslogGetsTheLineWithoutThePrefix)
{
    // A private listener stands in for /dev/log: syslog() connects to whatever is
    // bound there, so this runs in a child with its own mount namespace.
    std::string got = stderr_of([] {
        // Making the mounts private first keeps the tmpfs put over /dev from spreading to the
        // parent namespace.
        if (unshare(CLONE_NEWNS) || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", "/dev", "tmpfs", 0, nullptr)) {
            fputs("no namespace\n", stderr);
            return;
        }
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        // The listener must be bound before the message is logged, because openlog without
        // LOG_NDELAY leaves connecting to the first syslog call.
        bind(s, (sockaddr *)&addr, sizeof addr);
        openlog("tagx", 0, LOG_USER);
        logmode = LOGMODE_BOTH;
        zv_error_msg("to both %d", 3);
        char buf[256];
        // The datagram is already queued once syslog has returned, so there is nothing to wait
        // for, and a missing one cannot hang the test.
        ssize_t n = recv(s, buf, sizeof buf - 1, MSG_DONTWAIT);
        buf[n > 0 ? n : 0] = '\0';
        // Printing from the tag onwards skips the priority and timestamp, which vary from run to
        // run.
        fprintf(stderr, "[%s]\n", strstr(buf, "tagx") ? strstr(buf, "tagx") : buf);
    });
    EXPECT_NE(got.find("cat: to both 3\n"), std::string::npos) << got;
    EXPECT_NE(got.find("[tagx: to both 3\n]"), std::string::npos) << got; // the log line has no applet prefix
}

TEST_F(MessagesTest, TerminalSizeFallsBackToTheEnvironment)
{
    int w = 0, h = 0;
    setenv("COLUMNS", "132", 1);
    setenv("LINES", "1", 1);
    int fd = open("/dev/null", O_RDONLY); // not a terminal: both reported as 0
    get_terminal_width_height(fd, &w, &h);
    EXPECT_EQ(w, 132);
    EXPECT_EQ(h, 24); // below 2 becomes the default
    // A null width pointer is accepted when only the height is wanted.
    get_terminal_width_height(fd, nullptr, &h);
    close(fd);
    unsetenv("COLUMNS");
    unsetenv("LINES");
}

} // namespace
