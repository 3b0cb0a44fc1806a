// Network address helpers: parsing host texts, connecting and binding with the
// fixed failure texts, raw ICMP sockets, and route-table address printing.
#include "netaddr.h"

#include "libzv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Turns host texts into socket addresses and back, opens connected, bound and raw sockets, and
// prints addresses for route tables. A host text is cut by split_host_port, resolved by
// getaddrinfo in host2sockaddr and given its port by set_nport; the connect and bind helpers work
// on the resulting sized_sockaddr. Failures on that path end the process, while the INET resolvers
// and the text converters report them by return value. INET_rresolve also keeps a process-wide
// list of names, which grows with each new address and host flag pair.
static const char msg_bad_address[] = "bad address '%s'";
static const char msg_cannot_connect[] = "cannot connect to remote host";

// Splits "host[:port]", "[v6]:port" or a bare IPv6 text into a host copy and
// an optional port text. Returns null for a malformed text.
static char *split_host_port(const char *text, const char **port_text)
{
    *port_text = nullptr;
    // "[::1]:21" gives host "::1" and port "21". The bracket must be followed by a colon, so
    // "[::1]" and "[::1" are both malformed.
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (!close || close[1] != ':')
            return nullptr;
        *port_text = close + 2;
        // The length leaves out both brackets: in "[::1]:21" the closing one is at index 4, so 4 -
        // 1 = 3 characters are copied.
        return strndup(text + 1, close - text - 1);
    }
    const char *colon = strchr(text, ':');
    // Exactly one colon separates a port. With two or more, as in "::1", the whole text is taken
    // as an IPv6 address and no port is reported.
    if (colon && !strchr(colon + 1, ':')) {
        *port_text = colon + 1;
        return strndup(text, colon - text);
    }
    return strdup(text);
}

// Does not return on failure, so callers use the result unchecked. The port is in host byte order,
// and ai_flags decides whether names may be looked up.
static sized_sockaddr *host2sockaddr(const char *text, int port, int ai_flags)
{
    const char *port_text;
    char *host = split_host_port(text, &port_text);
    if (!host)
        zv_error_msg_and_die(msg_bad_address, text);
    // The port text points into the caller's text, not into the host copy, and replaces the port
    // argument; xatou16 dies on a value such as 70000.
    if (port_text)
        port = xatou16(port_text);

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type. Only
    // the address is kept, so it does not tie the result to stream sockets.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ai_flags;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    free(host);
    // The length check keeps the memcpy below inside the union. The message quotes the full text,
    // port included, because the host copy is already freed.
    if (rc || !result || result->ai_addrlen > sizeof(((sized_sockaddr *)0)->u))
        zv_error_msg_and_die(msg_bad_address, text);

    sized_sockaddr *addr = (sized_sockaddr *)xzalloc(sizeof(*addr));
    addr->len = result->ai_addrlen;
    memcpy(&addr->u.sa, result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);
    set_nport(addr, htons(port));
    return addr;
}

sized_sockaddr *xhost2sockaddr(const char *host, int port)
{
    return host2sockaddr(host, port, 0);
}

sized_sockaddr *xdotted2sockaddr(const char *host, int port)
{
    // AI_NUMERICHOST makes getaddrinfo refuse a name instead of asking a name service.
    return host2sockaddr(host, port, AI_NUMERICHOST);
}

void set_nport(sized_sockaddr *addr, unsigned port)
{
    // The port is stored unchanged, so it must already be in network order; an address of another
    // family is left as it is.
    if (addr->u.sa.sa_family == AF_INET)
        addr->u.sin.sin_port = port;
    else if (addr->u.sa.sa_family == AF_INET6)
        addr->u.sin6.sin6_port = port;
}

unsigned zv_lookup_port(const char *text, const char *protocol, unsigned default_port)
{
    // errno is cleared below to detect overflow and the services lookup may change it, so the
    // caller's value is put back at the end.
    int saved_errno = errno;
    unsigned port = htons(default_port);
    if (text) {
        char *end;
        errno = 0;
        unsigned long n = strtoul(text, &end, 10);
        // strtoul alone would accept leading blanks, a sign or an empty text; requiring a first
        // digit rules these out. "70000" fails the range check and is then tried as a service
        // name.
        if (text[0] >= '0' && text[0] <= '9' && !*end && !errno && n <= 65535) {
            port = htons(n);
        } else {
            struct servent *entry = getservbyname(text, protocol);
            if (entry)
                port = entry->s_port;
        }
    }
    errno = saved_errno;
    return port;
}

