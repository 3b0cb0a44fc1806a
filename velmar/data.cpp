// Data connections: the parsers of PORT and EPRT, the passive port list,
// and opening the connection for a transfer.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velmar.h"

// Reads the addresses and ports that a client or a setting names, and opens the one socket a
// transfer runs over. open_data_connection takes the passive or the active path by dstate.passive;
// both give back a non-blocking socket, or -1 after sending their own 425 reply. The socket is
// left in dstate.sock, and whoever runs the transfer closes it. Waits go through velmar_poll, so
// signals and the control time-out are still served while a peer is slow.
data_state dstate = {{}, {}, 1, -1, 0, 0, -1};

// A decimal number of at most 5 digits; advances *p.
static int read_number(const char **p, unsigned *out)
{
    const char *s = *p;
    while (*s == ' ')
        s++;
    unsigned v = 0;
    int digits = 0;
    // Takes six digits at most, so v stays within 999999 and cannot overflow; a seventh digit
    // fails below. Callers apply their own upper limit. On failure *p and *out keep their values.
    while (isdigit((unsigned char)*s) && digits < 6) {
        v = v * 10 + (unsigned)(*s++ - '0');
        digits++;
    }
    if (digits == 0 || isdigit((unsigned char)*s))
        return 0;
    *p = s;
    *out = v;
    return 1;
}

// "1,2,3,4,4,1" gives the address bytes 1, 2, 3, 4 and port 4 * 256 + 1 = 1025. Blanks may stand
// before a number but not before a comma. Port 0 fails only after addr and *port have been
// written, so callers must go by the result.
int velmar_parse_port(const char *arg, uint8_t addr[4], unsigned *port)
{
    unsigned v[6];
    const char *p = arg;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (*p != ',')
                return -1;
            p++;
        }
        if (!read_number(&p, &v[i]) || v[i] > 255)
            return -1;
    }
    for (int i = 0; i < 4; i++)
        addr[i] = (uint8_t)v[i];
    *port = v[4] * 256 + v[5];
    return *port == 0 ? -1 : 0;
}

int velmar_parse_eprt(const char *arg, int *proto, char *addr, size_t addrsize, int *port)
{
    // Rules out an empty argument, so the delimiter d is never the terminating zero and the scans
    // below stop inside the string.
    if (strlen(arg) < 5)
        return -1;
    char d = arg[0];
    const char *p = arg + 1;
    unsigned v;
    if (!read_number(&p, &v) || *p != d)
        return -1;
    *proto = (int)v;
    p++;
    size_t n = 0;
    while (p[n] && p[n] != d && n < 50)
        n++;
    // The address may have 50 characters, and one byte of addr is kept for the zero. Only the
    // length is tested here: "|1|abc|1025|" gives protocol 1, "abc" and port 1025.
    if (n == 0 || p[n] != d || n >= addrsize)
        return -1;
    memcpy(addr, p, n);
    addr[n] = 0;
    p += n + 1;
    if (!read_number(&p, &v) || v == 0 || v > 65535)
        return -1;
    *port = (int)v;
    return 0;
}

// Gives the number at place n, counted from 0, in a list of numbers and ranges, or -1 if the list
// is too short or a malformed item comes first. In "5000-5002,6000" place 3 lies past the range,
// so n drops by 3 to 0 and the result is 6000. n must not be negative.
int int_from_list(const char *list, int n)
{
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 0 || len > 31)
            return -1;
        char item[32];
        memcpy(item, p, len);
        item[len] = 0;
        long low, high;
        char *dash = strchr(item, '-');
        char *e;
        if (dash) {
            *dash = 0;
            low = strtol(item, &e, 10);
            if (!item[0] || *e || low <= 0)
                return -1;
            high = strtol(dash + 1, &e, 10);
            if (!dash[1] || *e || high <= 0 || high < low)
                return -1;
        } else {
            low = high = strtol(item, &e, 10);
            if (*e || low <= 0)
                return -1;
        }
        if (n <= high - low)
            return (int)(low + n);
        n -= (int)(high - low + 1);
        if (!end)
            break;
        p = end + 1;
    }
    return -1;
}

