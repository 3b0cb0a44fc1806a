// usbmodem: the box's stand-in for a USB 3G stick and for the part of the
// kernel's USB modem driver that the modem server talks to. The stick is the
// simulator of the modem server's tests (ports /dev/ttyUSB0-3 on
// pseudo-terminals); the driver's files /proc/UsbModem, /proc/proc_user_umts
// and /proc/proc_user_tarnell.pid live in a /proc of their own, a tmpfs seen
// only in a mount namespace shared by the stick and the command it starts
// (the modem server). Everything else, /var and /dev included, is the box's.
//
//   usbmodem COMMAND [ARGUMENT]...
//
// Returns once the stick is plugged in and COMMAND has started (a daemon that
// detaches returns at once); the stick stays until SIGTERM, SIGINT or SIGHUP.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stick_sim.h"

static int enter_driver_view()
{
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        perror("usbmodem: mount namespace");
        return -1;
    }
    if (mount("usbmodem", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") < 0) {
        perror("usbmodem: /proc");
        return -1;
    }
    return 0;
}

// Starts the command and waits for its first process (a daemon forks and
// that process returns at once).
static int start_command(char **argv, const sigset_t *old_mask)
{
    pid_t pid = fork();
    if (pid < 0) {
        perror("usbmodem: fork");
        return -1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, old_mask, nullptr);
        execvp(argv[0], argv);
        fprintf(stderr, "usbmodem: %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs("usage: usbmodem COMMAND [ARGUMENT]...\n", stderr);
        return 1;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0) {
        perror("usbmodem: pipe");
        return 1;
    }
    pid_t stick_pid = fork();
    if (stick_pid < 0) {
        perror("usbmodem: fork");
        return 1;
    }
    if (stick_pid > 0) {
        close(ready[1]);
        char c;
        return read(ready[0], &c, 1) == 1 && c == '0' ? 0 : 1;
    }
    close(ready[0]);
    setsid();

    sigset_t stop, old_mask;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, &old_mask);
    if (enter_driver_view() < 0)
        return 1;

    stick_sim stick;
    stick.plug({});
    int rc = start_command(argv + 1, &old_mask);
    char answer = rc == 0 ? '0' : '1';
    if (write(ready[1], &answer, 1) != 1 || rc < 0)
        return 1;
    close(ready[1]);

    int sig;
    while (sigwait(&stop, &sig) != 0) {
    }
    return 0;
}
