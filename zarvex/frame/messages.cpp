// The message family: one line of applet name, message and system error text,
// to standard error and/or the system log, and the common way of dying.
#include "libzv.h"

#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

// Builds messages and sends them to standard error, standard output or the system log, as the bits
// of logmode choose. The error functions funnel into zv_verror_msg, and the dying variants then
// end in xfunc_die, which exits even when logmode is 0 and nothing was printed. The perror
// variants read errno before anything else, because formatting and output may change it.
uint8_t logmode = LOGMODE_STDIO;
// Ends each message on the standard streams; changing it changes the line ending for error and
// info messages alike.
const char *msg_eol = "\n";
char zv_common_bufsiz1[ZV_COMMON_BUFSIZE];

const char zv_msg_memory_exhausted[] = "memory exhausted";
const char zv_msg_invalid_date[] = "invalid date '%s'";
const char zv_msg_write_error[] = "write error";
const char zv_msg_read_error[] = "read error";
const char zv_msg_can_not_create_raw_socket[] = "can't create raw socket";
const char zv_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char zv_msg_requires_arg[] = "%s requires an argument";
const char zv_msg_standard_output[] = "standard output";
const char zv_str_default[] = "default";
const char zv_dev_null[] = "/dev/null";
const char zv_zarvex_exec_path[] = "/proc/self/exe";
// The leading dash marks a login shell, the same sign main strips from argv[0].
const char zv_default_login_shell[] = "-/bin/sh";
// Holds the name together with the value, the form an environment entry has.
const char zv_PATH_root_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
const char zv_path_mtab_file[] = "/proc/mounts";

void zv_verror_msg(const char *fmt, va_list args, const char *strerr)
{
    if (!logmode)
        return;
    if (!fmt)
        fmt = "";

    char *msg;
    if (vasprintf(&msg, fmt, args) < 0)
        return; // out of memory while formatting: the message is dropped
    char *line;
    // The colon before the error text appears only when there is a message: "ls: x: No such file
    // or directory", but "ls: No such file or directory" for an empty format.
    int len = asprintf(&line, "%s: %s%s%s%s", applet_name, msg,
                       strerr && fmt[0] ? ": " : "", strerr ? strerr : "", msg_eol);
    free(msg);
    if (len < 0)
        return;

    if (logmode & LOGMODE_STDIO) {
        fflush(stdout); // keep ordinary output and the message in order
        // The line is built first and handed over in one call, which helps keep it whole when
        // several processes share standard error.
        full_write(STDERR_FILENO, line, len);
    }
    // Skips the applet name and the ": " after it, so "ls: x" is logged from "x". The text is
    // passed as an argument so percent signs in it are not read as a format.
    if (logmode & LOGMODE_SYSLOG)
        syslog(LOG_ERR, "%s", line + strlen(applet_name) + 2);
    free(line);
}

// Common exit of the dying functions: an optional delay in seconds, then the status held in
// xfunc_error_retval.
void xfunc_die()
{
    if (die_sleep)
        sleep(die_sleep);
    exit(xfunc_error_retval);
}

void zv_error_msg(const char *fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    zv_verror_msg(fmt, p, nullptr);
    va_end(p);
}

void zv_error_msg_and_die(const char *fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    zv_verror_msg(fmt, p, nullptr);
    va_end(p);
    xfunc_die();
}

// Null when errno is 0, so the message gets no misleading "Success" at its end.
static const char *errno_text()
{
    return errno ? strerror(errno) : nullptr;
}

void zv_perror_msg(const char *fmt, ...)
{
    const char *err = errno_text();
    va_list p;
    va_start(p, fmt);
    zv_verror_msg(fmt, p, err);
    va_end(p);
}

void zv_perror_msg_and_die(const char *fmt, ...)
{
    const char *err = errno_text();
    va_list p;
    va_start(p, fmt);
    zv_verror_msg(fmt, p, err);
    va_end(p);
    xfunc_die();
}

// The text goes through "%s", so percent signs in it print as they are.
void zv_simple_perror_msg(const char *text)
{
    zv_perror_msg("%s", text);
}

void zv_simple_perror_msg_and_die(const char *text)
{
    zv_perror_msg_and_die("%s", text);
}

// Called through a helper so that an empty format reaches zv_verror_msg
// and the line has no doubled colon.
[[noreturn]] static void perror_empty_and_die(const char *fmt, ...)
{
    const char *err = errno_text();
    va_list p;
    va_start(p, fmt);
    zv_verror_msg(fmt, p, err);
    va_end(p);
    xfunc_die();
}

void zv_perror_nomsg_and_die()
{
    perror_empty_and_die(nullptr);
}

// Takes its reason from h_errno, where the resolver functions report, and not from errno.
void zv_herror_msg_and_die(const char *fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    zv_verror_msg(fmt, p, hstrerror(h_errno));
    va_end(p);
    xfunc_die();
}

void zv_info_msg(const char *fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    if (logmode & LOGMODE_STDIO) {
        va_list q;
        // Printing uses up an argument list, and the log may need it again, so the first output
        // works on a copy.
        va_copy(q, p);
        vprintf(fmt, q);
        va_end(q);
        fputs(msg_eol, stdout);
    }
    if (logmode & LOGMODE_SYSLOG)
        vsyslog(LOG_INFO, fmt, p);
    va_end(p);
}

void fflush_stdout_and_exit(int status)
{
    // A failed write, such as on a full disk, may show up only at this flush. It is then reported
    // and replaces the caller's status, where exit alone would flush without telling.
    if (fflush(stdout))
        zv_perror_msg_and_die("%s", zv_msg_standard_output);
    exit(status);
}
