// Utilities shared by the gateway's daemons.
#include "veskutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static const char usb_modem_path[] = "/proc/UsbModem";

// Loops over read because one call may return less than asked, and keeps one byte free for the
// terminator. Returns the length, or -1 when the file cannot be opened.
static int read_small_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got + 1 < size) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = '\0';
    return (int)got;
}

// The USB modem driver lists the roles of the stick's ports as lines
// "pcui:ttyUSB3", "modem:ttyUSB0", "voice:ttyUSB2".
extern "C" int VESK_Get3GUsbStickNode(int kind, char *name)
{
    static const char *const keys[] = {"modem:", "pcui:", "voice:"};
    if (!name || kind < 0 || kind > 2)
        return 0;
    name[0] = '\0';
    char text[1024];
    if (read_small_file(usb_modem_path, text, sizeof text) <= 0)
        return 0;
    const char *key = keys[kind];
    size_t key_len = strlen(key);
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        // The strict length test passes over a line with nothing after the colon. "pcui:ttyUSB3"
        // has 12 characters and the key 5, so 7 are left for the name.
        if (len > key_len && strncmp(line, key, key_len) == 0) {
            size_t n = 0;
            for (const char *p = line + key_len; p < line + len && n < VESK_NODE_NAME_SIZE - 1; p++) {
                // A node name is a plain file name under /dev.
                if (*p == '/' || *p == '\r' || *p == ' ')
                    break;
                name[n++] = *p;
            }
            name[n] = '\0';
            // The first line with the key decides, and a name that is empty, "." or ".." gives 0.
            return n > 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
        }
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

extern "C" void __msleep(unsigned int ms)
{
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // nanosleep puts the unslept rest back into left, so a signal does not lengthen the total
    // wait.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// Stays open while the lock is wanted, since closing the descriptor would give up the flock.
static int locked_fd = -1;
static char locked_path[256];

static int write_pid(int fd)
{
    char text[24];
    int len = snprintf(text, sizeof text, "%d\n", (int)getpid());
    // Emptying the file first keeps digits of a longer old number from trailing a shorter new one.
    if (ftruncate(fd, 0) < 0 || pwrite(fd, text, (size_t)len, 0) != len)
        return -1;
    return 0;
}

extern "C" int create_pid_file(const char *path, int flag)
{
    if (!path)
        return -1;
    // A repeated call must reuse the held descriptor: a fresh open would conflict with this
    // process's own flock. It also renews the number after a fork.
    if (flag == 1 && locked_fd >= 0 && strcmp(path, locked_path) == 0)
        return write_pid(locked_fd);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    if (flag == 1) {
        // The lock comes before any write and open does not truncate, so a refused second instance
        // leaves the holder's number intact.
        if (flock(fd, LOCK_EX | LOCK_NB) < 0 || strlen(path) >= sizeof locked_path) {
            close(fd);
            return -1;
        }
        if (write_pid(fd) < 0) {
            close(fd);
            return -1;
        }
        locked_fd = fd;
        strcpy(locked_path, path);
        return 0;
    }
    int rc = write_pid(fd);
    close(fd);
    return rc;
}

extern "C" int get_pid(const char *path)
{
    char text[32];
    if (!path || read_small_file(path, text, sizeof text) <= 0)
        return -1;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    long long value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
        value = value * 10 + (*p - '0');
    // A digit still waiting here is the eleventh. Ten digits fit a long long, and 2147483648 fails
    // the upper limit.
    if (digits == 0 || (*p >= '0' && *p <= '9') || value <= 0 || value > 0x7fffffff)
        return -1;
    return (int)value;
}

extern "C" int safe_strcmp(const char *a, const char *b)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return strcmp(a, b);
}

extern "C" char *safe_strcpy(char *dst, const char *src)
{
    if (!dst)
        return dst;
    if (!src) {
        dst[0] = '\0';
        return dst;
    }
    return strcpy(dst, src);
}
