// Shared file and process helpers: the process-table scanner, user, group and
// signal names, children, polling and the clock, walking, copying, removing
// and creating files, and small text utilities.
#pragma once

#include "libzv.h"

#include <dirent.h>
#include <mntent.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>

// ---- process table -------------------------------------------------------------
// What procps_scan reads besides the pid; callers or these bits together.
enum {
    PSSCAN_PID = 0x1,
    PSSCAN_PPID = 0x2,
    PSSCAN_PGID = 0x4,
    PSSCAN_SID = 0x8,
    PSSCAN_UIDGID = 0x10, // owner of /proc/PID
    PSSCAN_COMM = 0x20,
    PSSCAN_ARGV0 = 0x80,  // first word of /proc/PID/cmdline
    PSSCAN_STATE = 0x200,
    PSSCAN_VSZ = 0x400,
    PSSCAN_RSS = 0x800,
    PSSCAN_STIME = 0x1000,
    PSSCAN_UTIME = 0x2000,
    PSSCAN_TTY = 0x4000,
    // Any of these needs /proc/PID/stat.
    PSSCAN_STAT = PSSCAN_PPID | PSSCAN_PGID | PSSCAN_SID | PSSCAN_COMM | PSSCAN_STATE | PSSCAN_VSZ |
                  PSSCAN_RSS | PSSCAN_STIME | PSSCAN_UTIME | PSSCAN_TTY,
};

// One process, as procps_scan found it. The scanner's own state (the open
// /proc directory and the page shift) travels in the same record.
struct process_record {
    DIR *dir;
    uint8_t shift_pages_to_kb;
    char *argv0;          // program path, owned by the record; null when not read or empty
    unsigned long vsz;    // KiB
    unsigned long rss;    // KiB
    unsigned long stime;  // clock ticks
    unsigned long utime;  // clock ticks
    unsigned pid;
    unsigned ppid;
    unsigned pgid;
    unsigned sid;
    unsigned uid;
    unsigned gid;
    unsigned tty_major;
    unsigned tty_minor;
    char state[4];        // letter, 'W' or blank, '<'/'N' or blank
    char comm[16];
};

// Pass null first; returns the next process, or null at the end (state freed).
process_record *procps_scan(process_record *sp, int flags);
// Pids of the processes called name, in /proc order, ending with 0 (malloc'ed).
pid_t *find_pid_by_name(const char *name);
// The command line with control bytes as blanks, or "[comm]" when empty.
void read_cmdline(char *buf, int size, unsigned pid, const char *comm);
// Parses one /proc/PID/stat text into sp (the fields the stat bits stand for);
// false when it is not in the kernel's form.
bool procps_parse_stat(process_record *sp, const char *text);

// ---- users, groups ---------------------------------------------------------------
const char *get_cached_username(uid_t uid);
void clear_username_cache();
// size > 0: copy into buf (number for an unknown uid, then null); size < 0: die
// on an unknown uid; size 0: the name or null.
char *zv_getpwuid(char *buf, int size, long uid);
uid_t xuname2uid(const char *name);
gid_t xgroup2gid(const char *name);
static_assert(std::is_same_v<uid_t, gid_t>, "one converter type serves both ids");
// A decimal text is the id itself; anything else goes through the converter.
unsigned get_ug_id(const char *text, unsigned (*xname2id)(const char *));

struct zv_uidgid_t {
    uid_t uid; // (uid_t)-1 when not given
    gid_t gid; // (gid_t)-1 when not given
};
// OWNER[<.|:>[GROUP]]; may change '.' in text to ':'.
void parse_chown_usergroup_or_die(zv_uidgid_t *ids, char *text);

// ---- signal names ----------------------------------------------------------------
// Number of a name ("TERM", "sigterm", "SIGTERM", "15", "EXIT" = 0); -1 if none.
int get_signum(const char *name);
// Name of a signal below 32, else (or for an unnamed one) its number.
const char *get_signame(int number);
void print_signames();

