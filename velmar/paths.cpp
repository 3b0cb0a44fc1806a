// The client's current directory, path mapping, the rule that keeps writes
// on USB storage, and the write scripts.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velmar.h"

// Keeps the client's directory as text, turns client paths into absolute ones and decides where
// writes may go. velmar_mappath_from works on the text alone, without asking the file system;
// velmar_write_allowed then resolves symbolic links and lets in_usb_storage judge the real place.
// velmar_cwd is heap memory owned here and is replaced only by velmar_cwd_init and
// velmar_cwd_chdir. run_write_script runs a program on a path and waits for it.
char *velmar_cwd;

void velmar_cwd_init(void)
{
    char buf[256];
    free(velmar_cwd);
    // A directory too long for the buffer, or one that cannot be read, counts as "/".
    velmar_cwd = strdup(getcwd(buf, 255) ? buf : "/");
}

// "/a/b/" becomes "/a" and "/a" becomes "/". "/" stays as it is, so ".." cannot climb above the
// root.
static void drop_last_component(char *out)
{
    size_t len = strlen(out);
    if (len > 1 && out[len - 1] == '/')
        out[--len] = 0;
    char *slash = strrchr(out, '/');
    if (!slash)
        return;
    if (slash == out)
        out[1] = 0;
    else
        *slash = 0;
}

// The caller frees the result, which is null when memory runs out. From /pub, "../a/./b/" goes
// through "/", "/a" and "/a/b" to "/a/b/".
char *velmar_mappath_from(const char *cwd, const char *path)
{
    const char *start = path[0] == '/' ? "/" : (cwd ? cwd : "/");
    // The 3 extra bytes are for a leading slash, a joining slash and the terminator.
    size_t size = strlen(start) + strlen(path) + 3;
    char *out = (char *)malloc(size);
    if (!out)
        return nullptr;
    strcpy(out, start);
    if (out[0] != '/') {
        memmove(out + 1, out, strlen(out) + 1);
        out[0] = '/';
    }
    const char *p = path;
    int prev_nonempty = 0;
    for (;;) {
        size_t n = strcspn(p, "/");
        // An empty part comes from a leading, doubled or final slash. It adds a slash only after a
        // non-empty part, and never a second one.
        if (n == 0) {
            size_t len = strlen(out);
            if (prev_nonempty && out[len - 1] != '/')
                strcat(out, "/");
        } else if (n == 1 && p[0] == '.') {
            // nothing
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            drop_last_component(out);
        } else {
            size_t len = strlen(out);
            if (out[len - 1] != '/')
                out[len++] = '/';
            memcpy(out + len, p, n);
            out[len + n] = 0;
        }
        prev_nonempty = n > 0;
        if (!p[n])
            break;
        p += n + 1;
    }
    return out;
}

char *velmar_cwd_mappath(const char *path)
{
    return velmar_mappath_from(velmar_cwd, path);
}

int velmar_cwd_chdir(const char *path)
{
    char *mapped = velmar_cwd_mappath(path);
    if (!mapped) {
        errno = ENOMEM;
        return -1;
    }
    if (chdir(mapped) < 0) {
        // free may change errno, and the caller needs the reason chdir gave.
        int e = errno;
        free(mapped);
        errno = e;
        return -1;
    }
    // The old text is dropped after chdir has succeeded, so a failure leaves text and real
    // directory in step.
    free(velmar_cwd);
    velmar_cwd = mapped;
    new_umask();
    return 0;
}

int in_usb_storage(const char *home, const char *mapped)
{
    char text[1024];
    snprintf(text, sizeof text, "%s%s", home ? home : "(null)", mapped);
    char *last = strrchr(text, '/');
    // Cuts off the last name, so a file that is merely called "usb" does not count.
    if (last)
        last[1] = 0;
    const char *usb = strstr(text, "usb");
    if (!usb)
        return 0;
    const char *s1 = strchr(text + 1, '/');
    if (!s1)
        return 0;
    const char *s2 = strchr(s1 + 1, '/');
    if (!s2)
        return 0;
    // "usb" must start before the second slash after the first character. "/tmp/usb1/" passes,
    // with 5 before 9; "/home/ann/usb/" fails, with 10 after 9.
    return usb < s2;
}

