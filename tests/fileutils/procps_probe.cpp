// Test helper: prints what procps_scan and find_pid_by_name see.
//   zv_procps_probe scan FLAGS   one line per process
//   zv_procps_probe find NAME    the pids found, one per line
#include "fileprocs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    applet_name = "probe";
    if (argc == 3 && strcmp(argv[1], "find") == 0) {
        pid_t *pids = find_pid_by_name(argv[2]);
        for (pid_t *p = pids; *p; p++)
            printf("%d\n", (int)*p);
        free(pids);
        return 0;
    }
    if (argc != 3 || strcmp(argv[1], "scan") != 0)
        return 2;
    int flags = (int)strtol(argv[2], nullptr, 0);
    for (process_record *p = nullptr; (p = procps_scan(p, flags));) {
        printf("%u ppid=%u pgid=%u sid=%u uid=%u gid=%u tty=%u,%u vsz=%lu rss=%lu state=[%s] comm=[%s] argv0=[%s]\n",
               p->pid, p->ppid, p->pgid, p->sid, p->uid, p->gid, p->tty_major, p->tty_minor, p->vsz, p->rss,
               p->state, p->comm, p->argv0 ? p->argv0 : "(none)");
    }
    return 0;
}
