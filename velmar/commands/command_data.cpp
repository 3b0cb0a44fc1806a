// PORT, EPRT, PASV and EPSV: how the next data connection is made.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velmar.h"

// Records in dstate how the next data connection is to be made. PORT and EPRT store the client's
// address and port and drop a waiting passive socket; PASV and EPSV open a listening socket at
// once, keep it in dstate.pasvsock and report its port. Once EPSV ALL has been given, the other
// three commands are refused.
static int refused_after_epsv_all(void)
{
    if (!dstate.epsv_all)
        return 0;
    control_printf("500 EPSV ALL has been called.");
    return 1;
}

static void leave_passive(void)
{
    if (dstate.pasvsock >= 0)
        close(dstate.pasvsock);
    // The value -1 marks that no socket is held, so a second call does not close the same
    // descriptor again.
    dstate.pasvsock = -1;
    dstate.passive = 0;
}

static int fxp_allowed(void)
{
    return config_begins("ALLOW_FXP", "yes");
}

void command_port(char *arg)
{
    if (refused_after_epsv_all())
        return;
    uint8_t a[4];
    unsigned port;
    if (velmar_parse_port(arg, a, &port) < 0) {
        control_printf("500 Syntax error.");
        return;
    }
    struct in_addr addr;
    memcpy(&addr, a, 4);
    // The address must equal the one in remotename, which keeps a client from directing data to a
    // third host unless ALLOW_FXP begins with "yes". Both sides are in network byte order and
    // compare directly. On an IPv6 control connection PORT therefore needs ALLOW_FXP.
    if (!(socktype == AF_INET && addr.s_addr == remotename.sin_addr.s_addr) && !fxp_allowed()) {
        control_printf("500 The given address is not yours.");
        return;
    }
    memset(&dstate.sa, 0, sizeof dstate.sa);
    dstate.sa.sin_family = AF_INET;
    dstate.sa.sin_addr = addr;
    dstate.sa.sin_port = htons((uint16_t)port);
    // The family uses EPRT's protocol numbers: 1 goes with dstate.sa, 2 with dstate.sa6.
    dstate.family = 1;
    leave_passive();
    control_printf("200 PORT %lu.%lu.%lu.%lu:%lu OK", (unsigned long)a[0], (unsigned long)a[1],
                   (unsigned long)a[2], (unsigned long)a[3], (unsigned long)port);
}

void command_eprt(char *arg)
{
    if (refused_after_epsv_all())
        return;
    int proto, port;
    char text[51];
    if (velmar_parse_eprt(arg, &proto, text, sizeof text, &port) < 0) {
        control_printf("500 Syntax error.");
        return;
    }
    if (proto != 1 && proto != 2) {
        control_printf("522 Protocol unsupported, use (1)");
        return;
    }
    if (proto == 1) {
        struct in_addr addr;
        if (inet_pton(AF_INET, text, &addr) != 1) {
            control_printf("500 Syntax error.");
            return;
        }
        if (!(socktype == AF_INET && addr.s_addr == remotename.sin_addr.s_addr) && !fxp_allowed()) {
            control_printf("500 The given address is not yours.");
            return;
        }
        memset(&dstate.sa, 0, sizeof dstate.sa);
        dstate.sa.sin_family = AF_INET;
        dstate.sa.sin_addr = addr;
        dstate.sa.sin_port = htons((uint16_t)port);
    } else {
        struct in6_addr addr;
        if (inet_pton(AF_INET6, text, &addr) != 1) {
            control_printf("500 Syntax error.");
            return;
        }
        // Compares the parsed 16 bytes, not the text, so "::1" and "0:0:0:0:0:0:0:1" count as the
        // same address.
        if (!(socktype == AF_INET6 && memcmp(&addr, &remotename6.sin6_addr, sizeof addr) == 0) &&
            !fxp_allowed()) {
            control_printf("500 The given address is not yours.");
            return;
        }
        memset(&dstate.sa6, 0, sizeof dstate.sa6);
        dstate.sa6.sin6_family = AF_INET6;
        dstate.sa6.sin6_addr = addr;
        dstate.sa6.sin6_port = htons((uint16_t)port);
    }
    dstate.family = proto;
    leave_passive();
    control_printf("200 EPRT %s:%i OK", text, port);
}