// ---- children, polling, the clock -----------------------------------------------
// Starts argv[0] (PATH search); -1 with errno when fork or exec failed.
pid_t spawn(char **argv);
// Exit code, 1000 + signal for a killed child, -1 for a bad pid or failed wait.
int wait4pid(pid_t pid);
enum {
    DAEMON_CHDIR_ROOT = 1,
    DAEMON_CLOSE_EXTRA_FDS = 2, // closes 0, 1 and 2
    DAEMON_ONLY_SANITIZE = 8,
};
void zv_daemonize_or_rexec(int flags);
void zv_sanitize_stdio();
// poll, repeated after EINTR and ENOMEM (a positive timeout loses 1 ms each time).
int safe_poll(struct pollfd *fds, nfds_t count, int timeout);
// Microseconds of the monotonic clock.
uint64_t monotonic_us();

// ---- walking the file system -----------------------------------------------------
enum {
    ACTION_RECURSE = 1,
    ACTION_FOLLOWLINKS = 2,
    ACTION_FOLLOWLINKS_L0 = 4, // follow only the starting path
    ACTION_DEPTHFIRST = 8,     // directory action after the contents
};
// Action results: 0 failure, 1 go on, 2 (directory action before the contents) skip it.
typedef int (*recursive_action_fn)(const char *path, struct stat *st, void *user_data, int depth);
// 1 success, 0 failure.
int recursive_action(const char *path, unsigned flags, recursive_action_fn file_action,
                     recursive_action_fn dir_action, void *user_data, unsigned depth);

enum {
    FILEUTILS_PRESERVE_STATUS = 0x1,
    FILEUTILS_DEREFERENCE = 0x2,
    FILEUTILS_RECUR = 0x4,
    FILEUTILS_FORCE = 0x8,
    FILEUTILS_INTERACTIVE = 0x10,
    FILEUTILS_MAKE_HARDLINK = 0x20,
    FILEUTILS_MAKE_SOFTLINK = 0x40,
    // With DEREFERENCE: follow only the path given; links inside a copied tree stay links.
    FILEUTILS_DEREFERENCE_L0 = 0x80,
};
// 0 success (or declined by the user), -1 failure.
int copy_file(const char *source, const char *dest, int flags);
// flags: FILEUTILS_RECUR, FILEUTILS_FORCE, FILEUTILS_INTERACTIVE. 0 or -1.
int remove_file(const char *path, int flags);
// mode -1: the default; flags: FILEUTILS_RECUR makes missing parents. 0 or -1.
int zv_make_directory(const char *path, int mode, int flags);
bool is_directory(const char *path, bool follow_links, struct stat *st);

// Files already met, by device and inode (name stored or empty).
char *is_in_ino_dev_hashtable(const struct stat *st);
void add_to_ino_dev_hashtable(const struct stat *st, const char *name);

// A new absolute text with ".", ".." and repeated '/' resolved.
char *zv_simplify_path(const char *path);
// The mount table entry (table file null: /proc/mounts) that name lies on, or null.
struct mntent *find_mount_point(const char *name, const char *table);
// 0 when the entry's type is selected by the comma list (null: all; "no..." inverts), else -1.
int match_fstype(const struct mntent *mt, const char *fstypes);
uint64_t zv_makedev(unsigned major, unsigned minor);
int device_open(const char *device, int mode);
// "drwxr-xr-x" style text in a static buffer.
const char *zv_mode_string(mode_t mode);
// 1 when the answer line on standard input starts with y or Y (blanks skipped).
int zv_ask_confirmation();

// ---- text ------------------------------------------------------------------------
// Decimal text in a static buffer, overwritten by the next call.
char *itoa(int n);
char *safe_strncpy(char *dst, const char *src, size_t size);
char *skip_whitespace(const char *text);
char *skip_non_whitespace(const char *text);
char *str_tolower(char *text);
