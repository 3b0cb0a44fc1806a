// ps: one line per process, kept within 79 columns.
#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <stdio.h>

namespace {

enum { LINE_WIDTH = 79 };

} // namespace

int ps_main(int, char **)
{
    puts("  PID  Uid        VSZ Stat Command");
    process_record *p = nullptr;
    while ((p = procps_scan(p, PSSCAN_PID | PSSCAN_UIDGID | PSSCAN_COMM | PSSCAN_STATE | PSSCAN_VSZ))) {
        const char *user = get_cached_username(p->uid);
        int used;
        // printf's return value is the number of columns taken. A process without a VSZ gets eight
        // blanks, the width of " %6lu ", so the columns stay aligned.
        if (p->vsz == 0)
            used = printf("%5u %-8s        %s ", p->pid, user, p->state);
        else
            used = printf("%5u %-8s %6lu %s ", p->pid, user, p->vsz, p->state);
        char cmdline[LINE_WIDTH];
        // A long user name or pid widens the prefix and shrinks this. With nothing useful left,
        // the command is omitted.
        int room = LINE_WIDTH - used;
        if (room > 1) {
            read_cmdline(cmdline, room, p->pid, p->comm);
            fputs(cmdline, stdout);
        }
        putchar('\n');
    }
    fflush_stdout_and_exit(0);
}
