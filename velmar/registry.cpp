// The login registry (one fixed-size record per logged-in client, shared by
// all sessions) and the login history in the C library's record layout.
// Records are built field by field so the bytes are the same on every build.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "velmar.h"

// Records who is logged in and who has been. The registry is a row of slots: velmarutmp_log(1)
// takes the first slot of type 0 under a lock and remembers its place in utmp_offset, and
// velmarutmp_log(0) marks the same slot unused. The history merely grows by one record at login
// and one at logout. velmarutmp_init and wtmp_open must come first, since the writers return at
// once while their descriptor is -1.
static int utmp_fd = -1;
static off_t utmp_offset = -1;
static int wtmp_fd = -1;

int velmarutmp_fd(void)
{
    return utmp_fd;
}

// Returns 1 for a whole record and 0 past the end or when the registry is closed, so a caller can
// count n upwards until it gets 0.
int velmarutmp_read(int n, velmarutmp_record *rec)
{
    if (utmp_fd < 0)
        return 0;
    return pread(utmp_fd, rec, sizeof *rec, (off_t)n * (off_t)sizeof *rec) == (ssize_t)sizeof *rec;
}

// Zeroing first gives unused bytes a fixed value. user keeps a terminator, but a long host may
// fill its field without one, so readers must limit the length.
void velmarutmp_fill(velmarutmp_record *rec, int login, pid_t pid, const char *name,
                     const char *host, int32_t now)
{
    memset(rec, 0, sizeof *rec);
    rec->type = login ? 1 : 0;
    rec->pid = (int32_t)pid;
    if (login) {
        strncpy(rec->user, name, sizeof rec->user - 1);
        strncpy(rec->host, host, sizeof rec->host);
    }
    rec->time = now;
}

