// The stick's command port: presence and kind from the USB modem driver,
// opening and configuring the port, bring-up writes and drains, and the
// character streams that turn chunks read from a port into lines.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "tarnell.h"
#include "veskutil.h"

// This is the byte layer under the AT commands. The port is opened non-blocking, so writes and
// reads are paired with at_wait_fd() and a monotonic deadline, and the loops on it also end when
// at_unwind_requested() says so. Replies can be read in two ways: at_await_reply() keeps a sliding
// text for a matcher, while the at_stream functions queue characters and cut them into lines that
// may span several reads. g_pcui_fd is negative while no port is open.
int g_pcui_fd = -1;
int g_ulHspaVendor;

static const char usb_modem_path[] = "/proc/UsbModem";

enum {
    KIND_READ_SIZE = 255,
    VENDOR_LINE_SIZE = 64,
    FLUSH_READS = 4,
    FLUSH_BUDGET_MS = 4000,
    WRITE_WAIT_MS = 10000,
};

int at_usb_modem_kind(void)
{
    char text[KIND_READ_SIZE + 1];
    int fd = open(usb_modem_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, KIND_READ_SIZE);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    if (strstr(text, "Usb-Serial Port Num:0"))
        return 0;
    // The two words set separate bits, so a text with both gives 0x11, or 17. A result of 0 covers
    // no driver file, no ports and neither word, and callers take it as no stick.
    int kind = 0;
    if (strstr(text, "Tolvan"))
        kind |= 0x10;
    if (strstr(text, "TD-SCDMA"))
        kind |= 0x01;
    return kind;
}

int at_read_vendor(void)
{
    FILE *f = fopen(usb_modem_path, "re");
    if (!f)
        return 0;
    char line[VENDOR_LINE_SIZE];
    int vendor = 0;
    while (fgets(line, sizeof line, f)) {
        if (!strstr(line, "Vendor"))
            continue;
        if (strstr(line, "Bandluxe"))
            vendor = 1;
        else if (strstr(line, "ZTE"))
            vendor = 2;
        // The first line with "Vendor" decides, even when it names neither maker and the result
        // stays 0.
        break;
    }
    fclose(f);
    return vendor;
}

// Raw enough for AT traffic: no line editing, echo, CR/LF mapping or flow
// control; speed and character size stay as the driver set them.
int at_configure_port(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) < 0)
        return -1;
    tio.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ECHONL);
    tio.c_iflag &= ~(tcflag_t)(INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    tio.c_oflag = 0;
    // TCSAFLUSH also discards input not yet read, so the port has to be configured before a
    // command whose reply matters.
    return tcsetattr(fd, TCSAFLUSH, &tio);
}

// The port is never our controlling terminal (an unplug would send SIGHUP)
// and not inherited by the shell children.
int open_pcui(void)
{
    char node[VESK_NODE_NAME_SIZE];
    char path[VESK_NODE_NAME_SIZE + 8];
    if (VESK_Get3GUsbStickNode(VESK_NODE_PCUI, node) == 0)
        return -1;
    node[VESK_NODE_NAME_SIZE - 1] = '\0';
    snprintf(path, sizeof path, "/dev/%s", node);
    g_pcui_fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (g_pcui_fd < 0)
        return -1;
    at_configure_port(g_pcui_fd);
    g_ulHspaVendor = at_read_vendor();
    return 0;
}

void close_pcui(void)
{
    if (g_pcui_fd >= 0)
        close(g_pcui_fd);
    // Resetting the descriptor makes a second close harmless and stops at_flush_pcui() and
    // at_await_reply() at once.
    g_pcui_fd = -1;
}

int at_port_write(int fd, const char *text, size_t len)
{
    // One deadline covers the whole text, however many partial writes it takes.
    int64_t deadline = monotonic_us() + (int64_t)WRITE_WAIT_MS * 1000;
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n > 0) {
            text += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        int64_t left = deadline - monotonic_us();
        if (left <= 0 || at_unwind_requested()) {
            // Gives callers a definite errno, as after a write of 0 bytes it could hold an older
            // error.
            errno = EAGAIN;
            return -1;
        }
        // The 1 rounds up: with 400 us left the division gives 0, and a wait of 0 ms would make
        // the loop spin.
        at_wait_fd(fd, POLLOUT, (int)(left / 1000) + 1);
    }
    return 0;
}

int at_write_pcui_cmd(int fd, const char *command)
{
    if (!command || fd < 0)
        return -1;
    int rc = at_port_write(fd, command, strlen(command));
    // Asked after the write, because the port can accept bytes for a stick that is already gone.
    if (at_usb_modem_kind() == 0)
        return -1;
    return rc;
}

void at_flush_pcui(void)
{
    char buf[AT_CHUNK_SIZE];
    // The four reads share this budget, so a stick that keeps talking cannot hold the caller for
    // longer.
    int64_t deadline = monotonic_us() + (int64_t)FLUSH_BUDGET_MS * 1000;
    for (int i = 0; i < FLUSH_READS && g_pcui_fd >= 0; i++) {
        for (;;) {
            int64_t left = deadline - monotonic_us();
            if (left <= 0 || at_unwind_requested())
                return;
            int r = at_wait_fd(g_pcui_fd, POLLIN, (int)((left + 999) / 1000));
            if (r == 0)
                return;
            if (r > 0)
                break;
        }
        // A wake-up with nothing to read does not use up one of the reads.
        if (read(g_pcui_fd, buf, sizeof buf) < 0 && errno == EAGAIN)
            i--;
    }
}

// ---- Character streams ---------------------------------------------------

