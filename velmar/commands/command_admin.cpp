// ADMIN_LOGIN and the commands of the administrative connection.
#include <errno.h>
#include <fcntl.h>
#include <shadow.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "velmar.h"

// Logs an administrator in with two passwords, then serves the administrative commands until the
// process exits. A successful login hands control to velmar_admin_loop, which does not return.
// ADMIN_LOG runs a nested loop that parses commands itself, and ADMIN_STOPLOG ends that loop by
// clearing the flag below. ADMIN_WHO and ADMIN_KICK both rely on the velmarutmp records.
static int following;   // ADMIN_LOG is copying the status log

// root's own password, from the account or the shadow file; the anonymous
// setting that waives ordinary passwords does not apply here.
static int root_password_matches(const char *password)
{
    if (!userinfo_set)
        return 0;
    if (velmar_crypt_matches(password, userinfo.passwd))
        return 1;
    struct spwd *sp = getspnam(user);
    return sp && velmar_crypt_matches(password, sp->sp_pwdp);
}

void command_adminlogin(char *arg)
{
    char w1[31], w2[31];
    const char *hash = config_getoption("ADMIN_PASS");
    // Both words are required, and the widths leave room for the final null in 31 bytes. An empty
    // ADMIN_PASS fails the login here, before the user is changed.
    int ok = sscanf(arg, "%30s %30s", w1, w2) == 2 && hash[0] && velmar_crypt_matches(w1, hash);
    if (ok) {
        mystrncpy(user, "root", 30);
        // Cleared before loading, so that an earlier user's record cannot be compared:
        // root_password_matches refuses while the flag is 0.
        userinfo_set = 0;
        init_userinfo();
        ok = root_password_matches(w2);
    }
    if (!ok) {
        control_printf("421 Login incorrect.");
        velmar_log("Administrative login FAILED\n");
        exit(1);
    }
    admin_mode = 1;
    velmar_alarm_off();
    control_printf("230 Administrative login successful.");
    velmar_log("Administrative login SUCCESSFUL\n");
    velmar_admin_loop();
}

void command_admingetconf(char *)
{
    control_printf("500 Not implemented yet.");
}

static void copy_new_text(int fd, off_t *pos)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size < *pos)
        *pos = 0;   // the log was cut: follow it from its start
    char buf[255];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, *pos)) > 0) {
        control_write_raw(buf, (size_t)n);
        *pos += n;
    }
}

void command_adminlog(char *)
{
    control_printf("200 Starting logfile transmission.");
    int fd = velmar_statuslog_reader();
    // Starts at the end, so only text added from now on is sent. Without a descriptor the loop is
    // skipped and the 202 reply follows at once.
    off_t pos = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
    following = fd >= 0;
    while (following) {
        copy_new_text(fd, &pos);
        struct pollfd pfd = {CONTROL_IN, POLLIN, 0};
        // Bytes already buffered are invisible to poll, so they are checked first. A quiet second
        // leads back to copying new log text.
        if (!control_buffered() && velmar_poll(&pfd, 1, monotonic_us() + 1000000) == 0)
            continue;
        char line[LINE_MAX_CHARS + 2];
        int r = control_getline(line, sizeof line, monotonic_us());
        if (r == CONTROL_EOF)
            exit(0);
        if (r == CONTROL_LINE)
            velmar_admin_parse(line);
    }
    control_printf("202 Logfile transmission stopped.");
}

void command_adminstoplog(char *)
{
    following = 0;
    control_printf("201 Stopping logfile transmission.");
}

void command_adminwho(char *)
{
    static const char head[] = "200-User listing follows.\n"
                               "200-PID       User           Host                Login time\n";
    control_write_raw(head, sizeof head - 1);
    velmarutmp_record rec;
    for (int i = 0; velmarutmp_read(i, &rec); i++) {
        if (rec.type == 0)
            continue;
        char when[32] = "\n";
        time_t t = rec.time;
        ctime_r(&t, when);
        char line[512];
        // snprintf returns the length it wanted, so a cut line is sent as 511 bytes. The line
        // break comes from ctime_r's text, or from the preset "\n".
        int n = snprintf(line, sizeof line, "200-%-10i%-15.31s%-20.256s%s", (int)rec.pid, rec.user,
                         rec.host, when);
        control_write_raw(line, n < (int)sizeof line ? (size_t)n : sizeof line - 1);
    }
    static const char tail[] = "200 User listing finished.\n";
    control_write_raw(tail, sizeof tail - 1);
}

void command_adminkick(char *arg)
{
    long pid = strtol(arg, nullptr, 10);
    // Text without a number gives 0 and stops here. Zero and negative values would make kill
    // address process groups.
    if (pid <= 0) {
        control_printf("500 Error: Given PID is not valid.");
        return;
    }
    if (!velmarutmp_pidexists((pid_t)pid)) {
        control_printf("500 Error: The given PID does not belong to velmar.");
        return;
    }
    if (kill((pid_t)pid, SIGTERM) < 0)
        control_printf("500 Error: %s.", strerror(errno));
    else
        control_printf("200 OK");
}

void command_adminquit(char *)
{
    control_printf("221 See you later...");
    exit(0);
}