void zv_connect_failure_die(const struct sockaddr *addr)
{
    // errno must still hold the connect error on entry, since the message ends with its text. Only
    // IPv4 adds the address.
    if (addr->sa_family == AF_INET)
        zv_perror_msg_and_die("%s (%s)", msg_cannot_connect,
                              inet_ntoa(((const struct sockaddr_in *)addr)->sin_addr));
    zv_perror_msg_and_die("%s", msg_cannot_connect);
}

void xconnect(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (connect(fd, addr, len) < 0)
        zv_connect_failure_die(addr);
}

int xconnect_stream(const sized_sockaddr *addr)
{
    int fd = xsocket(addr->u.sa.sa_family, SOCK_STREAM, 0);
    xconnect(fd, &addr->u.sa, addr->len);
    return fd;
}

int create_and_bind_stream_or_die(const char *bind_address, int port)
{
    sized_sockaddr *addr;
    int fd;
    // A null and an empty address both mean the wildcard.
    if (bind_address && bind_address[0]) {
        addr = xdotted2sockaddr(bind_address, port);
        fd = xsocket(addr->u.sa.sa_family, SOCK_STREAM, 0);
    } else {
        addr = (sized_sockaddr *)xzalloc(sizeof(*addr));
        // Plain socket is used because a failure here is not fatal: it means no IPv6, and IPv4 is
        // tried with the dying xsocket.
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd >= 0) {
            // The memory is zeroed, and all zeros is the wildcard address in both families, so
            // only family, length and port need setting.
            addr->len = sizeof(addr->u.sin6);
            addr->u.sin6.sin6_family = AF_INET6;
        } else {
            fd = xsocket(AF_INET, SOCK_STREAM, 0);
            addr->len = sizeof(addr->u.sin);
            addr->u.sin.sin_family = AF_INET;
        }
        set_nport(addr, htons(port));
    }
    int on = 1;
    // This has to come before bind to have an effect; it lets a restarted server take its port
    // while old connections are in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    xbind(fd, &addr->u.sa, addr->len);
    // The kernel has copied the address by now. The socket is bound but not listening; the caller
    // does that.
    free(addr);
    return fd;
}

static socklen_t sockaddr_length(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return sizeof(struct sockaddr_in);
    if (sa->sa_family == AF_INET6)
        return sizeof(struct sockaddr_in6);
    return sizeof(struct sockaddr);
}

static char *sockaddr2text(const struct sockaddr *sa, int flags, bool with_port)
{
    char host[NI_MAXHOST];
    char serv[16];
    // NI_NUMERICSERV is added for each caller, so the port prints as digits. An unsupported family
    // makes getnameinfo fail and the result null.
    if (getnameinfo(sa, sockaddr_length(sa), host, sizeof(host), serv, sizeof(serv),
                    flags | NI_NUMERICSERV))
        return nullptr;
    if (!with_port)
        return xstrdup(host);
    // Brackets keep the port apart from the address's own colons: 2001:db8::1 with port 443 gives
    // "[2001:db8::1]:443".
    if (sa->sa_family == AF_INET6 && strchr(host, ':'))
        return xasprintf("[%s]:%s", host, serv);
    return xasprintf("%s:%s", host, serv);
}

char *xmalloc_sockaddr2dotted(const struct sockaddr *sa)
{
    return sockaddr2text(sa, NI_NUMERICHOST, true);
}

char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa)
{
    return sockaddr2text(sa, NI_NUMERICHOST, false);
}

char *xmalloc_sockaddr2host_noport(const struct sockaddr *sa)
{
    // The name service may fail outright (unreachable: EAI_AGAIN) rather than
    // answer "no name"; the address is still shown, as numbers.
    char *name = sockaddr2text(sa, 0, false);
    return name ? name : sockaddr2text(sa, NI_NUMERICHOST, false);
}