static int bound_port(int s)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // A failed lookup gives port 0. Otherwise the port is returned in host byte order, ready for
    // printing.
    if (getsockname(s, (struct sockaddr *)&ss, &len) < 0)
        return 0;
    return ntohs(ss.ss_family == AF_INET6 ? ((sockaddr_in6 *)&ss)->sin6_port
                                          : ((sockaddr_in *)&ss)->sin_port);
}

void command_pasv(char *)
{
    if (refused_after_epsv_all())
        return;
    // The old listener goes first, so that its port can be bound again when PASSIVE_PORTS lists
    // only a few. If a later step fails, passive mode stays off.
    leave_passive();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        control_printf("425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        return;
    }
    int one = 1, sndbuf = 65536;
    // The zeroed address means any local interface. Without PASSIVE_PORTS the zero port lets the
    // kernel choose one, which bound_port reads back below.
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    const char *ports = config_getoption("PASSIVE_PORTS");
    if (ports[0]) {
        // Without SO_REUSEADDR first, ports in TIME_WAIT would be lost.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        for (int n = 0;; n++) {
            // Tries the entries in order until one binds: if entry 0 is taken, entry 1 is next. A
            // value outside 0 to 65535 ends the search with an error.
            int p = int_from_list(ports, n);
            if (p < 0 || p > 65535) {
                control_printf("425 Error: Unable to bind data socket.");
                close(s);
                return;
            }
            sa.sin_port = htons((uint16_t)p);
            if (bind(s, (struct sockaddr *)&sa, sizeof sa) == 0)
                break;
        }
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    } else if (bind(s, (struct sockaddr *)&sa, sizeof sa) < 0) {
        control_printf("425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        close(s);
        return;
    }
    if (listen(s, 1) < 0) {
        control_printf("425-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close(s);
        return;
    }
    int a[4] = {0, 0, 0, 0};
    const char *override = config_getoption("OVERRIDE_IP");
    char local[INET_ADDRSTRLEN] = "0.0.0.0";
    if (socktype == AF_INET)
        inet_ntop(AF_INET, &name.sin_addr, local, sizeof local);
    if (sscanf(override[0] ? override : local, "%i.%i.%i.%i", &a[0], &a[1], &a[2], &a[3]) < 4) {
        // what could be read is announced, the rest stays 0
    }
    int port = bound_port(s);
    dstate.pasvsock = s;
    dstate.passive = 1;
    // The port is sent as high and low byte: 50000 becomes 195,80, since 195 * 256 + 80 = 50000.
    control_printf("227 Entering Passive Mode (%i,%i,%i,%i,%i,%i)", a[0], a[1], a[2], a[3],
                   port >> 8, port & 255);
}

void command_epsv(char *arg)
{
    // Without a protocol number the family follows the control connection; an argument of 1 or 2
    // overrides it.
    int proto = socktype == AF_INET6 ? 2 : 1;
    // Only three letters are compared, in either case. ALL sets the flag and still goes on to open
    // a socket of the default family.
    if (strncasecmp(arg, "ALL", 3) == 0) {
        dstate.epsv_all = 1;
    } else if (arg[0]) {
        if (sscanf(arg, "%i", &proto) != 1) {
            control_printf("500 Syntax error.");
            return;
        }
        if (proto != 1 && proto != 2) {
            control_printf("522 Protocol unsupported, use (1)");
            return;
        }
    }
    if (dstate.pasvsock >= 0)
        close(dstate.pasvsock);
    dstate.pasvsock = -1;
    int s = socket(proto == 2 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (proto == 2) {
        ((sockaddr_in6 *)&ss)->sin6_family = AF_INET6;
        ((sockaddr_in6 *)&ss)->sin6_addr = in6addr_any;
        len = sizeof(sockaddr_in6);
    } else {
        ((sockaddr_in *)&ss)->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    }
    // The test of s comes first, so bind is not tried on a failed socket and errno still tells
    // which call went wrong.
    if (s < 0 || bind(s, (struct sockaddr *)&ss, len) < 0) {
        control_printf("425-Error: Unable to bind data socket.\r\n425 %s", strerror(errno));
        if (s >= 0)
            close(s);
        return;
    }
    if (listen(s, 1) < 0) {
        control_printf("425-Error: Unable to make socket listen.\r\n425 %s", strerror(errno));
        close(s);
        return;
    }
    dstate.pasvsock = s;
    dstate.passive = 1;
    // Only the port is sent; the client connects to the host it already uses for the control
    // connection.
    control_printf("229 Entering extended passive mode (|||%i|)", bound_port(s));
}
