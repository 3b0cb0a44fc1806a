/*
 * Tests the reading of process data in two ways: fixed stat lines go straight to the parser, and
 * real child processes are looked up through /proc. The forked children are given a chosen name
 * and report over a pipe once they have it, so a scan can't come too early. They are killed and
 * reaped before the results are judged. Scans run until they return null, because that last call
 * frees the record.
 */
#include "fileprocs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The default shift of 2 stands for 4 KiB pages; the record is otherwise zero, as it would be in a
// scan.
process_record parsed(const char *line, uint8_t shift = 2)
{
    process_record r = {};
    r.shift_pages_to_kb = shift;
    EXPECT_TRUE(procps_parse_stat(&r, line)) << line;
    return r;
}

// Lines in the kernel's form, as /proc/PID/stat gives them.
TEST(ProcStat, FieldsOfAnOrdinaryProcess)
{
    process_record r = parsed("1234 (sshd) S 1 1234 1234 34817 1234 4194560 1049 0 3 0 17 5 0 0 20 0 1 0 "
                              "3411 14848000 350 18446744073709551615 1 1 0 0 0 0 0 4096 16387 0 0 0 17 1 0 0");
    EXPECT_STREQ(r.comm, "sshd");
    EXPECT_EQ(r.ppid, 1u);
    EXPECT_EQ(r.pgid, 1234u);
    EXPECT_EQ(r.sid, 1234u);
    EXPECT_EQ(r.tty_major, 136u); // 34817 = pts/1
    EXPECT_EQ(r.tty_minor, 1u);
    EXPECT_EQ(r.utime, 17u);
    EXPECT_EQ(r.stime, 5u);
    EXPECT_EQ(r.vsz, 14500u);     // bytes / 1024
    EXPECT_EQ(r.rss, 1400u);      // 350 pages of 4 KiB
    EXPECT_STREQ(r.state, "S  ");
}

TEST(ProcStat, NamesWithBlanksAndParentheses)
{
    // The name runs from the first '(' to the last ')', so the parentheses inside it survive.
    process_record r = parsed("77 (a) b (c)) R 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 4096 2 0");
    EXPECT_STREQ(r.comm, "a) b (c)");
    EXPECT_STREQ(r.state, "R  ");
    EXPECT_STREQ(parsed("8 ( ) S 1 8 8 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 4096 2 0").comm, " ");
}

TEST(ProcStat, StateMarks)
{
    // Kernel thread: no memory, so 'W'; a zombie has none either but is no 'W'.
    EXPECT_STREQ(parsed("2 (kthreadd) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0 0").state, "SW ");
    EXPECT_STREQ(parsed("9 (gone) Z 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0 0").state, "Z  ");
    // The nice value sets the third mark: -5 gives '<', and 19 below gives 'N'.
    EXPECT_STREQ(parsed("9 (hi) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 -5 1 0 5 4096 1 0").state, "S <");
    EXPECT_STREQ(parsed("9 (lo) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 19 1 0 5 4096 1 0").state, "S N");
}

TEST(ProcStat, TerminalNumbersAndPageSizes)
{
    // Minor numbers above 255 keep their high bits in bits 20-31.
    unsigned tty = (0x123u << 20) | (4u << 8) | 0x45u;
    std::string line = "5 (x) S 1 5 5 " + std::to_string(tty) + " -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 8192 3 0";
    // The number is 0x12300445. Shifted right by 12 and masked it gives 0x12300, and the low byte
    // 0x45 completes the minor 0x12345. A shift of 4 turns 3 pages into 48 KiB.
    process_record r = parsed(line.c_str(), 4);
    EXPECT_EQ(r.tty_major, 4u);
    EXPECT_EQ(r.tty_minor, 0x12345u);
    EXPECT_EQ(r.rss, 48u); // 3 pages of 16 KiB
}

TEST(ProcStat, LongNamesAreCutAndBadLinesRefused)
{
    // comm keeps 15 characters and a terminator, so the 26 letters end at 'o'.
    process_record r = parsed("5 (abcdefghijklmnopqrstuvwxyz) S 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 8192 3 0");
    EXPECT_STREQ(r.comm, "abcdefghijklmno");
    process_record bad = {};
    EXPECT_FALSE(procps_parse_stat(&bad, "5 no name here"));
    // Just three of the ten wanted fields are present.
    EXPECT_FALSE(procps_parse_stat(&bad, "5 (x) S 1 2"));
    EXPECT_FALSE(procps_parse_stat(&bad, ""));
}

