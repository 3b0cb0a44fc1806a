// Starting and reaping children, polling, the clock, staying in the foreground.
#include "fileprocs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The child shares our memory until its exec. An exec that fails sends its
// error back through a pipe that a successful exec closes; the failed child is
// reaped here, so nothing is left behind either way.
pid_t spawn(char **argv)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = vfork();
    if (pid == 0) {
        execvp(argv[0], argv);
        int exec_errno = errno;
        (void)!write(report[1], &exec_errno, sizeof(exec_errno));
        _exit(111);
    }
    int saved_errno = errno;
    close(report[1]);
    if (pid > 0) {
        int exec_errno;
        ssize_t n;
        do
            n = read(report[0], &exec_errno, sizeof(exec_errno));
        while (n < 0 && errno == EINTR);
        if (n == (ssize_t)sizeof(exec_errno)) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
                ;
            saved_errno = exec_errno;
            pid = -1;
        }
    }
    close(report[0]);
    errno = saved_errno;
    return pid;
}

int wait4pid(pid_t pid)
{
    if (pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    int status;
    pid_t r;
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 1000 + WTERMSIG(status);
    return 0;
}

// Descriptors 0-2 that are closed get /dev/null, so that files opened later
// never stand in for standard input, output or error.
static void open_missing_stdio()
{
    int fd;
    do {
        fd = open(zv_dev_null, O_RDWR);
        if (fd < 0)
            return;
    } while (fd <= 2);
    close(fd);
}

void zv_daemonize_or_rexec(int flags)
{
    if (flags & DAEMON_CHDIR_ROOT)
        xchdir("/");
    if (flags & DAEMON_CLOSE_EXTRA_FDS) {
        close(0);
        close(1);
        close(2);
    }
    if (flags & DAEMON_ONLY_SANITIZE)
        open_missing_stdio();
}

void zv_sanitize_stdio()
{
    zv_daemonize_or_rexec(DAEMON_ONLY_SANITIZE);
}

int safe_poll(struct pollfd *fds, nfds_t count, int timeout)
{
    for (;;) {
        int n = poll(fds, count, timeout);
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != ENOMEM) {
            zv_perror_msg("poll");
            return n;
        }
        if (timeout > 0)
            timeout--;
    }
}

uint64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + ts.tv_nsec / 1000;
}
