/*
 * Runs the helpers for children, polling, the clock and standard descriptors against the real
 * kernel. Children come from spawn or a plain fork and are reaped through wait4pid, which gives
 * the exit code or 1000 plus the signal number. The tests can share one process and so one set of
 * children: the missing-program test expects none at all, so a child left unreaped by another test
 * can make it fail.
 */
#include "fileprocs.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

TEST(Children, SpawnAndWaitGiveTheExitCode)
{
    char *ok[] = {(char *)"sh", (char *)"-c", (char *)"exit 7", nullptr};
    pid_t pid = spawn(ok);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait4pid(pid), 7);
}

TEST(Children, KilledChildGivesThousandPlusSignal)
{
    char *sleeper[] = {(char *)"sleep", (char *)"10", nullptr};
    pid_t pid = spawn(sleeper);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    EXPECT_EQ(wait4pid(pid), 1000 + SIGKILL);
}

TEST(Children, MissingProgramFailsWithTheExecError)
{
    char *missing[] = {(char *)"no-such-program-here", nullptr};
    errno = 0;
    EXPECT_EQ(spawn(missing), -1);
    EXPECT_EQ(errno, ENOENT);
    // With no children waitpid fails; a running child would give 0 and a zombie its pid.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child may be left behind";
}

TEST(Children, WaitRefusesBadPids)
{
    EXPECT_EQ(wait4pid(0), -1);
    EXPECT_EQ(wait4pid(-5), -1);
    // Passes the check for pids of 0 or less, but a process is not its own child, so waitpid
    // itself refuses.
    EXPECT_EQ(wait4pid(getpid()), -1);
}

TEST(Children, PollRunsOutAndSeesReadyDescriptors)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd fd = {p[0], POLLIN, 0};
    EXPECT_EQ(safe_poll(&fd, 1, 10), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(safe_poll(&fd, 1, 1000), 1);
    close(p[0]);
    close(p[1]);
}

// A signal that interrupts the poll must not end it early with an error.
TEST(Children, PollContinuesAfterAnInterruption)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &old);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd fd = {p[0], POLLIN, 0};
    timer_t timer;
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
    // One shot after 20 ms. safe_poll then starts again with 199 ms, about 219 ms in all, so the
    // 100 ms bound tells a resumed poll from one that ended early.
    struct itimerspec when = {{0, 0}, {0, 20 * 1000 * 1000}};
    timer_settime(timer, 0, &when, nullptr);
    uint64_t start = monotonic_us();
    EXPECT_EQ(safe_poll(&fd, 1, 200), 0);
    EXPECT_GE(monotonic_us() - start, 100000u) << "the poll returned at the interruption";
    timer_delete(timer);
    sigaction(SIGALRM, &old, nullptr);
    close(p[0]);
    close(p[1]);
}

TEST(Children, MonotonicClockMatchesClockMonotonic)
{
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint64_t us = monotonic_us();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(us, (uint64_t)before.tv_sec * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(us, (uint64_t)after.tv_sec * 1000000 + after.tv_nsec / 1000);
}

TEST(Children, SanitizeFillsClosedStandardDescriptors)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Closed in a forked child, so the test runner keeps its own descriptors.
        close(0);
        close(2);
        zv_sanitize_stdio();
        int fd = open("/", O_RDONLY);
        _exit(fcntl(0, F_GETFD) == 0 && fcntl(2, F_GETFD) == 0 && fd > 2 ? 0 : 1);
    }
    EXPECT_EQ(wait4pid(pid), 0);
}

} // namespace