static void data_socket_options(int s)
{
    int one = 1, sndbuf = 65536;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

static int same_peer(const struct sockaddr_storage *ss)
{
    if (ss->ss_family == AF_INET && socktype == AF_INET)
        return ((const sockaddr_in *)ss)->sin_addr.s_addr == remotename.sin_addr.s_addr;
    if (ss->ss_family == AF_INET6 && socktype == AF_INET6) {
        const in6_addr *a = &((const sockaddr_in6 *)ss)->sin6_addr;
        return memcmp(a, &remotename6.sin6_addr, sizeof *a) == 0;
    }
    // An IPv4 client that connects to an IPv6 socket shows up as a mapped address, whose last 4 of
    // 16 bytes are the IPv4 address. Ports are not compared, since the data connection has its
    // own.
    if (ss->ss_family == AF_INET6 && socktype == AF_INET) {
        const in6_addr *a = &((const sockaddr_in6 *)ss)->sin6_addr;
        return IN6_IS_ADDR_V4MAPPED(a) && memcmp(&a->s6_addr[12], &remotename.sin_addr, 4) == 0;
    }
    return 0;
}

static int open_passive(void)
{
    int s = -1;
    if (dstate.pasvsock >= 0) {
        struct pollfd pfd = {dstate.pasvsock, POLLIN, 0};
        if (velmar_poll(&pfd, 1, -1) > 0)
            s = accept4(dstate.pasvsock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listener serves one transfer: it is closed whether or not a client came, and the
        // next passive transfer needs a new one.
        close(dstate.pasvsock);
        dstate.pasvsock = -1;
    } else {
        errno = EBADF;
    }
    if (s < 0) {
        control_printf("425-Unable to accept data connection.\r\n425 %s.", strerror(errno));
        return -1;
    }
    // A data connection from anyone but the client could steal the file.
    struct sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (!config_begins("ALLOW_FXP", "yes") &&
        (getpeername(s, (struct sockaddr *)&peer, &plen) < 0 || !same_peer(&peer))) {
        close(s);
        control_printf("425-Unable to accept data connection.\r\n425 Permission denied.");
        return -1;
    }
    data_socket_options(s);
    return s;
}

static int open_active(void)
{
    int v6 = dstate.family == 2;
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        control_printf("425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
        return -1;
    }
    data_socket_options(s);
    int port = config_is("DATAPORT20", "yes") ? 20 : 0;
    struct sockaddr_storage local = {};
    socklen_t llen;
    if (v6) {
        sockaddr_in6 *l6 = (sockaddr_in6 *)&local;
        l6->sin6_family = AF_INET6;
        // name6 is filled only when the control connection is IPv6; otherwise the zeroed address
        // stays and the system picks the source address.
        if (socktype == AF_INET6)
            l6->sin6_addr = name6.sin6_addr;
        l6->sin6_port = htons((uint16_t)port);
        llen = sizeof *l6;
    } else {
        sockaddr_in *l4 = (sockaddr_in *)&local;
        l4->sin_family = AF_INET;
        if (socktype == AF_INET)
            l4->sin_addr = name.sin_addr;
        l4->sin_port = htons((uint16_t)port);
        llen = sizeof *l4;
    }
    if (bind(s, (struct sockaddr *)&local, llen) < 0) {
        control_printf("425-Unable to bind data socket.\r\n425 %s.", strerror(errno));
        close(s);
        return -1;
    }
    const struct sockaddr *to = v6 ? (const struct sockaddr *)&dstate.sa6
                                   : (const struct sockaddr *)&dstate.sa;
    socklen_t tolen = v6 ? sizeof dstate.sa6 : sizeof dstate.sa;
    int r = connect(s, to, tolen);
    // A non-blocking connect reports its outcome later: the socket turns writable and SO_ERROR
    // holds 0 or the error, which goes into errno for the reply below.
    if (r < 0 && errno == EINPROGRESS) {
        struct pollfd pfd = {s, POLLOUT, 0};
        velmar_poll(&pfd, 1, -1);
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen);
        errno = err;
        r = err ? -1 : 0;
    }
    if (r < 0) {
        control_printf("425-Unable to establish data connection.\r\n425 %s.", strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

int open_data_connection(void)
{
    int s = dstate.passive ? open_passive() : open_active();
    if (s < 0)
        return 1;
    dstate.sock = s;
    control_printf("150 %s data connection established.", transfer_ascii ? "ASCII" : "BINARY");
    return 0;
}

int velmar_send_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, buf, len);
        if (n > 0) {
            buf += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return -1;
        // A client that stops reading is given the data time-out.
        struct pollfd pfd = {fd, POLLOUT, 0};
        // The deadline is set anew for each wait, so the limit applies to a stall, not to the
        // whole transfer. Other poll results lead back to send.
        if (velmar_poll(&pfd, 1, monotonic_us() + (int64_t)data_timeout * 1000000) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return 0;
}
