// Scanning the process table in /proc, one process at a time.
#include "fileprocs.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Halves the page size down to 1024 and counts the steps: 4096 gives 2, so pages << 2 is the size
// in KiB.
static uint8_t page_shift_to_kb()
{
    long page = sysconf(_SC_PAGESIZE);
    uint8_t shift = 0;
    while (page > 1024) {
        page >>= 1;
        shift++;
    }
    return shift;
}

// Resets the record between processes but keeps the open directory and the page shift, which
// belong to the whole scan. The old argv0 is freed before the memset drops its pointer.
static void clear_fields(process_record *sp)
{
    free(sp->argv0);
    DIR *dir = sp->dir;
    uint8_t shift = sp->shift_pages_to_kb;
    memset(sp, 0, sizeof(*sp));
    sp->dir = dir;
    sp->shift_pages_to_kb = shift;
}

static bool is_pid_name(const char *name)
{
    if (!*name)
        return false;
    for (; *name; name++) {
        if (!isdigit((unsigned char)*name))
            return false;
    }
    return true;
}

// Returns false for a line it can't read in full, but the name and some numbers may already be
// stored by then: "5 (x) S 1 2" still sets comm to "x".
bool procps_parse_stat(process_record *sp, const char *text)
{
    // The name may hold blanks and parentheses itself: it ends at the last ')'.
    const char *open = strchr(text, '(');
    const char *close = strrchr(text, ')');
    if (!open || !close || close < open || close[1] != ' ')
        return false;
    size_t len = close - open - 1;
    if (len > sizeof(sp->comm) - 1)
        len = sizeof(sp->comm) - 1;
    memcpy(sp->comm, open + 1, len);
    sp->comm[len] = '\0';

    char letter;
    int tty;
    long nice;
    unsigned long long vsize, rss_pages;
    // Scanning starts after ") ". Starred fields are skipped and not counted, so a complete line
    // gives exactly 10 conversions.
    int n = sscanf(close + 2,
                   "%c %u %u %u %d %*s %*s %*s %*s %*s %*s %lu %lu %*s %*s %*s %ld %*s %*s %*s %llu %llu",
                   &letter, &sp->ppid, &sp->pgid, &sp->sid, &tty, &sp->utime, &sp->stime, &nice, &vsize,
                   &rss_pages);
    if (n != 10)
        return false;
    // The major number sits in bits 8-19; the minor has its low byte in bits 0-7 and the rest from
    // bit 20 up. 34817 is 0x8801: major 136, minor 1.
    sp->tty_major = (tty >> 8) & 0xfff;
    sp->tty_minor = (tty & 0xff) | ((tty >> 12) & 0xfff00);
    sp->vsz = vsize >> 10;
    sp->rss = rss_pages << sp->shift_pages_to_kb;
    sp->state[0] = letter;
    sp->state[1] = (sp->vsz == 0 && letter != 'Z') ? 'W' : ' ';
    sp->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    sp->state[3] = '\0';
    return true;
}

// If the process has gone or the line is refused, the scan still continues with this record;
// fields not read keep the zeros from clear_fields.
static void read_stat_file(process_record *sp, const char *dir)
{
    char path[sizeof("/proc/4294967295/stat")];
    snprintf(path, sizeof(path), "%s/stat", dir);
    char buf[1024];
    ssize_t n = open_read_close(path, buf, sizeof(buf) - 1);
    if (n <= 0)
        return;
    buf[n] = '\0';
    procps_parse_stat(sp, buf);
}

static void read_argv0(process_record *sp, const char *dir)
{
    char path[sizeof("/proc/4294967295/cmdline")];
    snprintf(path, sizeof(path), "%s/cmdline", dir);
    char buf[1024];
    ssize_t n = open_read_close(path, buf, sizeof(buf) - 1);
    if (n <= 0)
        return;
    // Arguments in cmdline are separated by NUL bytes, so copying buf as a string takes the first
    // one alone. When it is empty, argv0 stays null.
    buf[n] = '\0';
    if (buf[0])
        sp->argv0 = xstrdup(buf);
}

// Pass null to start, then the returned record again for each next process. The record is reused,
// so its fields, argv0 included, last until the next call. At the end of /proc the directory and
// record are freed and null is returned, so callers loop until null.
process_record *procps_scan(process_record *sp, int flags)
{
    if (!sp) {
        sp = (process_record *)xzalloc(sizeof(*sp));
        sp->dir = xopendir("/proc");
        sp->shift_pages_to_kb = page_shift_to_kb();
    }
    for (;;) {
        struct dirent *entry = readdir(sp->dir);
        if (!entry) {
            closedir(sp->dir);
            free(sp->argv0);
            free(sp);
            return nullptr;
        }
        if (!is_pid_name(entry->d_name))
            continue;
        clear_fields(sp);
        unsigned long pid = strtoul(entry->d_name, nullptr, 10);
        if (pid > 0x7fffffff)
            continue;
        sp->pid = (unsigned)pid;
        if ((flags & ~PSSCAN_PID) == 0)
            return sp;

        char dir[sizeof("/proc/4294967295")];
        snprintf(dir, sizeof(dir), "/proc/%u", sp->pid);
        if (flags & PSSCAN_UIDGID) {
            struct stat st;
            if (stat(dir, &st) != 0)
                return sp; // vanished meanwhile
            sp->uid = st.st_uid;
            sp->gid = st.st_gid;
        }
        if (flags & PSSCAN_STAT)
            read_stat_file(sp, dir);
        if (flags & PSSCAN_ARGV0)
            read_argv0(sp, dir);
        return sp;
    }
}

// Returns a list ended by 0 that the caller frees; with no match it holds just the 0. A process
// matches by its short name or by the last path component of its argv0.
pid_t *find_pid_by_name(const char *name)
{
    pid_t *pids = (pid_t *)xmalloc(sizeof(pid_t));
    size_t count = 0;
    process_record *p = nullptr;
    while ((p = procps_scan(p, PSSCAN_PID | PSSCAN_COMM | PSSCAN_ARGV0))) {
        // A 15-character name may have been cut short by the kernel.
        bool comm_matches = strlen(p->comm) < 15 && strcmp(p->comm, name) == 0;
        if (comm_matches || (p->argv0 && strcmp(zv_basename(p->argv0), name) == 0)) {
            // Room for the new pid and the closing 0.
            pids = (pid_t *)xrealloc(pids, (count + 2) * sizeof(pid_t));
            pids[count++] = p->pid;
        }
    }
    pids[count] = 0;
    return pids;
}

// Control bytes, including the NULs between arguments, become blanks, so "sleep", "30" reads as
// "sleep 30 ". If nothing can be read, the buffer gets the name in brackets, cut to size.
void read_cmdline(char *buf, int size, unsigned pid, const char *comm)
{
    if (size <= 0)
        return;
    char path[sizeof("/proc/4294967295/cmdline")];
    snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
    ssize_t n = open_read_close(path, buf, size - 1);
    if (n > 0) {
        buf[n] = '\0';
        for (ssize_t i = 0; i < n; i++) {
            // Without the cast, bytes above 127 could be negative where char is signed, and UTF-8
            // text would turn into blanks.
            if ((unsigned char)buf[i] < ' ')
                buf[i] = ' ';
        }
    } else {
        snprintf(buf, size, "[%s]", comm);
    }
}
