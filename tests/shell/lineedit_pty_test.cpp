// read_line_input on a real pseudo-terminal: the keys are written to the
// master side, the exact bytes the editor draws are read back from it, and
// the line it returns comes through a pipe from the child that called it.
#include "lineedit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct session {
    int master = -1;
    pid_t pid = -1;
    int result_fd = -1;
};

// Starts a child that calls read_line_input once per entry of calls on a
// terminal of the given width and reports each result as "<n>:<line>\n".
session start(int width, int calls, const char *prompt = "$ ", const char *dir = nullptr,
              const char *path = nullptr)
{
    session s;
    int slave;
    struct winsize ws = {};
    ws.ws_col = (unsigned short)width;
    ws.ws_row = 24;
    if (openpty(&s.master, &slave, nullptr, nullptr, &ws) != 0)
        return s;
    int fds[2];
    if (pipe(fds) != 0)
        return s;
    s.pid = fork();
    if (s.pid == 0) {
        close(s.master);
        close(fds[0]);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        signal(SIGHUP, SIG_IGN); // a closed master then reads as the end of input
        dup2(slave, 0);
        dup2(slave, 1);
        if (slave > 2)
            close(slave);
        if (dir && chdir(dir) != 0)
            _exit(2);
        line_input_t *st = new_line_input_t(LI_HISTORY | LI_TAB_COMPLETION | LI_OWN_PATH);
        st->path = path ? path : "/nonexistent";
        struct termios before;
        tcgetattr(0, &before);
        for (int i = 0; i < calls; i++) {
            char buf[4096];
            int n = read_line_input(prompt, buf, sizeof buf, st);
            struct termios after;
            tcgetattr(0, &after);
            bool restored = memcmp(&before.c_lflag, &after.c_lflag, sizeof after.c_lflag) == 0;
            std::string rep = std::to_string(n) + (restored ? "" : "!") + ":" +
                              (n > 0 ? std::string(buf, n) : std::string()) + "\n";
            if (write(fds[1], rep.data(), rep.size()) < 0)
                _exit(3);
            if (n < 0)
                break;
        }
        _exit(0);
    }
    close(slave);
    close(fds[1]);
    s.result_fd = fds[0];
    return s;
}

// Everything the editor wrote until it has been quiet for a moment.
std::string drain(int fd, int quiet_ms = 150)
{
    std::string out;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            return out;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, n);
    }
}

std::string type(session &s, const std::string &keys)
{
    if (write(s.master, keys.data(), keys.size()) != (ssize_t)keys.size())
        return "(write failed)";
    return drain(s.master);
}

