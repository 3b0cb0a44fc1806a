// Host-name resolver and the helpers the transfer clients share: a small DNS
// stub that asks only the DNS relay on the loopback address, watched network
// steps (a step that makes no progress for its time ends the applet with
// "Transfer timeout!" and status 242), watched copies, plain or gzip output,
// and connecting from an optional local address.
#pragma once

#include "netaddr.h"

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

// ---- exit statuses of the transfer clients ----------------------------------------
enum {
    TRANSFER_EXIT_CONNECT = 241,  // the connection cannot be made
    TRANSFER_EXIT_NOT_FOUND = 242, // not found, too large, time-out, local-file problem
    TRANSFER_EXIT_OTHER = 243,
    TRANSFER_EXIT_AUTH = 244,
};

// ---- resolver -------------------------------------------------------------------
// family AF_INET or AF_INET6; bind_address a numeric local address to send
// the queries from, or null. The entry lives in static storage, overwritten by
// the next call; null when the name cannot be resolved.
struct hostent *VESK_GPL_Gethostbyname(const char *name, int family, const char *bind_address);
// Numeric text of name (literals unchanged; IPv6 preferred) into out (cleared
// to size first); *is_ipv6 says which family. 1 on success, 0 on failure.
int VESK_TransHostname2IP(const char *name, char *out, size_t size, int *is_ipv6);

// Settings and seams of the resolver: the DNS port on the loopback address,
// the file that says whether IPv6 is on, and the per-attempt wait.
extern unsigned zv_dns_port;
extern const char *zv_ipv6_enable_file;
extern int zv_dns_wait_ms;

enum { DNS_TYPE_A = 1, DNS_TYPE_CNAME = 5, DNS_TYPE_AAAA = 28, DNS_MSG_SIZE = 512 };
// Builds a query message; its length, or -1 when the name does not fit.
int dns_build_query(uint8_t *msg, size_t size, const char *name, int qtype, uint16_t id);
// Decodes a reply to the query (id, qtype) into the resolver's static entry.
// Every read is bounded by len; compressed names are followed a bounded
// number of hops. 0 on success, -1 when the reply is not an acceptable answer.
int dns_decode_reply(const uint8_t *msg, size_t len, uint16_t id, int qtype, struct hostent **entry);

// ---- watched steps -----------------------------------------------------------------
enum { TRANSFER_IO_SECONDS = 30, TRANSFER_CONNECT_SECONDS = 20 };
// Seconds a network read or write, and a connect or FTP exchange, may wait
// without progress. Tests shorten them.
extern int transfer_io_seconds;
extern int transfer_connect_seconds;
// Prints "Transfer timeout!" and exits with 242.
void transfer_timeout_die() __attribute__((noreturn));
// Waits until fd is ready for events (POLLIN/POLLOUT) or dies with the time-out.
void transfer_wait(int fd, short events, int seconds);
// A watched read: up to len bytes, 0 at end of input, -1 on error (errno set).
ssize_t transfer_read(int fd, void *buf, size_t len);
// A watched write of all len bytes; -1 on error (errno set).
ssize_t transfer_write_all(int fd, const void *buf, size_t len);

// ---- output ------------------------------------------------------------------------
// The local file of a download: a descriptor, or a gzip stream when gz is set.
struct transfer_output {
    int fd;
    gzFile gz;
};
// Writes all bytes or ends the applet ("short write" / "zip write").
void vesk_zip_write(transfer_output *out, const void *data, size_t len);
// Copies from `from` to `to` (to < 0 discards), until end of input when size
// is 0, else at most size bytes. Bytes copied, or -1 after printing "read
// error" / "write error" with the system error.
int64_t vesk_copy_fd_with_timeout(int from, int to, int64_t size);
// The same into a local output file.
int64_t vesk_copy_to_zipfile(int from, transfer_output *out, int64_t size);

// A connected stream socket, from bind_address (numeric, or null) to addr,
// watched for the connect time; failures die with the current exit status.
// The socket is non-blocking; use the watched helpers above on it.
int xbind_connect(const sized_sockaddr *addr, const char *bind_address);

// ---- option safety -------------------------------------------------------------
// True when text holds a CR or LF (it would split a protocol line).
bool text_breaks_line(const char *text);
// Overwrites the argument vector's copy of a secret so that it does not show
// in the process list; returns a private copy.
char *take_secret_argument(char *arg);
