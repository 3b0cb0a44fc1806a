// Checked wrappers: the x-functions die with a fixed message on failure, the
// _or_warn functions print it and return a failure.
#include "libzv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Null for size 0 is a permitted malloc result and not reported; the caller has to handle null in
// either case.
void *malloc_or_warn(size_t size)
{
    void *ptr = malloc(size);
    if (!ptr && size)
        zv_error_msg("%s", zv_msg_memory_exhausted);
    return ptr;
}

// Can return null only for size 0.
void *xmalloc(size_t size)
{
    void *ptr = malloc(size);
    if (!ptr && size)
        zv_error_msg_and_die("%s", zv_msg_memory_exhausted);
    return ptr;
}

void *xzalloc(size_t size)
{
    void *ptr = xmalloc(size);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

// Since failure does not return, callers may assign the result straight over the old pointer.
void *xrealloc(void *ptr, size_t size)
{
    ptr = realloc(ptr, size);
    if (!ptr && size)
        zv_error_msg_and_die("%s", zv_msg_memory_exhausted);
    return ptr;
}

// Null is passed through, so optional texts can be copied without a test.
char *xstrdup(const char *text)
{
    if (!text)
        return nullptr;
    char *copy = strdup(text);
    if (!copy)
        zv_error_msg_and_die("%s", zv_msg_memory_exhausted);
    return copy;
}

// The caller frees the result.
char *xasprintf(const char *fmt, ...)
{
    va_list p;
    char *text;
    va_start(p, fmt);
    int r = vasprintf(&text, fmt, p);
    va_end(p);
    if (r < 0)
        zv_error_msg_and_die("%s", zv_msg_memory_exhausted);
    return text;
}

int open3_or_warn(const char *path, int flags, int mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        zv_perror_msg("can't open '%s'", path);
    return fd;
}

// Mode 0666, reduced by the umask, matters only when the flags create the file.
int open_or_warn(const char *path, int flags)
{
    return open3_or_warn(path, flags, 0666);
}

int xopen(const char *path, int flags)
{
    int fd = open(path, flags, 0666);
    if (fd < 0)
        zv_perror_msg_and_die("can't open '%s'", path);
    return fd;
}

FILE *xfopen(const char *path, const char *mode)
{
    FILE *fp = fopen(path, mode);
    if (!fp)
        zv_perror_msg_and_die("can't open '%s'", path);
    return fp;
}

FILE *fopen_or_warn(const char *path, const char *mode)
{
    FILE *fp = fopen(path, mode);
    if (!fp) {
        zv_simple_perror_msg(path);
        errno = 0; // the cause is reported; a caller's later perror must not repeat it
    }
    return fp;
}

DIR *warn_opendir(const char *path)
{
    DIR *dp = opendir(path);
    if (!dp)
        zv_perror_msg("can't open '%s'", path);
    return dp;
}

DIR *xopendir(const char *path)
{
    DIR *dp = opendir(path);
    if (!dp)
        zv_perror_msg_and_die("can't open '%s'", path);
    return dp;
}

void xchdir(const char *path)
{
    if (chdir(path))
        zv_perror_msg_and_die("chdir(%s)", path);
}

void xstat(const char *path, struct stat *buf)
{
    if (stat(path, buf))
        zv_perror_msg_and_die("can't stat '%s'", path);
}

// Only a seek from the start names its offset in the message.
off_t xlseek(int fd, off_t offset, int whence)
{
    off_t off = lseek(fd, offset, whence);
    if (off == (off_t)-1) {
        if (whence == SEEK_SET)
            zv_perror_msg_and_die("lseek(%llu)", (unsigned long long)offset);
        zv_perror_msg_and_die("lseek");
    }
    return off;
}

// Writing nothing succeeds without touching the descriptor. Anything less than the full length
// ends the program.
void xwrite(int fd, const void *buf, size_t len)
{
    if (len && full_write(fd, buf, len) != (ssize_t)len)
        zv_error_msg_and_die("short write");
}

void xmove_fd(int from, int to)
{
    // Without this test the close below would shut the very descriptor the caller wants to keep.
    if (from == to)
        return;
    if (dup2(from, to) != to)
        zv_perror_msg_and_die("can't duplicate file descriptor");
    close(from);
}

void close_on_exec_on(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void xsetuid(uid_t uid)
{
    if (setuid(uid))
        zv_perror_msg_and_die("setuid");
}

void xsetgid(gid_t gid)
{
    if (setgid(gid))
        zv_perror_msg_and_die("setgid");
}

int xsocket(int family, int type, int proto)
{
    int fd = socket(family, type, proto);
    if (fd < 0)
        zv_perror_msg_and_die("socket");
    return fd;
}

void xbind(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (bind(fd, addr, len))
        zv_perror_msg_and_die("bind");
}

ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, socklen_t tolen)
{
    ssize_t r = sendto(fd, buf, len, 0, to, tolen);
    if (r < 0)
        zv_perror_msg_and_die("sendto");
    return r;
}

// The name is used as the message text, so it should identify the request.
int zv_xioctl(int fd, unsigned long request, void *arg, const char *name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        zv_simple_perror_msg_and_die(name);
    return r;
}

int zv_ioctl_or_warn(int fd, unsigned long request, void *arg, const char *name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        zv_simple_perror_msg(name);
    return r;
}

int ioctl_or_perror_and_die(int fd, unsigned long request, void *arg, const char *fmt, ...)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        // The error text is taken first, before formatting the message can change errno.
        const char *err = strerror(errno);
        va_list p;
        va_start(p, fmt);
        zv_verror_msg(fmt, p, err);
        va_end(p);
        xfunc_die();
    }
    return r;
}

// Returns the link's target as a string the caller frees, or null on failure without a message.
char *xmalloc_readlink(const char *path)
{
    enum { GROWBY = 80 };
    char *buf = nullptr;
    size_t bufsize = 0;
    for (;;) {
        bufsize += GROWBY;
        buf = (char *)xrealloc(buf, bufsize);
        ssize_t len = readlink(path, buf, bufsize);
        if (len < 0) {
            free(buf);
            return nullptr;
        }
        // readlink cuts a long target silently and adds no terminator. A full buffer may thus be a
        // cut one and is retried: 79 bytes fit the first 80, while a target of 80 needs the second
        // round with 160. The spare byte takes the terminator.
        if ((size_t)len < bufsize) {
            buf[len] = '\0';
            return buf;
        }
    }
}

char *xmalloc_readlink_or_warn(const char *path)
{
    char *buf = xmalloc_readlink(path);
    if (!buf)
        zv_error_msg("%s: cannot read link (not a symlink?)", path);
    return buf;
}

// Takes over buf, which must be null or come from malloc: it may be moved, and it is freed on
// failure, so the caller must use only the result.
char *xrealloc_getcwd_or_warn(char *buf)
{
    size_t size = 192;
    for (;;) {
        buf = (char *)xrealloc(buf, size);
        if (getcwd(buf, size))
            return (char *)xrealloc(buf, strlen(buf) + 1);
        // ERANGE alone means that the buffer is too small; it then grows from 192 to 256, 320 and
        // so on. Other errors would not go away with more room.
        if (errno != ERANGE) {
            free(buf);
            zv_simple_perror_msg("getcwd");
            return nullptr;
        }
        size += 64;
    }
}
