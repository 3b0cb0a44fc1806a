/*
 * Checks the signal name lookups in both directions against the constants of <signal.h>, so that
 * no signal number is written into the expectations for the table. The remaining tests cover
 * numbers without a name, the spellings and malformed texts get_signum has to handle, and the
 * printed list. That last test swaps the global stdout for a temporary file and puts it back
 * before it checks anything it has read.
 */
#include "fileprocs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace {

struct signal_case {
    const char *name;
    int number;
};

// The names with this platform's <signal.h> numbers: the table must agree on
// any target, whatever its numbering (x86-64 and MIPS differ).
const signal_case platform_signals[] = {
    {"HUP", SIGHUP},     {"INT", SIGINT},     {"QUIT", SIGQUIT},     {"ILL", SIGILL},
    {"TRAP", SIGTRAP},   {"ABRT", SIGABRT},   {"FPE", SIGFPE},       {"KILL", SIGKILL},
    {"BUS", SIGBUS},     {"SEGV", SIGSEGV},   {"SYS", SIGSYS},       {"PIPE", SIGPIPE},
    {"ALRM", SIGALRM},   {"TERM", SIGTERM},   {"USR1", SIGUSR1},     {"USR2", SIGUSR2},
    {"CHLD", SIGCHLD},   {"PWR", SIGPWR},     {"WINCH", SIGWINCH},   {"URG", SIGURG},
    {"POLL", SIGPOLL},   {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},     {"CONT", SIGCONT},
    {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},   {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
    {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
};

// Each name must survive the trip in both directions, and the "SIG" prefix must not change the
// number found.
TEST(SignalNames, TableFollowsThePlatformNumbers)
{
    for (const signal_case &c : platform_signals) {
        EXPECT_EQ(get_signum(c.name), c.number) << c.name;
        EXPECT_STREQ(get_signame(c.number), c.name) << c.number;
        EXPECT_EQ(get_signum(("SIG" + std::string(c.name)).c_str()), c.number) << c.name;
    }
    EXPECT_EQ(get_signum("EXIT"), 0);
    EXPECT_STREQ(get_signame(0), "EXIT");
}

// Runs to 39 so that numbers past the last slot, 31, are covered as well as gaps inside the table.
TEST(SignalNames, EverySlotWithoutANameShowsItsNumber)
{
    for (int n = 1; n < 40; n++) {
        bool named = false;
        for (const signal_case &c : platform_signals)
            named |= c.number == n;
        if (!named)
            EXPECT_STREQ(get_signame(n), std::to_string(n).c_str()) << n;
    }
    EXPECT_STREQ(get_signame(-3), "-3");
}

// "15x" fails because text is left after the digits, and 99999999999 because it exceeds the
// largest int.
TEST(SignalNames, LookupForms)
{
    EXPECT_EQ(get_signum("sigterm"), SIGTERM);
    EXPECT_EQ(get_signum("Term"), SIGTERM);
    EXPECT_EQ(get_signum("15"), 15);
    EXPECT_EQ(get_signum("40"), 40);
    EXPECT_EQ(get_signum("SIGFOO"), -1);
    EXPECT_EQ(get_signum("SIG"), -1);
    EXPECT_EQ(get_signum(""), -1);
    EXPECT_EQ(get_signum("15x"), -1);
    EXPECT_EQ(get_signum("99999999999"), -1);
    EXPECT_EQ(get_signum("sigexit"), 0);
}

TEST(SignalNames, PrintedInNumberOrderOnePerLine)
{
    fflush(stdout);
    char path[] = "/tmp/signamesXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *saved = stdout;
    // Assigning to stdout works with the C library used here; print_signames then writes to the
    // temporary file without knowing it.
    stdout = fdopen(fd, "w");
    print_signames();
    // Closing flushes the buffered names to the file, which must happen before it is opened for
    // reading.
    fclose(stdout);
    stdout = saved;
    FILE *in = fopen(path, "r");
    ASSERT_NE(in, nullptr);
    std::string expected, got;
    for (int n = 1; n < 32; n++) {
        const char *name = get_signame(n);
        // A result equal to the number's own decimal text means that the slot has no name and must
        // not be printed.
        if (strcmp(name, std::to_string(n).c_str()) != 0)
            expected += std::string(name) + "\n";
    }
    char line[64];
    while (fgets(line, sizeof(line), in))
        got += line;
    fclose(in);
    unlink(path);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 30); // 31 slots, one without a name
}

} // namespace
