// Interrupt-safe reading and writing, whole-file and whole-line helpers.
#include "libzv.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Wraps read and write so that a call interrupted by a signal is repeated, and builds the larger
// helpers on top: transfers that continue after short counts, whole-file reads, descriptor copying
// and line reading. Errors from the basic calls come back as negative results, while the copy loop
// also prints a message and the allocating file reader ends the program. The terminal size query
// at the end stands apart from the rest.
ssize_t safe_read(int fd, void *buf, size_t len)
{
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t safe_write(int fd, const void *buf, size_t len)
{
    ssize_t n;
    do
        n = write(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

// Returns len or a negative value; after a failure the caller cannot tell how much was already
// written.
ssize_t full_write(int fd, const void *buf, size_t len)
{
    const char *p = (const char *)buf;
    size_t left = len;
    while (left) {
        ssize_t n = safe_write(fd, p, left);
        if (n < 0)
            return n;
        p += n;
        left -= n;
    }
    return len;
}

// A result below len means end of file. An error after some data still returns a negative value.
ssize_t full_read(int fd, void *buf, size_t len)
{
    char *p = (char *)buf;
    size_t total = 0;
    while (total < len) {
        ssize_t n = safe_read(fd, p + total, len - total);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

ssize_t open_read_close(const char *path, void *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    ssize_t n = full_read(fd, buf, size);
    close(fd);
    return n;
}

char *xmalloc_open_read_close(const char *path, size_t *size)
{
    // On entry *size is the most bytes to read; on return it is the number read.
    size_t limit = size ? *size : INT_MAX;
    int fd = xopen(path, O_RDONLY);
    size_t len = xlseek(fd, 0, SEEK_END);
    xlseek(fd, 0, SEEK_SET);
    // Rounds up to a value ending in 1023, so 0 becomes 1023 and 1024 becomes 2047. Files that
    // report length 0 but have content, as under /proc, still get read.
    len |= 1023;
    if (len > limit)
        len = limit;
    char *buf = (char *)xmalloc(len + 1);
    ssize_t n = full_read(fd, buf, len);
    if (n < 0)
        zv_perror_msg_and_die("'%s'", path);
    close(fd);
    buf = (char *)xrealloc(buf, n + 1);
    buf[n] = '\0';
    if (size)
        *size = n;
    return buf;
}

// A negative to only drains and counts the input.
int64_t zv_copyfd_eof(int from, int to)
{
    if (from < 0)
        return -1;
    char buf[4096];
    int64_t total = 0;
    for (;;) {
        ssize_t n = safe_read(from, buf, sizeof(buf));
        if (n == 0)
            return total;
        if (n < 0) {
            zv_perror_msg("%s", zv_msg_read_error);
            return -1;
        }
        if (to >= 0 && full_write(to, buf, n) != n) {
            zv_perror_msg("%s", zv_msg_write_error);
            return -1;
        }
        total += n;
    }
}

// One line, newline kept; grows in steps of 80 bytes; a NUL byte ends it too.
char *xmalloc_fgets(FILE *file)
{
    enum { GROWBY = 80 };
    char *line = nullptr;
    size_t len = 0, size = 0;
    int c;
    while ((c = getc(file)) != EOF) {
        // Keeps room for this character and the final NUL: at len 79 and size 80 the buffer grows
        // to 160.
        if (len + 1 >= size) {
            size += GROWBY;
            line = (char *)xrealloc(line, size);
        }
        if (c == '\0')
            break;
        line[len++] = c;
        if (c == '\n')
            break;
    }
    // Null means end of file before any character; a leading NUL byte gives an empty string.
    if (!line)
        return nullptr;
    line[len] = '\0';
    return line;
}

char *xmalloc_getline(FILE *file)
{
    char *line = xmalloc_fgets(file);
    if (line) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n')
            line[len - 1] = '\0';
    }
    return line;
}

void zv_putchar(int c)
{
    putchar(c);
}

// The environment is asked only when reported is 0; a reported 1 goes straight to fallback.
static int dimension_or_env(int reported, const char *name, int fallback)
{
    int value = reported;
    if (value == 0) {
        const char *env = getenv(name);
        value = env ? atoi(env) : 0;
    }
    return (value < 2 || value > 29999) ? fallback : value;
}

int get_terminal_width_height(int fd, int *width, int *height)
{
    struct winsize win;
    // If ioctl fails, the zeros lead to the environment and then to 80 by 24.
    memset(&win, 0, sizeof(win));
    int r = ioctl(fd, TIOCGWINSZ, &win);
    if (width)
        *width = dimension_or_env(win.ws_col, "COLUMNS", 80);
    if (height)
        *height = dimension_or_env(win.ws_row, "LINES", 24);
    return r;
}
