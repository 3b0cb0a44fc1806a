// The shared core of the multi-call program: process-wide globals, the message
// family, checked wrappers, I/O helpers, option and number parsing, path helpers.
// Other areas of the frame have their own headers (file and process helpers,
// network helpers, line editing).
#pragma once

#include <dirent.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/socket.h>

// ---- globals owned by the applet dispatch -------------------------------------
extern const char *applet_name;
extern int xfunc_error_retval;
extern int die_sleep;
extern const char zv_banner[];

// ---- globals of the message family ---------------------------------------------
enum { LOGMODE_NONE = 0, LOGMODE_STDIO = 1, LOGMODE_SYSLOG = 2, LOGMODE_BOTH = 3 };
// Holds one of the LOGMODE values, which combine as bits: stdio 1 and syslog 2 together give both,
// 3.
extern uint8_t logmode;
extern const char *msg_eol;

// One scratch area shared by whichever applet runs in this process.
enum { ZV_COMMON_BUFSIZE = 4097 };
// Nothing in here survives another user of the area, so do not keep pointers into it across calls
// that may use it too.
extern char zv_common_bufsiz1[ZV_COMMON_BUFSIZE];

// ---- fixed texts ---------------------------------------------------------------
extern const char zv_msg_memory_exhausted[];
extern const char zv_msg_invalid_date[];
extern const char zv_msg_write_error[];
extern const char zv_msg_read_error[];
extern const char zv_msg_can_not_create_raw_socket[];
extern const char zv_msg_perm_denied_are_you_root[];
extern const char zv_msg_requires_arg[];
extern const char zv_msg_standard_output[];
extern const char zv_str_default[];
extern const char zv_dev_null[];
extern const char zv_zarvex_exec_path[];
extern const char zv_default_login_shell[];
extern const char zv_PATH_root_path[];
extern const char zv_path_mtab_file[];

// f is the position of the format and a that of the first argument to check, both counted from 1.
// ioctl_or_perror_and_die has its format in fourth place, hence 4 and 5.
#define ZV_PRINTF(f, a) __attribute__((format(printf, f, a)))
// Lets the compiler drop the code path after a call, so a function marked with it must not return
// on any path.
#define ZV_NORETURN __attribute__((noreturn))

// ---- message family ------------------------------------------------------------
void zv_verror_msg(const char *fmt, va_list args, const char *strerr);
void zv_error_msg(const char *fmt, ...) ZV_PRINTF(1, 2);
void zv_error_msg_and_die(const char *fmt, ...) ZV_PRINTF(1, 2) ZV_NORETURN;
void zv_perror_msg(const char *fmt, ...) ZV_PRINTF(1, 2);
void zv_perror_msg_and_die(const char *fmt, ...) ZV_PRINTF(1, 2) ZV_NORETURN;
void zv_simple_perror_msg(const char *text);
void zv_simple_perror_msg_and_die(const char *text) ZV_NORETURN;
void zv_perror_nomsg_and_die() ZV_NORETURN;
void zv_herror_msg_and_die(const char *fmt, ...) ZV_PRINTF(1, 2) ZV_NORETURN;
void zv_info_msg(const char *fmt, ...) ZV_PRINTF(1, 2);
void xfunc_die() ZV_NORETURN;
void fflush_stdout_and_exit(int status) ZV_NORETURN;

// ---- checked wrappers ----------------------------------------------------------
void *xmalloc(size_t size);
// llist_add_to_end never sets link itself and relies on zero-filled memory from here to end the
// list.
void *xzalloc(size_t size);
// xmalloc_fgets starts with a null pointer and uses the result unchecked, so null must be accepted
// as ptr and failure must not return.
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *text);
void *malloc_or_warn(size_t size);
// Gives back new writable memory; getopt32 puts such a string into argv[1] in place of the
// original.
char *xasprintf(const char *fmt, ...) ZV_PRINTF(1, 2);
int xopen(const char *path, int flags);
int open_or_warn(const char *path, int flags);
int open3_or_warn(const char *path, int flags, int mode);
FILE *xfopen(const char *path, const char *mode);
FILE *fopen_or_warn(const char *path, const char *mode);
DIR *xopendir(const char *path);
DIR *warn_opendir(const char *path);
void xchdir(const char *path);
void xstat(const char *path, struct stat *buf);
// xmalloc_open_read_close uses the result as a file length without looking for -1.
off_t xlseek(int fd, off_t offset, int whence);
void xwrite(int fd, const void *buf, size_t len);
void xmove_fd(int from, int to);
void close_on_exec_on(int fd);
void xsetuid(uid_t uid);
void xsetgid(gid_t gid);
int xsocket(int family, int type, int proto);
void xbind(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, socklen_t tolen);
int zv_xioctl(int fd, unsigned long request, void *arg, const char *name);
int zv_ioctl_or_warn(int fd, unsigned long request, void *arg, const char *name);
int ioctl_or_perror_and_die(int fd, unsigned long request, void *arg, const char *fmt, ...) ZV_PRINTF(4, 5);
char *xmalloc_readlink(const char *path);
char *xmalloc_readlink_or_warn(const char *path);
char *xrealloc_getcwd_or_warn(char *buf);