void setsockopt_broadcast(int fd)
{
    int on = 1;
    // Without this option Linux refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

static int create_raw_socket(int family, const char *protocol_name, int fallback)
{
    struct protoent *entry = getprotobyname(protocol_name);
    // The protocol database decides the number; the fallback serves systems without an entry for
    // the name.
    int fd = socket(family, SOCK_RAW, entry ? entry->p_proto : fallback);
    if (fd < 0) {
        if (errno == EPERM)
            zv_error_msg_and_die("%s", zv_msg_perm_denied_are_you_root);
        zv_perror_msg_and_die("%s", zv_msg_can_not_create_raw_socket);
    }
    // Creating a raw socket needs the privilege but using it does not, so rights are dropped only
    // after the socket exists.
    xsetuid(getuid());
    return fd;
}

int create_icmp_socket()
{
    return create_raw_socket(AF_INET, "icmp", IPPROTO_ICMP);
}

int create_icmp6_socket()
{
    return create_raw_socket(AF_INET6, "ipv6-icmp", IPPROTO_ICMPV6);
}

int INET_resolve(const char *name, struct sockaddr_in *sin, int)
{
    // The zeroed address already is the answer for the default route, which returns 1 without
    // filling in more.
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    if (strcmp(name, zv_str_default) == 0)
        return 1;
    if (inet_aton(name, &sin->sin_addr))
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Asking for IPv4 only is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    struct addrinfo *result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) || !result)
        return -1;
    sin->sin_addr = ((struct sockaddr_in *)result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return 0;
}

static int reverse_lookup_by_getnameinfo(const struct sockaddr_in *sin, char *name, size_t size)
{
    // NI_NAMEREQD turns "no name" into a failure instead of returning digits, which lets
    // INET_rresolve tell the two apart.
    return getnameinfo((const struct sockaddr *)sin, sizeof(*sin), name, size, nullptr, 0,
                       NI_NAMEREQD);
}

int (*zv_inet_reverse_lookup)(const struct sockaddr_in *sin, char *name, size_t size) =
    reverse_lookup_by_getnameinfo;

namespace {
// The host flag is part of the key because one address can be a network in one route and a host in
// another. The entry owns its name; callers receive copies.
struct rresolve_cache_entry {
    rresolve_cache_entry *next;
    in_addr_t addr;
    bool host;
    char *name;
};
rresolve_cache_entry *rresolve_cache;
}

char *INET_rresolve(const struct sockaddr_in *sin, int numeric, uint32_t netmask)
{
    if (sin->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    in_addr_t addr = sin->sin_addr.s_addr;
    if (addr == INADDR_ANY && !(numeric & INET_RR_NUMERIC_MASK))
        return xstrdup((numeric & INET_RR_DEFAULT) ? zv_str_default : "*");
    if (numeric & INET_RR_NUMERIC_MASK)
        return xstrdup(inet_ntoa(sin->sin_addr));

    bool host = (addr & ~netmask) != 0 || (numeric & INET_RR_HOST);
    for (rresolve_cache_entry *e = rresolve_cache; e; e = e->next)
        if (e->addr == addr && e->host == host)
            return xstrdup(e->name);

    char name[NI_MAXHOST];
    // Networks are not looked up. The dotted text is cached for them and for hosts without a name
    // too, so a failed lookup is not repeated.
    if (!host || zv_inet_reverse_lookup(sin, name, sizeof(name)) != 0)
        snprintf(name, sizeof(name), "%s", inet_ntoa(sin->sin_addr));
    rresolve_cache_entry *e = (rresolve_cache_entry *)xmalloc(sizeof(*e));
    e->addr = addr;
    e->host = host;
    e->name = xstrdup(name);
    e->next = rresolve_cache;
    rresolve_cache = e;
    return xstrdup(name);
}

int INET6_resolve(const char *name, struct sockaddr_in6 *sin6)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc || !result) {
        zv_error_msg("getaddrinfo: %s: %d", name, rc);
        return -1;
    }
    // On failure sin6 is left untouched; here the AF_INET6 hint guarantees a full sockaddr_in6 to
    // copy.
    memcpy(sin6, result->ai_addr, sizeof(*sin6));
    freeaddrinfo(result);
    return 0;
}

char *INET6_rresolve(const struct sockaddr_in6 *sin6, int numeric)
{
    if (sin6->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    // This mask is wider than INET_RR_NUMERIC_MASK: 0x4000 also gives digits here. The test comes
    // before the one for the unspecified address, so that prints as "::" in numeric form.
    if (numeric & 0x7FFF) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
        return xstrdup(text);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr))
        return xstrdup((numeric & 0x8000) ? zv_str_default : "*");
    char name[NI_MAXHOST];
    // With no flags an address without a name comes back as digits, so null means that the
    // conversion itself failed.
    if (getnameinfo((const struct sockaddr *)sin6, sizeof(*sin6), name, sizeof(name), nullptr, 0,
                    0)) {
        zv_error_msg("getnameinfo failed");
        return nullptr;
    }
    return xstrdup(name);
}
