// The control connection: one reader for every place that takes client
// lines (command loop, abort checks, uploads, the administrative loop), so a
// line the client sent ahead is never hidden in a buffer nobody looks at;
// and the reply writer.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velmar.h"

static char ctl_buf[1024];
static size_t ctl_start, ctl_end;
static int ctl_eof;
static int ctl_discarding;   // inside an over-long line: drop up to its LF

// The raw line (with CR LF) may be a little longer than the text limit.
static const size_t RAW_LINE_MAX = LINE_MAX_CHARS + 2;

static char *buffered_lf(void)
{
    return (char *)memchr(ctl_buf + ctl_start, '\n', ctl_end - ctl_start);
}

int control_buffered(void)
{
    return buffered_lf() != nullptr || ctl_eof || ctl_end - ctl_start > RAW_LINE_MAX;
}

int control_eof(void)
{
    return ctl_eof && ctl_start == ctl_end;
}

// One read from the client; 1 data, -1 end of input.
static int control_fill(void)
{
    if (ctl_start > 0) {
        memmove(ctl_buf, ctl_buf + ctl_start, ctl_end - ctl_start);
        ctl_end -= ctl_start;
        ctl_start = 0;
    }
    if (ctl_end == sizeof ctl_buf)
        return 1;
    for (;;) {
        ssize_t n = read(CONTROL_IN, ctl_buf + ctl_end, sizeof ctl_buf - ctl_end);
        if (n > 0) {
            ctl_end += (size_t)n;
            return 1;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 1;
        ctl_eof = 1;
        return -1;
    }
}

// Takes a complete line out of the buffer when there is one.
static int take_line(char *line, size_t size)
{
    for (;;) {
        char *lf = buffered_lf();
        if (ctl_discarding) {
            if (!lf) {
                ctl_start = ctl_end;
                if (ctl_eof)
                    return CONTROL_EOF;
                return CONTROL_WAIT;
            }
            ctl_start = (size_t)(lf - ctl_buf) + 1;
            ctl_discarding = 0;
            return CONTROL_LONG;
        }
        size_t avail = ctl_end - ctl_start;
        size_t len;
        if (lf) {
            len = (size_t)(lf - (ctl_buf + ctl_start));
        } else if (avail > RAW_LINE_MAX) {
            ctl_discarding = 1;
            continue;
        } else if (ctl_eof && avail > 0) {
            len = avail;   // a last line without its LF
        } else if (ctl_eof) {
            return CONTROL_EOF;
        } else {
            return CONTROL_WAIT;
        }
        const char *p = ctl_buf + ctl_start;
        ctl_start += len + (lf ? 1 : 0);
        if (len > 0 && p[len - 1] == '\r')
            len--;
        if (len > LINE_MAX_CHARS || len >= size)
            return CONTROL_LONG;
        // NUL bytes would end the line early; they carry nothing.
        size_t w = 0;
        for (size_t i = 0; i < len; i++)
            if (p[i])
                line[w++] = p[i];
        line[w] = 0;
        return CONTROL_LINE;
    }
}

int control_getline(char *line, size_t size, int64_t deadline_us)
{
    for (;;) {
        int r = take_line(line, size);
        if (r != CONTROL_WAIT)
            return r;
        struct pollfd pfd = {CONTROL_IN, POLLIN, 0};
        if (velmar_poll(&pfd, 1, deadline_us) == 0)
            return CONTROL_WAIT;
        control_fill();
    }
}

void control_write_raw(const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(CONTROL_OUT, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

void control_printf(const char *format, ...)
{
    char buf[256 + 2];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, 256, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = strlen(buf);
    memcpy(buf + len, "\r\n", 3);
    control_write_raw(buf, len + 2);

    buf[len] = 0;
    char *w = buf;
    for (const char *r = buf; *r; r++)
        if (*r != '\r')
            *w++ = *r;
    *w = 0;
    int flag = (buf[0] == '4' || buf[0] == '5') ? 2 : 1;
    velmar_statuslog(3, flag, "%s", buf);
}

void print_file(int code, const char *path)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = 0;
        control_printf("%i-%s", code, line);
    }
    fclose(f);
}

void cutto(char *text, int n)
{
    size_t len = strlen(text);
    if ((size_t)n >= len)
        text[0] = 0;
    else
        memmove(text, text + n, len - (size_t)n + 1);
}

int replace(char *text, const char *what, const char *with, int max)
{
    if (!text || !what || !with || !*what)
        return 0;
    size_t wl = strlen(what), nl = strlen(with);
    int count = 0;
    char *p = text;
    while ((p = strstr(p, what)) != nullptr) {
        size_t len = strlen(text);
        if ((long)(len - wl + nl) > (long)max - 2)
            break;
        memmove(p + nl, p + wl, strlen(p + wl) + 1);
        memcpy(p, with, nl);
        p += nl;
        count++;
    }
    return count;
}

void mystrncpy(char *dst, const char *src, size_t n)
{
    strncpy(dst, src, n);
    dst[n] = 0;
}
