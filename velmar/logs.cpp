// The log (a file or the system log) and the status log. Each record is
// written with one write on a descriptor opened for appending, so records
// of concurrent sessions never interleave.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "velmar.h"

// Sends formatted messages to a file or to syslog, and short numbered records to the status log.
// log_init chooses the target from LOGFILE and must run first, because both writers silently
// return while their target is closed. velmar_statuslog_text prepares a command line for the
// status log by leaving out passwords.
static int log_fd = -1;
static int log_syslog;
static int status_fd = -1;
static int status_read_fd = -1;

void log_init(void)
{
    const char *logfile = config_getoption("LOGFILE");
    if (strcasecmp(logfile, "syslog") == 0) {
        // openlog keeps the pointer it is given, so global_argv[0] must stay valid while logging
        // goes on.
        openlog(global_argv[0], LOG_PID, LOG_DAEMON);
        log_syslog = 1;
    } else if (logfile[0]) {
        log_fd = open(logfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        // A log that was asked for but cannot be opened ends the server. A status log that fails
        // to open is tolerated.
        if (log_fd < 0) {
            control_printf("421-Could not open log file.\r\n421 Server disabled for security reasons.");
            exit(1);
        }
    }
    status_fd = open(STATUSLOG_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // Opened second, since the line above creates the file if need be.
    status_read_fd = open(STATUSLOG_PATH, O_RDONLY | O_CLOEXEC);
}

void log_end(void)
{
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
    if (log_syslog)
        closelog();
    log_syslog = 0;
    if (status_fd >= 0)
        close(status_fd);
    status_fd = -1;
}

int velmar_statuslog_reader(void)
{
    return status_read_fd;
}

void velmar_log(const char *format, ...)
{
    if (log_fd < 0 && !log_syslog)
        return;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    // Cuts a message at 1023 characters. No newline is added for the file, so callers put one in
    // the format.
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (log_syslog) {
        syslog(LOG_INFO | LOG_DAEMON, "%s", msg);
        return;
    }
    time_t now = time(nullptr);
    char stamp[32] = "";
    ctime_r(&now, stamp);
    stamp[strcspn(stamp, "\n")] = 0;
    char line[1200];
    int n = snprintf(line, sizeof line, "%s %s[%i]: %s", stamp, global_argv[0], (int)getpid(), msg);
    // snprintf returns the length it wanted, which can exceed the buffer; writing that many bytes
    // would read past line.
    if (n > (int)sizeof line - 1)
        n = (int)sizeof line - 1;
    if (n > 0 && write(log_fd, line, (size_t)n) < 0) {
        // a full disk loses the line; the session goes on
    }
}

void velmar_statuslog(int type, int flag, const char *format, ...)
{
    if (status_fd < 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char line[1100];
    // At most 1023 characters of text, three numbers of 11, three blanks and a newline: 1060,
    // which fits in 1100.
    int n = snprintf(line, sizeof line, "%i %i %i %s\n", (int)getpid(), type, flag, text);
    if (n > (int)sizeof line - 1)
        n = (int)sizeof line - 1;
    if (n > 0 && write(status_fd, line, (size_t)n) < 0) {
        // as above: nothing to do about a full /var
    }
}

void velmar_statuslog_text(const char *line, char *out, size_t size)
{
    char clean[LINE_MAX_CHARS + 2];
    mystrncpy(clean, line, sizeof clean - 1);
    // Stripped on a copy, so that the lookup sees the line as parsecmd will. "PASS secret" then
    // yields just "PASS", and other lines are copied unchanged.
    velmar_strip_controls(clean);
    const command *cmd = velmar_find_command(commands, clean);
    if (cmd && (cmd->handler == command_pass || cmd->handler == command_adminlogin))
        mystrncpy(out, cmd->name, size - 1);
    else
        mystrncpy(out, line, size - 1);
}