void at_stream_reset(struct at_stream *stream)
{
    memset(stream->area, 0, sizeof stream->area);
    stream->rpos = 0;
    stream->wpos = 0;
}

int at_stream_prepare(struct at_stream *stream)
{
    // Negative positions mark a stream that has not been used yet.
    if (stream->rpos < 0 || stream->wpos < 0)
        at_stream_reset(stream);
    if (stream->wpos >= AT_STREAM_WRAP) {
        stream->wpos = 0;
        // The writer has wrapped while the reader is still near the end. The 0 tells the caller to
        // skip this read, so the bytes stay in the port for now.
        if (stream->rpos >= AT_STREAM_SKIP)
            return 0;
    }
    return 1;
}

void at_stream_append(struct at_stream *stream, const char *text)
{
    size_t len = strnlen(text, AT_CHUNK_SIZE - 1);
    // The last byte of the area is never filled, and text beyond the room is cut.
    size_t room = AT_STREAM_SIZE - 1 - (size_t)stream->wpos;
    if (len > room)
        len = room;
    memcpy(stream->area + stream->wpos, text, len);
    stream->wpos += (int)len;
}

int at_stream_empty(const struct at_stream *stream)
{
    return stream->rpos < 0 || stream->rpos == stream->wpos;
}

int at_stream_getchar(struct at_stream *stream, char *ch)
{
    if (at_stream_empty(stream))
        return -1;
    // The last slot holds no text, so the reader takes the first character of the wrapped part
    // instead. It is left at 0, on the byte just zeroed, which next_nonzero() skips.
    if (stream->rpos == AT_STREAM_SIZE - 1) {
        *ch = stream->area[0];
        stream->rpos = 0;
        stream->area[0] = '\0';
        return 0;
    }
    *ch = stream->area[stream->rpos];
    // Zeroing what was read keeps old text from showing up again after a wrap.
    stream->area[stream->rpos] = '\0';
    stream->rpos++;
    return 0;
}

static int next_nonzero(struct at_stream *stream, char *ch)
{
    do {
        if (at_stream_getchar(stream, ch) < 0)
            return -1;
    } while (*ch == '\0');
    return 0;
}

int at_stream_getline(struct at_stream *stream, int *state, char *line, int *count)
{
    // Returns 0 for a whole line without its CR LF, and -1 when the stream runs dry; line then
    // holds the part so far, which the caller has to keep. "AB\r" gives -1 with "AB", and a
    // following "\n" gives 0 with an empty line that completes it.
    int n = 0;
    char c;
    for (;;) {
        if (next_nonzero(stream, &c) < 0)
            break;
        if (c == '\n' && *state == AT_LINE_CR)
            goto complete;
        if (c == '\r') {
            // The chunk ended between CR and LF; the state carries the CR over to the next call.
            if (next_nonzero(stream, &c) < 0) {
                *state = AT_LINE_CR;
                break;
            }
            if (c == '\n')
                goto complete;
        }
        // Characters beyond the line size are dropped, but the line end is still found.
        if (n < AT_LINE_SIZE - 1)
            line[n++] = c;
        if (c != '\n')
            *state = AT_LINE_INSIDE;
    }
    line[n] = '\0';
    *count = n;
    return -1;
complete:
    *state = AT_LINE_START;
    line[n] = '\0';
    *count = n;
    return 0;
}

void at_text_append(char *dst, int size, const char *src)
{
    size_t used = strnlen(dst, (size_t)size - 1);
    size_t len = strnlen(src, (size_t)size - 1 - used);
    memcpy(dst + used, src, len);
    dst[used + len] = '\0';
}

enum { REPLY_TEXT_SIZE = 1024 };

int at_await_reply(int64_t deadline_us, int max_attempts, at_reply_match_fn match, void *ctx, int *attempt)
{
    // Static, so only one wait can run at a time.
    static char text[REPLY_TEXT_SIZE];
    size_t len = 0;
    text[0] = '\0';
    for (int a = 1; a <= max_attempts; a++) {
        int got = 0;
        for (;;) {
            if (at_unwind_requested() || g_pcui_fd < 0)
                return -1;
            int64_t left = deadline_us - monotonic_us();
            // Past the deadline the wait is 0 ms, so the remaining attempts only take what has
            // already arrived.
            int r = at_wait_fd(g_pcui_fd, POLLIN, left > 0 ? (int)((left + 999) / 1000) : 0);
            if (r < 0 && left > 0)
                continue; // a signal is not an attempt
            if (r > 0) {
                char buf[AT_CHUNK_SIZE];
                memset(buf, 0, sizeof buf);
                ssize_t n = read(g_pcui_fd, buf, sizeof buf - 1);
                // The length runs to the first zero byte, which may be less than was read.
                size_t add = n > 0 ? strlen(buf) : 0;
                if (add > 0) {
                    // Keep the latest text when a chatty stick overfills it.
                    if (len + add >= sizeof text) {
                        // With 1000 characters held and 100 new ones, 1100 - 1023 = 77 are dropped
                        // from the front and the text ends up full at 1023.
                        size_t drop = len + add - (sizeof text - 1);
                        memmove(text, text + drop, len - drop);
                        len -= drop;
                    }
                    memcpy(text + len, buf, add + 1);
                    len += add;
                    got = 1;
                }
            }
            break;
        }
        if (!got) {
            if (at_usb_modem_kind() == 0)
                return -1;
            continue;
        }
        // The matcher sees the text of all reads since the call began, so a reply split between
        // two of them is still found.
        int m = match(text, ctx);
        if (m > 0) {
            if (attempt)
                *attempt = a;
            return m;
        }
    }
    // 0 means the attempts ran out; -1 means an unwind, a closed port or no stick.
    return 0;
}
