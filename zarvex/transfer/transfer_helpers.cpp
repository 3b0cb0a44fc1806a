// Watched network steps, copies and output of the transfer clients.
//
// Every network read, write and connect waits in poll with the step's time
// (30 s for data, 20 s for connecting and FTP exchanges) instead of in a
// signal handler: a step with no progress for that long ends the applet with
// "Transfer timeout!" and status 242, and nothing runs inside a handler.
#include "transfer.h"

#include "fileprocs.h"
#include "libzv.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int transfer_io_seconds = TRANSFER_IO_SECONDS;
int transfer_connect_seconds = TRANSFER_CONNECT_SECONDS;

enum { COPY_PIECE = 64 * 1024 };

void transfer_timeout_die()
{
    xfunc_error_retval = TRANSFER_EXIT_NOT_FOUND;
    zv_error_msg_and_die("Transfer timeout!\n");
}

void transfer_wait(int fd, short events, int seconds)
{
    struct pollfd pfd = {fd, events, 0};
    int n = safe_poll(&pfd, 1, seconds * 1000);
    if (n == 0)
        transfer_timeout_die();
}

ssize_t transfer_read(int fd, void *buf, size_t len)
{
    for (;;) {
        // A socket is read at once and waited for only when it has nothing;
        // other descriptors (standard input, files) are waited for first, as
        // their reads may block.
        ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) {
            transfer_wait(fd, POLLIN, transfer_io_seconds);
            n = read(fd, buf, len);
        }
        if (n >= 0)
            return n;
        if (errno == EAGAIN)
            transfer_wait(fd, POLLIN, transfer_io_seconds);
        else if (errno != EINTR)
            return -1;
    }
}

ssize_t transfer_write_all(int fd, const void *buf, size_t len)
{
    const char *p = (const char *)buf;
    size_t left = len;
    while (left) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return -1;
        transfer_wait(fd, POLLOUT, transfer_io_seconds);
    }
    return len;
}

void vesk_zip_write(transfer_output *out, const void *data, size_t len)
{
    if (!out->gz) {
        xwrite(out->fd, data, len);
        return;
    }
    if (len && gzwrite(out->gz, data, len) != (int)len)
        zv_error_msg_and_die("zip write");
}

// The copy loop: to_fd >= 0 writes there, out writes to the local file,
// neither discards.
static int64_t copy_watched(int from, int to_fd, transfer_output *out, int64_t size)
{
    if (from < 0)
        return -1;
    char *buf = (char *)xmalloc(COPY_PIECE);
    int64_t total = 0;
    int64_t result = -1;
    for (;;) {
        size_t want = COPY_PIECE;
        if (size > 0) {
            if (total >= size) {
                result = total;
                break;
            }
            if (size - total < (int64_t)want)
                want = size - total;
        }
        ssize_t n = transfer_read(from, buf, want);
        if (n < 0) {
            zv_perror_msg("%s", zv_msg_read_error);
            break;
        }
        if (n == 0) {
            result = total;
            break;
        }
        if (out) {
            vesk_zip_write(out, buf, n);
        } else if (to_fd >= 0 && transfer_write_all(to_fd, buf, n) != n) {
            zv_perror_msg("%s", zv_msg_write_error);
            break;
        }
        total += n;
    }
    free(buf);
    return result;
}

int64_t vesk_copy_fd_with_timeout(int from, int to, int64_t size)
{
    return copy_watched(from, to, nullptr, size);
}

int64_t vesk_copy_to_zipfile(int from, transfer_output *out, int64_t size)
{
    if (!out)
        return -1;
    return copy_watched(from, -1, out, size);
}

int xbind_connect(const sized_sockaddr *addr, const char *bind_address)
{
    int fd;
    if (bind_address)
        fd = create_and_bind_stream_or_die(bind_address, 0);
    else
        fd = xsocket(addr->u.sa.sa_family, SOCK_STREAM, 0);
    close_on_exec_on(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, &addr->u.sa, addr->len) < 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            zv_connect_failure_die(&addr->u.sa);
        transfer_wait(fd, POLLOUT, transfer_connect_seconds);
        int err = 0;
        socklen_t err_len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
        if (err) {
            errno = err;
            zv_connect_failure_die(&addr->u.sa);
        }
    }
    return fd;
}

bool text_breaks_line(const char *text)
{
    return text && strpbrk(text, "\r\n") != nullptr;
}

char *take_secret_argument(char *arg)
{
    char *copy = xstrdup(arg);
    memset(arg, 'x', strlen(arg));
    return copy;
}