// A child with a name of our choosing, stopped until killed.
pid_t start_named_child(const char *name)
{
    // The child writes to this pipe after it has set its name, and the parent waits for that byte;
    // otherwise a scan could still see the old name.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        close(ready[0]);
        (void)!write(ready[1], "x", 1);
        pause();
        // _exit leaves without running the exit handlers inherited from the test program.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of
    // blocking the read forever.
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    return pid;
}

// Reaping matters as well as killing: a zombie keeps its entry in /proc and could turn up in a
// later scan.
void stop_child(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(ProcessScan, FindsAChildWithItsFields)
{
    pid_t pid = start_named_child("zv scan (x)");
    ASSERT_GT(pid, 0);
    bool seen = false;
    // There is no break after the match, since leaving early would keep the record and the
    // directory open.
    for (process_record *p = nullptr; (p = procps_scan(p, 0x3633 | PSSCAN_PGID | PSSCAN_SID));) {
        if ((pid_t)p->pid != pid)
            continue;
        seen = true;
        EXPECT_STREQ(p->comm, "zv scan (x)");
        EXPECT_EQ(p->ppid, (unsigned)getpid());
        // A forked child inherits its parent's process group and session, so the test's own values
        // are the expected ones.
        EXPECT_EQ(p->pgid, (unsigned)getpgrp());
        EXPECT_EQ(p->sid, (unsigned)getsid(0));
        EXPECT_EQ(p->uid, (unsigned)getuid());
        EXPECT_EQ(p->state[0], 'S');
        EXPECT_GT(p->vsz, 0u);
    }
    stop_child(pid);
    EXPECT_TRUE(seen);
}

TEST(ProcessScan, PidOnlyReadsNothingElse)
{
    process_record *p = procps_scan(nullptr, PSSCAN_PID);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->pid, 0u);
    EXPECT_EQ(p->comm[0], '\0');
    EXPECT_EQ(p->argv0, nullptr);
    // Runs the scan to its end so that it frees its record.
    while ((p = procps_scan(p, PSSCAN_PID)))
        ;
}

TEST(ProcessScan, FindByName)
{
    // The children are forked without an exec and keep the test program's command line, so they
    // can be found by their short name alone.
    pid_t a = start_named_child("zvfindme");
    pid_t b = start_named_child("zvfindme");
    pid_t *pids = find_pid_by_name("zvfindme");
    std::vector<pid_t> found;
    for (pid_t *p = pids; *p; p++)
        found.push_back(*p);
    free(pids);
    stop_child(a);
    stop_child(b);
    EXPECT_EQ(found, (std::vector<pid_t>{a, b}));

    pids = find_pid_by_name("no-process-is-called-this");
    EXPECT_EQ(pids[0], 0);
    free(pids);
}

TEST(ProcessScan, FifteenCharacterNamesMayBeCutShortSoDoNotMatch)
{
    // The stored name is exactly "abcdefghijklmno" and equals the key, yet 15 characters fail the
    // "< 15" condition, and argv0 names the test program.
    pid_t pid = start_named_child("abcdefghijklmnopq"); // the kernel keeps 15
    pid_t *pids = find_pid_by_name("abcdefghijklmno");
    bool found = false;
    for (pid_t *p = pids; *p; p++)
        found |= *p == pid;
    free(pids);
    stop_child(pid);
    EXPECT_FALSE(found);
}

TEST(ProcessScan, CommandLineWithBlanksOrTheNameInBrackets)
{
    char *argv[] = {(char *)"sleep", (char *)"30", (char *)"31", nullptr};
    pid_t pid = spawn(argv);
    ASSERT_GT(pid, 0);
    char buf[64];
    // Before the exec, cmdline still shows the test program's own arguments. 200 tries of 5 ms
    // allow about a second.
    for (int i = 0; i < 200; i++) { // until the exec has happened
        read_cmdline(buf, sizeof(buf), pid, "x");
        if (strstr(buf, "30 31"))
            break;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    // Compares the last 7 characters, which leaves open how the program's own name is shown. The
    // final blank was the NUL after "31".
    EXPECT_STREQ(buf + strlen(buf) - 7, " 30 31 ") << buf;
    waitpid(pid, nullptr, 0);
    read_cmdline(buf, sizeof(buf), pid, "gone");
    EXPECT_STREQ(buf, "[gone]");
    // Four bytes hold three characters and the terminator.
    read_cmdline(buf, 4, pid, "gone");
    EXPECT_STREQ(buf, "[go");
}

} // namespace