void velmarutmp_init(void)
{
    int fd = open(VELMARUTMP_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    // Opened again without O_APPEND: on Linux, pwrite to an appending descriptor ignores the
    // offset and writes at the end, so no slot could be reused.
    utmp_fd = open(VELMARUTMP_PATH, O_RDWR | O_CLOEXEC);
    if (utmp_fd < 0) {
        velmar_log("Could not open log file %s.", VELMARUTMP_PATH);
        control_printf("421-Could not open file %s\r\n421 Server disabled for security reasons.",
                       VELMARUTMP_PATH);
        exit(1);
    }
}

static int registry_lock(int type)
{
    // Start and length stay 0, which covers the whole file, including what is added later. The
    // call waits its turn and starts again after a signal.
    struct flock fl = {};
    fl.l_type = (short)type;
    fl.l_whence = SEEK_SET;
    while (fcntl(utmp_fd, F_SETLKW, &fl) < 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

void velmarutmp_log(int login)
{
    if (utmp_fd < 0)
        return;
    velmarutmp_record rec;
    int32_t now = (int32_t)time(nullptr);
    if (!login) {
        // No slot was taken, so there is none to give back.
        if (utmp_offset < 0)
            return;
        velmarutmp_fill(&rec, 0, getpid(), "", "", now);
        if (pwrite(utmp_fd, &rec, sizeof rec, utmp_offset) != (ssize_t)sizeof rec) {
            // the slot stays as it was; nothing else can be done
        }
        utmp_offset = -1;
        return;
    }
    velmarutmp_fill(&rec, 1, getpid(), user, remotehostname ? remotehostname : "", now);
    // Two sessions logging in at the same moment must not take the same slot.
    registry_lock(F_WRLCK);
    velmarutmp_record slot;
    off_t off = 0;
    // With types 1, 1, 0, 1 this stops at the third slot. When no slot is unused it stops at the
    // end of the file, and the write adds one.
    while (pread(utmp_fd, &slot, sizeof slot, off) == (ssize_t)sizeof slot && slot.type != 0)
        off += (off_t)sizeof slot;
    ssize_t n = pwrite(utmp_fd, &rec, sizeof rec, off);
    if (n == (ssize_t)sizeof rec) {
        utmp_offset = off;
    } else if (n >= 0) {
        // a full /var: leave no half record behind
        struct stat st;
        // Cuts the file only if it ends inside the new record. A slot in the middle has others
        // behind it, and they must stay.
        if (fstat(utmp_fd, &st) == 0 && st.st_size > off && st.st_size < off + (off_t)sizeof rec)
            if (ftruncate(utmp_fd, off) < 0) {
            }
    }
    registry_lock(F_UNLCK);
}

void velmarutmp_end(void)
{
    if (utmp_fd < 0)
        return;
    // Gives the slot back while the descriptor is still open.
    if (utmp_offset >= 0)
        velmarutmp_log(0);
    close(utmp_fd);
    utmp_fd = -1;
}

// Calls fn for every record in use; stops when it returns non-zero.
template <typename F> static int each_in_use(F fn)
{
    if (utmp_fd < 0)
        return 0;
    velmarutmp_record rec;
    off_t off = 0;
    while (pread(utmp_fd, &rec, sizeof rec, off) == (ssize_t)sizeof rec) {
        if (rec.type != 0 && fn(rec, off))
            return 1;
        off += (off_t)sizeof rec;
    }
    return 0;
}

int velmarutmp_usercount(const char *name)
{
    int count = 0;
    each_in_use([&](const velmarutmp_record &rec, off_t) {
        // "*" counts the records in use whatever their name. Returning 0 keeps the walk going to
        // the end.
        if (strcmp(name, "*") == 0 || strncmp(rec.user, name, sizeof rec.user) == 0)
            count++;
        return 0;
    });
    return count;
}

int velmarutmp_pidexists(pid_t pid)
{
    // The comparison is also the stop signal, so the result is 1 as soon as a record matches.
    return each_in_use([&](const velmarutmp_record &rec, off_t) { return rec.pid == pid; });
}

void velmarutmp_remove_pid(pid_t pid)
{
    static const velmarutmp_record zero = {};
    each_in_use([&](const velmarutmp_record &rec, off_t off) {
        // Zeroed in place rather than removed, because other sessions remember their slots by
        // offset.
        if (rec.pid == pid && pwrite(utmp_fd, &zero, sizeof zero, off) < 0) {
        }
        return 0;
    });
}

void wtmp_fill(wtmp_record *rec, int login, pid_t pid, const char *name, const char *host,
               int32_t now)
{
    memset(rec, 0, sizeof *rec);
    rec->type = login ? 7 : 8;
    rec->pid = (int32_t)pid;
    // Login and logout share this line name, "ftp1234" for process 1234. It ties the two together,
    // as the logout record carries no user.
    snprintf(rec->line, sizeof rec->line, "ftp%i", (int)pid);
    if (login) {
        // These fields may be filled to the last byte, without a terminator.
        strncpy(rec->user, name, sizeof rec->user);
        strncpy(rec->host, host, sizeof rec->host);
    }
    rec->tv_sec = now;
}

void wtmp_open(void)
{
    // The history is kept unless the option says no. A file that cannot be opened costs a warning,
    // not the session.
    if (config_is("LOG_WTMP", "no"))
        return;
    wtmp_fd = open(WTMP_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
    if (wtmp_fd < 0)
        velmar_log("Warning: Unable to open %s.\n", WTMP_PATH);
}

void wtmp_log(int login)
{
    if (wtmp_fd < 0)
        return;
    wtmp_record rec;
    wtmp_fill(&rec, login, getpid(), user, remotehostname ? remotehostname : "",
              (int32_t)time(nullptr));
    // The descriptor appends, so concurrent sessions do not overwrite each other's records.
    if (write(wtmp_fd, &rec, sizeof rec) < 0) {
        // a full /var loses the record
    }
}

void wtmp_close(void)
{
    if (wtmp_fd >= 0)
        close(wtmp_fd);
    // Makes a later wtmp_log or a second close do nothing.
    wtmp_fd = -1;
}
