// Network address helpers shared by the network applets: host texts to socket
// addresses and back, connect and bind with fixed failure texts, raw ICMP
// sockets, and route-table style address printing with a small name cache.
//
// Ports: xhost2sockaddr, xdotted2sockaddr and create_and_bind_stream_or_die
// take a port in host byte order; zv_lookup_port returns and set_nport takes a
// port in network byte order (ready for sin_port).
// Every helper that returns a pointer returns memory the caller frees.
// The x-helpers die through the message family with xfunc_error_retval.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// A socket address together with its length (IPv4 or IPv6 form).
struct sized_sockaddr {
    uint32_t len;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } u;
};

// "host", "host:port", "1.2.3.4:port", "[v6]:port" or a bare IPv6 address
// (more than one ':'). A port in the text overrides the given one. Names go
// through the C library (any family); the first result is used. Dies with
// "bad address '%s'" on a malformed text or a failed lookup.
sized_sockaddr *xhost2sockaddr(const char *host, int port);
// The same for numeric addresses only (no name lookup).
sized_sockaddr *xdotted2sockaddr(const char *host, int port);
void set_nport(sized_sockaddr *addr, unsigned port);
// A decimal port up to 65535, else the services database entry for text and
// protocol, else default_port (host order in, network order out). errno is kept.
unsigned zv_lookup_port(const char *text, const char *protocol, unsigned default_port);

// Connects or dies with "cannot connect to remote host (%s)" (IPv4, with the
// dotted address) or "cannot connect to remote host", plus the system error.
void xconnect(int fd, const struct sockaddr *addr, socklen_t len);
// The same failure text for addr, with the system error in errno.
void zv_connect_failure_die(const struct sockaddr *addr) __attribute__((noreturn));
int xconnect_stream(const sized_sockaddr *addr);
// A stream socket bound (SO_REUSEADDR) to a numeric bind_address and port;
// with no or an empty address the IPv6 wildcard, or IPv4 when IPv6 is missing.
int create_and_bind_stream_or_die(const char *bind_address, int port);

// "host:port" ("[host]:port" for IPv6), the numeric host alone, or the host
// name (numeric when there is none). Null when the address cannot be shown.
char *xmalloc_sockaddr2dotted(const struct sockaddr *sa);
char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa);
char *xmalloc_sockaddr2host_noport(const struct sockaddr *sa);

void setsockopt_broadcast(int fd);
// Raw ICMP / ICMPv6 sockets; die with "permission denied. (are you root?)"
// on EPERM, else "can't create raw socket" with the system error. Set-user-ID
// rights are dropped after success.
int create_icmp_socket();
int create_icmp6_socket();

// Fills an IPv4 address (port 0): "default" gives the wildcard and 1; a
// dotted quad or the first address of a host-database name gives 0; -1 when
// not found. The third argument is accepted for callers that pass it; only
// the host database is consulted.
int INET_resolve(const char *name, struct sockaddr_in *sin, int hostfirst = 0);
// Route-table style text of an IPv4 address (see the flags below). Reverse
// lookups are cached for the life of the process, keyed by (address, host flag).
enum {
    INET_RR_NUMERIC_MASK = 0x0FFF, // any of these bits: always the dotted quad
    INET_RR_HOST = 0x4000,         // treat the address as a host (reverse lookup)
    INET_RR_DEFAULT = 0x8000,      // 0.0.0.0 prints "default" instead of "*"
};
char *INET_rresolve(const struct sockaddr_in *sin, int numeric, uint32_t netmask);
// First IPv6 address of a name; prints "getaddrinfo: %s: %d" and returns -1 on failure.
int INET6_resolve(const char *name, struct sockaddr_in6 *sin6);
// Numeric text with (numeric & 0x7FFF); "default"/"*" for ::; else a reverse lookup.
char *INET6_rresolve(const struct sockaddr_in6 *sin6, int numeric);

// The reverse lookup INET_rresolve uses: writes the host name of sin into
// name and returns 0, or non-zero when there is none. Tests may replace it.
extern int (*zv_inet_reverse_lookup)(const struct sockaddr_in *sin, char *name, size_t size);
