// kill and killall: send a signal to processes given by id or by name.
// The exit status counts the targets that could not be signalled.
#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const char whom_to_kill[] = "you need to specify whom to kill";

// Exit statuses wrap at 256: many failures must never read as success.
int failure_status(unsigned failures)
{
    return failures > 255 ? 255 : (int)failures;
}

bool starts_with_digit(const char *text)
{
    return text[0] >= '0' && text[0] <= '9';
}

// kill -l NAME|NUMBER...: a name becomes its number, a number (an exit status
// of 128 + n included) its name.
int convert_signal_names(char **args)
{
    for (; *args; args++) {
        const char *arg = *args;
        if (!starts_with_digit(arg)) {
            int signo = get_signum(arg);
            if (signo < 0) {
                zv_error_msg("unknown signal '%s'", arg);
                return 1;
            }
            printf("%d\n", signo);
            continue;
        }
        unsigned long number = zv_strtoul(arg, nullptr, 10);
        if (errno) {
            zv_error_msg("unknown signal '%s'", arg);
            return 1;
        }
        puts(get_signame((int)(number & 0x7f)));
    }
    return 0;
}

unsigned kill_pids(char **args, int signo)
{
    unsigned failures = 0;
    for (; *args; args++) {
        const char *text = *args;
        if (*text == ' ')
            text++;
        long pid = zv_strtol(text, nullptr, 10);
        // A value beyond the pid range must not wrap onto some other process.
        if (errno || pid < INT_MIN || pid > INT_MAX) {
            zv_error_msg("bad pid '%s'", *args);
            failures++;
            continue;
        }
        if (kill((pid_t)pid, signo) != 0) {
            zv_perror_msg("cannot kill pid %d", (int)pid);
            failures++;
        }
    }
    return failures;
}

unsigned kill_names(char **args, int signo, bool quiet)
{
    unsigned failures = 0;
    pid_t self = getpid();
    for (; *args; args++) {
        pid_t *pids = find_pid_by_name(*args);
        if (!pids[0]) {
            if (!quiet)
                zv_error_msg("%s: no process killed", *args);
            failures++;
        }
        for (pid_t *p = pids; *p; p++) {
            if (*p == self)
                continue;
            if (kill(*p, signo) != 0) {
                if (!quiet)
                    zv_perror_msg("cannot kill pid %u", (unsigned)*p);
                failures++;
            }
        }
        free(pids);
    }
    return failures;
}

} // namespace

int kill_main(int argc, char **argv)
{
    size_t name_len = strlen(applet_name);
    bool killall = name_len >= 3 && applet_name[name_len - 3] == 'a';

    if (argc < 2) {
        zv_error_msg("%s", whom_to_kill);
        return 1;
    }
    char **args = argv + 1;
    if (strcmp(args[0], "-l") == 0) {
        if (!args[1]) {
            print_signames();
            return 0;
        }
        return convert_signal_names(args + 1);
    }

    bool quiet = false;
    int signo = SIGTERM;
    if (killall && strcmp(args[0], "-q") == 0) {
        quiet = true;
        args++;
        if (!args[0])
            zv_show_usage();
    }
    if (args[0][0] == '-') {
        signo = get_signum(args[0] + 1);
        if (signo < 0) {
            zv_error_msg("bad signal name '%s'", args[0] + 1);
            return 1;
        }
        args++;
        if (!args[0]) {
            zv_error_msg("%s", whom_to_kill);
            return 1;
        }
    }
    unsigned failures = killall ? kill_names(args, signo, quiet) : kill_pids(args, signo);
    return failure_status(failures);
}
