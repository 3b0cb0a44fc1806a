// Status files are written by shell command lines, as the other programs of
// the gateway expect. The runner waits a bounded time for each one.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tarnell.h"

extern char **environ;

enum {
    SHELL_DEADLINE_MS = 2000, // a status line takes a few milliseconds
    SHELL_KILL_GRACE_MS = 100,
    SHELL_LINE_SIZE = 512,
};

static void pause_us(long us)
{
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, nullptr);
}

static void exec_shell(const char *command)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const char *argv[] = {"sh", "-c", command, nullptr};
    execve("/bin/sh", const_cast<char **>(argv), environ);
    _exit(127);
}

// Reaps the child within the deadline; otherwise ends it (TERM, then KILL)
// so that no zombie stays behind, and fails.
int systemNoHang(const char *command)
{
    if (!command)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        exec_shell(command);
    int64_t deadline = monotonic_us() + SHELL_DEADLINE_MS * 1000;
    long pause = 20;
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (r < 0 && errno != EINTR)
            return -1;
        if (r == pid)
            return status;
        if (monotonic_us() >= deadline)
            break;
        pause_us(pause);
        if (pause < 1000)
            pause *= 2;
    }
    kill(pid, SIGTERM);
    int64_t grace = monotonic_us() + SHELL_KILL_GRACE_MS * 1000;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (monotonic_us() >= grace) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        pause_us(1000);
    }
    fprintf(stderr, "tarnell: shell command timed out: %s\n", command);
    return -1;
}

int at_shell(const char *format, ...)
{
    char line[SHELL_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof line)
        return -1;
    return systemNoHang(line);
}

void at_write_umts_state(int value)
{
    at_shell("echo %d > /var/at/umts_state", value);
}

// SIGUSR1: another process of the board watches this file. A planted link
// is not followed.
void tarnell_debug_reset_file(void)
{
    static const char zeros[32] = {0};
    int fd = open("/tmp/rx700_reset", O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, zeros, sizeof zeros) != (ssize_t)sizeof zeros)
        fprintf(stderr, "tarnell: short write to /tmp/rx700_reset\n");
    close(fd);
}