// Where mapped really lies: the longest existing leading part with its
// symbolic links resolved, followed by the names that do not exist yet.
static void resolve_location(const char *mapped, char *out, size_t size)
{
    char parent[PATH_MAX];
    mystrncpy(parent, mapped, sizeof parent - 1);
    size_t len = strlen(parent);
    while (len > 1 && parent[len - 1] == '/')
        parent[--len] = 0;
    char rest[PATH_MAX] = "";
    // If /tmp/usb links to /mnt/usb1 and "new" does not exist, "/tmp/usb/new/a" moves "a" and then
    // "new" into rest and ends as "/mnt/usb1/new/a". The last name is moved before the first
    // lookup, so a link there stays unresolved.
    for (;;) {
        char *slash = strrchr(parent, '/');
        if (!slash || (slash == parent && parent[1] == 0)) {
            mystrncpy(out, mapped, size - 1);
            return;
        }
        char tmp[PATH_MAX * 2 + 2];
        // Built in tmp because snprintf must not read from the buffer it writes.
        snprintf(tmp, sizeof tmp, "%s%s%s", slash + 1, rest[0] ? "/" : "", rest);
        mystrncpy(rest, tmp, sizeof rest - 1);
        if (slash == parent)
            slash[1] = 0;
        else
            *slash = 0;
        char real[PATH_MAX];
        if (realpath(parent, real)) {
            size_t rl = strlen(real);
            snprintf(out, size, "%s%s%s", real, real[rl - 1] == '/' ? "" : "/", rest);
            return;
        }
    }
}

int velmar_write_allowed(const char *mapped, int follow)
{
    // With the check switched off, writing is allowed everywhere.
    if (!iCheckMemCreate)
        return 1;
    const char *home = userinfo_set ? userinfo.dir : nullptr;
    char where[PATH_MAX * 2];
    resolve_location(mapped, where, sizeof where);
    if (!in_usb_storage(home, where))
        return 0;
    struct stat st;
    // Opening a link writes to its target, so the target is judged as well. A link whose target
    // cannot be resolved is refused.
    if (follow && lstat(mapped, &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (!realpath(mapped, real))
            return 0;
        return in_usb_storage(home, real);
    }
    return 1;
}

int velmar_is_readable(const char *path)
{
    // O_NONBLOCK keeps a named pipe without a writer from blocking the session. O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

// Every descriptor above 2 closes when the script starts.
static void cloexec_from_3(void)
{
#ifdef SYS_close_range
    // Marks the descriptors instead of closing them, so the child can still log a failed execv.
    // The loop below does the same where the call is unavailable.
    if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; fd++)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void run_write_script(const char *script, const char *path)
{
    if (!script || !path)
        return;
    struct sigaction ign = {}, dfl = {}, old_quit, old_int, old_chld;
    ign.sa_handler = SIG_IGN;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGQUIT, &ign, &old_quit);
    sigaction(SIGINT, &ign, &old_int);
    // Were SIGCHLD ignored or handled elsewhere, the child could be reaped before waitpid gets to
    // it.
    sigaction(SIGCHLD, &dfl, &old_chld);
    pid_t pid = fork();
    if (pid == 0) {
        // Ignored signals and the signal mask survive execv, so the script would otherwise inherit
        // both.
        sigaction(SIGQUIT, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The script must not talk to the client or read its commands.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // If open itself returned 0, 1 or 2, closing it would undo the redirection.
            if (null > 2)
                close(null);
        }
        cloexec_from_3();
        char *const args[] = {(char *)script, (char *)path, nullptr};
        // No shell is involved: a path with blanks or quotes arrives as one argument.
        execv(script, args);
        velmar_log("Error trying to run script: %s\n", script);
        // _exit skips the exit handlers and the buffered output that belong to the parent.
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);
}
