// Stand-in for the SMS daemon or pppd in the modem server's tests: writes
// its pid into the given pid files and logs every signal it receives as
// "SIGNAL from PID", one line each, until SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOG [PIDFILE...]\n", argv[0]);
        return 2;
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    for (int i = 2; i < argc; i++) {
        FILE *f = fopen(argv[i], "w");
        if (!f)
            return 1;
        fprintf(f, "%d\n", (int)getpid());
        fclose(f);
    }
    int log = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    if (log < 0)
        return 1;
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&all, &info);
        if (sig < 0)
            continue;
        char line[64];
        int n = snprintf(line, sizeof line, "%d from %d\n", sig, (int)info.si_pid);
        if (write(log, line, (size_t)n) != n)
            return 1;
    }
}