// ---- input and output helpers --------------------------------------------------
ssize_t safe_read(int fd, void *buf, size_t len);
ssize_t safe_write(int fd, const void *buf, size_t len);
ssize_t full_write(int fd, const void *buf, size_t len);
ssize_t full_read(int fd, void *buf, size_t len);
// The buffer gets no terminating NUL, so a caller that wants text must leave room and add it at
// the returned length.
ssize_t open_read_close(const char *path, void *buf, size_t size);
// The caller frees the result, which always ends in a NUL. Set *size before the call, as it is
// read as a limit; pass null when neither limit nor length is wanted.
char *xmalloc_open_read_close(const char *path, size_t *size);
int64_t zv_copyfd_eof(int from, int to);
char *xmalloc_fgets(FILE *file);
// Removes just one newline, so an empty line is an empty string while end of file is null. The
// caller frees the line.
char *xmalloc_getline(FILE *file);
void zv_putchar(int c);
// Width and height are filled in even when the result is negative, and either pointer may be null.
int get_terminal_width_height(int fd, int *width, int *height);

// ---- option and number parsing -------------------------------------------------
extern const char *opt_complementary;
// Set only when getopt32 succeeds, to the same mask it returns.
extern uint32_t option_mask32;
// Set opt_complementary first, to null if there are no rules. Then pass one pointer per letter
// with a colon, in string order, followed by one int pointer per counted letter. The compiler
// cannot check these, so adding a colon to optstring without its argument shifts all later ones.
// Afterwards optind is the index of the first operand.
uint32_t getopt32(char **argv, const char *optstring, ...);

unsigned long xatoul(const char *text);
unsigned long xatoul_range(const char *text, unsigned long min, unsigned long max);
uint16_t xatou16(const char *text);
unsigned xatoi_u(const char *text);
unsigned long zv_strtoul(const char *text, char **end, int base);
long zv_strtol(const char *text, char **end, int base);
int zv_parse_mode(const char *text, mode_t *mode);
int index_in_strings(const char *strings, const char *key);

// Singly linked list of texts, used for list-valued options and elsewhere.
struct llist_t {
    // Null in the last item; a null head pointer is an empty list.
    llist_t *link;
    // Points to the caller's text; for option values that is the argument vector.
    char *data;
};
// Pass the address of the head, which changes when the list is empty. Each call walks the whole
// list, so building a long one this way takes quadratic time.
void llist_add_to_end(llist_t **list_head, void *data);

// ---- path and checksum-table helpers -------------------------------------------
char *concat_path_file(const char *path, const char *name);
char *concat_subpath_file(const char *path, const char *name);
const char *zv_basename(const char *path);
char *zv_get_last_path_component_nostrip(const char *path);
char *zv_get_last_path_component_strip(char *path);
char *last_char_is(const char *text, int c);
uint32_t *crc32_filltable(uint32_t *table, int big_endian);

// ---- applet dispatch -----------------------------------------------------------
int find_applet_index(const char *name);
void run_applet_at(int index, char **argv) ZV_NORETURN;
// Unlike run_applet_at this is not marked as never returning, so callers need code for the case
// that it comes back.
void run_applet_named(const char *name, char **argv);
// getopt32 uses a record right after the check that calls this for an unknown letter, so a return
// from here would dereference null.
void zv_show_usage() ZV_NORETURN;

// ---- text helpers --------------------------------------------------------------
// Decodes the escape after a backslash; advances *cursor past what it used.
char zv_process_escape_sequence(const char **cursor);