std::string results(session &s)
{
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(s.result_fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    int st;
    kill(s.pid, SIGKILL);
    waitpid(s.pid, &st, 0);
    close(s.master);
    close(s.result_fd);
    return out;
}

TEST(LineEditPty, TypingAndEditingKeys)
{
    session s = start(80, 4);
    ASSERT_GE(s.master, 0);
    EXPECT_EQ(drain(s.master), "$ ");
    EXPECT_EQ(type(s, "ab"), "ab");
    // insert in the middle: the rest is redrawn and the cursor goes back
    EXPECT_EQ(type(s, "\033[D" "X"), "\b" "Xb\b");
    EXPECT_EQ(type(s, "\033[H"), "\b\b");
    EXPECT_EQ(type(s, "\033[3~"), "Xb \b\b\b");
    EXPECT_EQ(type(s, "\033[F"), "Xb");
    EXPECT_EQ(type(s, "\x7f"), "\b \b");
    EXPECT_EQ(type(s, "\r"), "\r\n$ ");
    // Ctrl-D on a non-empty line deletes under the cursor, Ctrl-W removes a word
    type(s, "one two  \x17");
    type(s, "x\033[D\x04\n");
    // Ctrl-C gives an empty result
    type(s, "abc\x03");
    // unknown escape sequences ring the bell
    EXPECT_EQ(type(s, "\033[Z"), "\a");
    EXPECT_EQ(type(s, "\033[5~"), "\a");
    type(s, "\x04");
    EXPECT_EQ(results(s), "2:X\n\n5:one \n\n0:\n-1:\n");
}

TEST(LineEditPty, LongCursorMovesAndWrapping)
{
    session s = start(20, 1);
    drain(s.master);
    std::string line(30, 'a');
    std::string drawn = type(s, line);
    // the 18th character reaches the edge: it wraps with the next one and a backspace
    EXPECT_EQ(drawn, std::string(18, 'a') + " \b" + std::string(12, 'a')) << drawn;
    // Home crosses the row: return, one row up, to the column after the prompt
    EXPECT_EQ(type(s, "\033[1~"), "\r\033[1A\033[2C");
    // forward over the wrap again with End, then back within the row
    EXPECT_EQ(type(s, "\033[4~"), std::string(18, 'a') + "a\b" + std::string(12, 'a'));
    EXPECT_EQ(type(s, "\033[D\033[D\033[D\033[D\033[D\033[D"), "\b\b\b\b\b\b");
    type(s, "\n");
    EXPECT_EQ(results(s), "31:" + line + "\n\n");
}

TEST(LineEditPty, TerminalWithoutWidthWrapsAtEighty)
{
    session s = start(0, 1);
    drain(s.master);
    std::string drawn = type(s, std::string(80, 'w'));
    EXPECT_EQ(drawn, std::string(78, 'w') + " \b" + std::string(2, 'w')) << drawn;
    // a cut-off escape sequence when the terminal goes away ends the call
    // (its settings can no longer be put back: the terminal is gone)
    type(s, "\033[");
    close(s.master);
    EXPECT_EQ(results(s).substr(0, 2), "-1");
}

TEST(LineEditPty, MovesOfMoreThanFourUseOneSequence)
{
    session s = start(80, 1);
    drain(s.master);
    type(s, "abcdefgh");
    EXPECT_EQ(type(s, "\033[H"), "\033[8D");
    type(s, "\n");
    results(s);
}

TEST(LineEditPty, LineLimit)
{
    session s = start(200, 1);
    drain(s.master);
    std::string big(1100, 'z');
    type(s, big);
    type(s, "\n");
    std::string r = results(s);
    EXPECT_EQ(r, "1023:" + std::string(1022, 'z') + "\n\n");
}

TEST(LineEditPty, HistoryUpAndDownPastBothEnds)
{
    session s = start(80, 18);
    drain(s.master);
    EXPECT_EQ(type(s, "\033[A"), "\a"); // empty history
    std::string lines;
    for (int i = 1; i <= 16; i++)
        lines += "cmd" + std::to_string(i) + "\n";
    type(s, lines);
    // 15 lines are kept: the oldest (cmd1) is gone
    std::string up = type(s, std::string(15, '\x10'));
    EXPECT_EQ(up.find('\a'), std::string::npos) << up;
    EXPECT_EQ(type(s, "\x10"), "\a");
    type(s, "\n");
    // down past the newest line shows what was being typed
    type(s, "partial");
    type(s, "\033[A");
    std::string back = type(s, "\033[B");
    EXPECT_NE(back.find("partial"), std::string::npos) << back;
    EXPECT_EQ(type(s, "\033[B"), "\a");
    type(s, "\n");
    std::string r = results(s);
    EXPECT_NE(r.find("5:cmd2\n\n8:partial\n"), std::string::npos) << r;
}

TEST(LineEditPty, RedrawOnWindowChange)
{
    session s = start(80, 1);
    drain(s.master);
    type(s, "hello");
    struct winsize ws = {};
    ws.ws_col = 40;
    ws.ws_row = 10;
    ioctl(s.master, TIOCSWINSZ, &ws);
    std::string redraw = drain(s.master, 300);
    EXPECT_EQ(redraw, "\r$ hello\033[J") << redraw;
    type(s, "\n");
    EXPECT_EQ(results(s), "6:hello\n\n");
}

class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zv-complete-XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char *d : {"/bin", "/sub", "/subway"})
            mkdir((dir + d).c_str(), 0755);
        for (const char *f : {"/bin/uniquecmd", "/bin/multi1", "/bin/multi2", "/a b", "/.hidden",
                              "/sub/inner", "/bad\001name"}) {
            int fd = open((dir + f).c_str(), O_CREAT | O_WRONLY, 0755);
            close(fd);
        }
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string dir;
};

TEST_F(Completion, UniqueCommandDirectoryAndQuoting)
{
    std::string bin = dir + "/bin";
    session s = start(80, 5, "$ ", dir.c_str(), bin.c_str());
    drain(s.master);
    EXPECT_EQ(type(s, "uni\t"), "uni" "quecmd ");
    type(s, "\n");
    EXPECT_EQ(type(s, "ls su\t"), "ls su" "\a" "b");
    // a second Tab lists the matches in columns, then redraws the line
    EXPECT_EQ(type(s, "\t"), "\r\nsub/     subway/\r\n$ ls sub\033[J");
    type(s, "\n");
    EXPECT_EQ(type(s, "cat a\t"), "cat a" "\\ b ");
    type(s, "\n");
    EXPECT_EQ(type(s, "cd s\t"), "cd s" "\a" "ub");
    type(s, "/\t");
    type(s, "\n");
    EXPECT_EQ(type(s, "cat ba\t"), "cat ba\a"); // a name with a control character is never offered
    type(s, "\n");
    std::string r = results(s);
    EXPECT_EQ(r, "11:uniquecmd \n\n7:ls sub\n\n10:cat a\\ b \n\n8:cd sub/\n\n7:cat ba\n\n");
}

TEST(LineEditPty, PlainReadWithoutTerminal)
{
    int in[2], outp[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(outp), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(outp[1], 1);
        close(in[1]);
        close(outp[0]);
        line_input_t *st = new_line_input_t(LI_HISTORY);
        char buf[64];
        int a = read_line_input("p> ", buf, sizeof buf, st);
        std::string first(buf, a > 0 ? a : 0);
        int b = read_line_input("p> ", buf, sizeof buf, st);
        dprintf(1, "[%d:%s][%d]", a, first.c_str(), b);
        _exit(0);
    }
    close(in[0]);
    close(outp[1]);
    ASSERT_EQ(write(in[1], "line\n", 5), 5);
    close(in[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(outp[0], buf, sizeof buf)) > 0)
        got.append(buf, n);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(got, "p> p> [5:line\n][-1]");
}

} // namespace
