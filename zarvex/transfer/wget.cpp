// wget: the gateway's HTTP/HTTPS client. GET into a local file (optionally a
// byte range, optionally gzip-compressed) or PUT a local file; Basic and
// Digest authentication, redirections, chunked bodies. The outcome is the
// exit status: 0, 241 connection, 242 not found / too large / time-out /
// local file, 243 other, 244 authentication.
//
// HTTPS verifies the server's certificate against the CA store, checks it
// names the host, and sends the host name (SNI); there is no unverified mode.
#include "applets.h"
#include "fileprocs.h"
#include "http.h"
#include "libzv.h"
#include "tls_library.h"
#include "transfer.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <signal.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#ifndef ZV_TLS_CA_FILE
#define ZV_TLS_CA_FILE "/etc/ssl/certs/ca-certificates.crt"
#endif

namespace {

enum {
    OPT_g = 1 << 0,
    OPT_s = 1 << 1,
    OPT_v = 1 << 2,
    OPT_u = 1 << 3,
    OPT_p = 1 << 4,
    OPT_r = 1 << 5,
    OPT_l = 1 << 6,
    OPT_P = 1 << 7,
    OPT_B = 1 << 8,
    OPT_A = 1 << 9,
    OPT_b = 1 << 10,
    OPT_e = 1 << 11,
    OPT_m = 1 << 12,
    OPT_c = 1 << 13,
    OPT_a = 1 << 14,
    OPT_z = 1 << 15,
    OPT_D = 1 << 16,
};

enum {
    LINE_SIZE = 512,
    CONN_BUF_SIZE = 64 * 1024,
    MAX_REQUESTS = 4,
    REQUEST_SIZE = 4096,
};

// One connection to the server, plain or TLS, with its read buffer.
struct http_conn {
    int fd;
    SSL *ssl;
    char *buf;
    size_t start, end;
};

struct wget_state {
    char *host;          // as given (no brackets); after a redirect the new host
    char *host_text;     // host for the Host header: "[v6]" for IPv6 literals
    unsigned port;       // host byte order
    char *path;
    const char *user;
    char *password;
    const char *local_file;
    const char *bind_address;
    const char *host_header; // -D
    const char *range_start; // -b text
    bool has_length;         // -e given
    int64_t start;
    int64_t end;         // -1 no range, 0 from start on, else last byte position
    int64_t max;         // -1 no limit
    bool gzip;
    int tls_mode;        // > 0: HTTPS; 3 selects TLS 1.2 only
    sized_sockaddr *addr;
    char auth[HTTP_AUTH_VALUE_SIZE];
    int auth_count;
    SSL_CTX *ctx;
    http_conn conn;
};
wget_state W;

[[noreturn]] void die_with(int status, const char *msg)
{
    xfunc_error_retval = status;
    zv_error_msg_and_die("%s", msg);
}

// ---- TLS ----------------------------------------------------------------------

// Waits for what the TLS engine asked for; false for a real failure.
bool tls_wait(int ssl_result)
{
    int err = tls_library().SSL_get_error(W.conn.ssl, ssl_result);
    if (err == SSL_ERROR_WANT_READ) {
        transfer_wait(W.conn.fd, POLLIN, transfer_io_seconds);
        return true;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        transfer_wait(W.conn.fd, POLLOUT, transfer_io_seconds);
        return true;
    }
    return false;
}

void tls_start()
{
    const tls_functions &tls = tls_library();
    if (!W.ctx) {
        W.ctx = tls.SSL_CTX_new(tls.TLS_client_method());
        if (!W.ctx)
            zv_error_msg_and_die("ssl ctx");
        tls.SSL_CTX_set_min_proto_version(W.ctx, TLS1_2_VERSION);
        if (W.tls_mode == 3)
            tls.SSL_CTX_set_max_proto_version(W.ctx, TLS1_2_VERSION);
        tls.SSL_CTX_set_verify(W.ctx, SSL_VERIFY_PEER, nullptr);
        if (tls.SSL_CTX_load_verify_locations(W.ctx, ZV_TLS_CA_FILE, nullptr) != 1)
            tls.ERR_clear_error(); // no store: verification fails below, never skipped
    }
    SSL *ssl = tls.SSL_new(W.ctx);
    if (!ssl)
        zv_error_msg_and_die("ssl obj");
    W.conn.ssl = ssl;
    unsigned char literal[16];
    bool is_literal = inet_pton(AF_INET, W.host, literal) == 1 || inet_pton(AF_INET6, W.host, literal) == 1;
    X509_VERIFY_PARAM *param = tls.SSL_get0_param(ssl);
    if (is_literal) {
        tls.X509_VERIFY_PARAM_set1_ip_asc(param, W.host);
    } else {
        tls.SSL_set_tlsext_host_name(ssl, W.host);
        tls.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        tls.SSL_set1_host(ssl, W.host);
    }
    tls.SSL_set_fd(ssl, W.conn.fd);
    for (;;) {
        int r = tls.SSL_connect(ssl);
        if (r == 1)
            break;
        if (!tls_wait(r))
            zv_error_msg_and_die("ssl connect");
    }
}

// ---- connection I/O ------------------------------------------------------------

// Reads what is available into buf (at most len); 0 at the end of the stream.
ssize_t conn_read_some(char *buf, size_t len)
{
    if (!W.conn.ssl) {
        ssize_t n = transfer_read(W.conn.fd, buf, len);
        if (n < 0)
            zv_perror_msg_and_die("%s", zv_msg_read_error);
        return n;
    }
    const tls_functions &tls = tls_library();
    for (;;) {
        int n = tls.SSL_read(W.conn.ssl, buf, len > 0x40000000 ? 0x40000000 : (int)len);
        if (n > 0)
            return n;
        int err = tls.SSL_get_error(W.conn.ssl, n);
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (err == SSL_ERROR_SYSCALL && tls.ERR_peek_error() == 0 && errno == 0)
            return 0; // closed without close_notify: the body's own length tells
        if (!tls_wait(n))
            zv_error_msg_and_die("ssl read");
    }
}

void conn_write(const void *data, size_t len)
{
    if (!W.conn.ssl) {
        if (transfer_write_all(W.conn.fd, data, len) != (ssize_t)len)
            zv_perror_msg_and_die("%s", zv_msg_write_error);
        return;
    }
    const char *p = (const char *)data;
    while (len) {
        int n = tls_library().SSL_write(W.conn.ssl, p, len > 0x40000000 ? 0x40000000 : (int)len);
        if (n > 0) {
            p += n;
            len -= n;
        } else if (!tls_wait(n)) {
            zv_error_msg_and_die("ssl write");
        }
    }
}

// One line (LF included, cut to LINE_SIZE - 1 bytes, the rest dropped) into
// line; false at the end of the stream before any byte.
bool conn_getline(char *line)
{
    size_t kept = 0;
    bool any = false;
    for (;;) {
        if (W.conn.start == W.conn.end) {
            ssize_t n = conn_read_some(W.conn.buf, CONN_BUF_SIZE);
            W.conn.start = 0;
            W.conn.end = n;
            if (n == 0)
                break;
        }
        any = true;
        char *b = W.conn.buf + W.conn.start;
        size_t avail = W.conn.end - W.conn.start;
        char *lf = (char *)memchr(b, '\n', avail);
        size_t take = lf ? (size_t)(lf - b) + 1 : avail;
        size_t room = LINE_SIZE - 1 - kept;
        memcpy(line + kept, b, take < room ? take : room);
        kept += take < room ? take : room;
        W.conn.start += take;
        if (lf)
            break;
    }
    line[kept] = '\0';
    return any;
}

void conn_close()
{
    if (W.conn.ssl) {
        tls_library().SSL_free(W.conn.ssl);
        W.conn.ssl = nullptr;
    }
    if (W.conn.fd >= 0)
        close(W.conn.fd);
    W.conn.fd = -1;
    W.conn.start = W.conn.end = 0;
}

void conn_open()
{
    conn_close();
    xfunc_error_retval = TRANSFER_EXIT_CONNECT;
    W.conn.fd = xbind_connect(W.addr, W.bind_address);
    xfunc_error_retval = TRANSFER_EXIT_OTHER;
    if (W.tls_mode > 0)
        tls_start();
}

// ---- requests and responses -----------------------------------------------------

int append(char *buf, int n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int append(char *buf, int n, const char *fmt, ...)
{
    if (n >= REQUEST_SIZE)
        return n;
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(buf + n, REQUEST_SIZE - n, fmt, ap);
    va_end(ap);
    return n;
}

int append_host_lines(char *req, int n)
{
    if (W.host_header)
        return append(req, n, "Host: %s\r\nUser-Agent: Wget\r\n", W.host_header);
    return append(req, n, "Host: %s:%d\r\nUser-Agent: Wget\r\n", W.host_text, (int)W.port);
}

void send_request(const char *req, int n)
{
    if (n >= REQUEST_SIZE)
        zv_error_msg_and_die("bio new err"); // the request does not fit its buffer
    conn_write(req, n);
}

// The status code of the response (after any 0 and 100 responses).
int read_status()
{
    char line[LINE_SIZE];
    for (;;) {
        if (!conn_getline(line))
            zv_error_msg_and_die("no response from server");
        const char *p = line + strcspn(line, " \t");
        p += strspn(p, " \t");
        int code = atoi(p);
        if (code != 0 && code != 100) {
            if (code == 404)
                die_with(TRANSFER_EXIT_NOT_FOUND, "404 error");
            bool known = code == 200 || code == 201 || code == 204 || code == 206 || code == 401 ||
                         (code >= 300 && code <= 303);
            if (!known) {
                line[strcspn(line, "\r\n\x1b")] = '\0';
                zv_error_msg_and_die("server returned error: %s", line);
            }
            return code;
        }
        while (conn_getline(line) && !is_header_end(line))
            ;
    }
}

// The server's address through the loopback resolver; dies with "bad
// address" when the name does not resolve.
sized_sockaddr *resolve_server(const char *name, unsigned port)
{
    char numeric[64];
    int is_ipv6;
    if (!VESK_TransHostname2IP(name, numeric, sizeof(numeric), &is_ipv6))
        zv_error_msg_and_die("bad address '%s'", name);
    return xhost2sockaddr(numeric, port);
}

void set_auth_host(const http_url *url)
{
    bool same = strcmp(url->host, W.host) == 0 && url->port == W.port &&
                url->https == (W.tls_mode > 0);
    if (!same) {
        // The credentials were given for the first server only.
        W.auth[0] = '\0';
        W.password = nullptr;
    } else if (url->user) {
        W.user = url->user;
    }
    free(W.host);
    free(W.host_text);
    W.host = url->host;
    W.host_text = strchr(url->host, ':') ? xasprintf("[%s]", url->host) : xstrdup(url->host);
    W.port = url->port;
    free(W.path);
    W.path = url->path;
}

struct response_info {
    int64_t length; // -1 unknown
    bool chunked;
};

// Reads the header block and acts on the headers the client knows. The body
// headers count only for the response whose body is read (GET, status below
// 300), the Location only for one that sends the client on (300 and above).
void read_headers(const char *method, bool get, int status, response_info *info)
{
    char line[LINE_SIZE];
    info->length = -1;
    info->chunked = false;
    bool body = get && status < 300;
    for (;;) {
        if (!conn_getline(line))
            zv_error_msg_and_die("fgets");
        if (is_header_end(line))
            return;
        char *name, *value;
        char original[LINE_SIZE];
        memcpy(original, line, sizeof(original));
        if (!split_header_line(line, &name, &value)) {
            original[strcspn(original, "\r\n")] = '\0';
            zv_error_msg_and_die("bad header line: %s", original);
        }
        if (strcmp(name, "www-authenticate") == 0) {
            if ((W.auth_count != 1 && W.auth_count != 2) || !W.user || !W.password)
                die_with(TRANSFER_EXIT_AUTH, "auth error");
            W.auth_count++;
            if (strncasecmp(W.auth, "Digest", 6) != 0)
                build_authorization(W.auth, value, W.user, W.password, method, W.path);
        } else if (body && strcmp(name, "content-length") == 0) {
            char *end;
            errno = 0;
            unsigned long long n = strtoull(value, &end, 10);
            if (!isdigit((unsigned char)value[0]) || *end || errno || n > INT64_MAX ||
                (W.max >= 1 && (int64_t)n > W.max))
                die_with(TRANSFER_EXIT_NOT_FOUND, "file too large");
            info->length = n;
        } else if (body && strcmp(name, "transfer-encoding") == 0) {
            str_tolower(value);
            if (strcmp(value, "chunked") != 0)
                zv_error_msg_and_die("server wants to do %s transfer encoding", value);
            info->chunked = true;
        } else if (status >= 300 && strcmp(name, "location") == 0) {
            if (value[0] == '/') {
                free(W.path);
                W.path = xstrdup(value);
                continue;
            }
            http_url url;
            if (!parse_url(value, &url))
                zv_error_msg_and_die("not an https or http url: %s", value);
            set_auth_host(&url);
            if (get) {
                free(W.addr);
                W.addr = resolve_server(W.host, W.port);
                return; // the rest of the block is for the old request
            }
        }
    }
}

void count_request(int *requests)
{
    if (++*requests > MAX_REQUESTS)
        zv_error_msg_and_die("too many redirections");
}

// ---- GET --------------------------------------------------------------------------

struct body_sink {
    transfer_output out;
    int64_t pos;      // bytes of the body seen so far
    bool whole;       // write every byte (no range to apply here)
};

// Passes body bytes to the file, applying the range where the server did not;
// true when the range end was reached.
bool sink_bytes(body_sink *s, const char *data, size_t len)
{
    if (s->whole) {
        vesk_zip_write(&s->out, data, len);
        s->pos += len;
        return false;
    }
    int64_t from = s->pos, to = s->pos + (int64_t)len; // [from, to)
    int64_t lo = from > W.start ? from : W.start;
    int64_t hi = to;
    bool done = false;
    if (W.has_length && hi >= W.end + 1) { // a start alone runs to the end
        hi = W.end + 1;
        done = true;
    }
    if (hi > lo)
        vesk_zip_write(&s->out, data + (lo - from), hi - lo);
    s->pos = to;
    return done;
}

void close_output(body_sink *s)
{
    if (s->out.gz) {
        if (gzclose(s->out.gz) != Z_OK)
            zv_error_msg_and_die("zip write");
    } else if (close(s->out.fd) < 0) {
        zv_perror_msg_and_die("%s", zv_msg_write_error);
    }
}

[[noreturn]] void finish_download(body_sink *s)
{
    close_output(s);
    conn_close();
    fflush_stdout_and_exit(0);
}

// Copies n bytes of body (n < 0: to the end of the stream); false when the
// stream ended early, true when the range end was reached (*done) or all came.
bool copy_body(body_sink *s, int64_t n, bool *done)
{
    while (n != 0) {
        if (W.conn.start == W.conn.end) {
            size_t want = CONN_BUF_SIZE;
            if (n > 0 && n < (int64_t)want)
                want = n;
            ssize_t got = conn_read_some(W.conn.buf, want);
            if (got == 0)
                return n < 0;
            W.conn.start = 0;
            W.conn.end = got;
        }
        size_t avail = W.conn.end - W.conn.start;
        if (n > 0 && (int64_t)avail > n)
            avail = n;
        *done = sink_bytes(s, W.conn.buf + W.conn.start, avail);
        W.conn.start += avail;
        if (n > 0)
            n -= avail;
        if (*done)
            return true;
    }
    return true;
}

void read_chunked_body(body_sink *s)
{
    if (W.conn.ssl)
        zv_error_msg_and_die("https not supported");
    char line[LINE_SIZE];
    bool first = true;
    int64_t max = W.max;
    for (;;) {
        if (!first && !conn_getline(line))
            zv_error_msg_and_die("fgets");
        first = false;
        if (!conn_getline(line))
            zv_error_msg_and_die("fgets");
        char *end;
        errno = 0;
        unsigned long long size = strtoull(line, &end, 16);
        if (end == line || errno || size > INT64_MAX)
            zv_error_msg_and_die("bad chunk size: %.*s", (int)strcspn(line, "\r\n"), line);
        if (max >= 1) {
            max -= (int64_t)size;
            if (max < 0)
                die_with(TRANSFER_EXIT_NOT_FOUND, "file too large");
        }
        if (size == 0)
            return;
        bool done = false;
        if (!copy_body(s, size, &done))
            zv_error_msg_and_die("connection closed before the end of the body");
        if (done)
            finish_download(s);
    }
}

void open_output(body_sink *s)
{
    s->out.fd = -1;
    s->out.gz = nullptr;
    if (W.gzip) {
        s->out.gz = gzopen(W.local_file, "wb9");
        if (!s->out.gz)
            zv_perror_msg_and_die("open zip file");
    } else {
        s->out.fd = xopen(W.local_file, O_WRONLY | O_CREAT | O_TRUNC);
    }
}

[[noreturn]] void do_get()
{
    int requests = 0;
    response_info info;
    int status;
    for (;;) {
        count_request(&requests);
        conn_open();
        char req[REQUEST_SIZE];
        int n = append(req, 0, "GET %s HTTP/1.1\r\n", W.path);
        n = append_host_lines(req, n);
        if (W.auth[0])
            n = append(req, n, "Authorization: %s\r\n", W.auth);
        if (W.has_length)
            n = append(req, n, "Range: bytes=%s-%lld\r\n", W.range_start ? W.range_start : "",
                       (long long)W.end);
        else if (W.range_start)
            n = append(req, n, "Range: bytes=%s-\r\n", W.range_start);
        n = append(req, n, "Connection: close\r\n\r\n");
        send_request(req, n);

        status = read_status();
        if (status == 206 && W.end == -1)
            die_with(TRANSFER_EXIT_NOT_FOUND, "404 error");
        if (status >= 300 && status <= 303)
            W.auth_count = 0;
        if (status == 401)
            W.auth_count++;
        read_headers("GET", true, status, &info);
        if (status < 300)
            break;
    }

    body_sink s;
    s.pos = 0;
    s.whole = W.end == -1 || status == 206;
    if (!s.whole && W.has_length && !W.range_start && info.length >= 0) {
        // A length alone asks for the last bytes; a server that sent the
        // whole body gets them cut here the same way.
        W.start = info.length > W.end ? info.length - W.end : 0;
        W.end = info.length - 1;
    }
    open_output(&s);
    if (info.chunked) {
        read_chunked_body(&s);
        finish_download(&s);
    }
    // Bytes that came with the header block first: a range that ends within
    // them over TLS is reported as "ok".
    bool done = false;
    if (W.conn.ssl && W.conn.start < W.conn.end) {
        size_t avail = W.conn.end - W.conn.start;
        if (info.length >= 0 && (int64_t)avail > info.length)
            avail = info.length;
        if (copy_body(&s, avail, &done) && done) {
            close_output(&s);
            zv_error_msg("ok");
            fflush_stdout_and_exit(0);
        }
        if (info.length >= 0)
            info.length -= avail;
    }
    if (!copy_body(&s, info.length, &done))
        zv_error_msg_and_die("connection closed before the end of the body");
    finish_download(&s);
}

// ---- PUT --------------------------------------------------------------------------

// Sends exactly size bytes of the file: the length the request announced.
void send_file_body(int fd, int64_t size)
{
    char *piece = (char *)xmalloc(CONN_BUF_SIZE);
    int64_t sent = 0;
    while (sent < size) {
        size_t want = CONN_BUF_SIZE;
        if (size - sent < (int64_t)want)
            want = size - sent;
        ssize_t got = transfer_read(fd, piece, want);
        if (got < 0)
            zv_perror_msg_and_die("%s", zv_msg_read_error);
        if (got == 0)
            zv_error_msg_and_die("local file became shorter during the upload");
        conn_write(piece, got);
        sent += got;
    }
    free(piece);
}

[[noreturn]] void do_put()
{
    xfunc_error_retval = TRANSFER_EXIT_NOT_FOUND;
    int fd = xopen(W.local_file, O_RDONLY);
    struct stat st;
    if (fstat(fd, &st) < 0)
        zv_perror_msg_and_die("local file does not exist");
    close(fd);
    xfunc_error_retval = TRANSFER_EXIT_OTHER;

    int requests = 0;
    for (;;) {
        count_request(&requests);
        conn_open();
        xfunc_error_retval = TRANSFER_EXIT_NOT_FOUND;
        fd = xopen(W.local_file, O_RDONLY);
        xfunc_error_retval = TRANSFER_EXIT_OTHER;
        char req[REQUEST_SIZE];
        int n = append(req, 0, "PUT %s HTTP/1.1\r\n", W.path);
        n = append_host_lines(req, n);
        if (!W.conn.ssl && W.auth[0])
            n = append(req, n, "Authorization: %s\r\n", W.auth);
        n = append(req, n, "Accept: */*\r\n");
        if (W.conn.ssl && W.auth[0])
            n = append(req, n, "Authorization: %s\r\n", W.auth);
        n = append(req, n, "Content-Type: application/octet-stream; charset=utf-8\r\n");
        n = append(req, n, "Content-Length: %lld\r\n\r\n", (long long)st.st_size);
        send_request(req, n);
        send_file_body(fd, st.st_size);
        close(fd);

        int status = read_status();
        if (status >= 300 && status <= 303)
            W.auth_count = 0;
        if (status == 401 || (status == 206 && !W.range_start))
            W.auth_count++;
        response_info info;
        read_headers("PUT", false, status, &info);
        if (status < 300) {
            conn_close();
            fflush_stdout_and_exit(0);
        }
    }
}

// A decimal text up to INT64_MAX; false for anything else.
bool parse_size(const char *text, int64_t *value)
{
    if (!text || !isdigit((unsigned char)text[0]))
        return false;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    if (*end || errno || n > INT64_MAX)
        return false;
    *value = (int64_t)n;
    return true;
}

} // namespace

int wget_main(int, char **argv)
{
    const char *user = nullptr, *password = nullptr, *path = nullptr, *port_text = nullptr;
    const char *connect_name = nullptr, *start_text = nullptr, *length_text = nullptr;
    const char *max_text = nullptr, *tls_text = nullptr, *ignored = nullptr;
    memset(&W, 0, sizeof(W));
    W.conn.fd = -1;
    xfunc_error_retval = TRANSFER_EXIT_OTHER;
    opt_complementary = "=1";
    unsigned opts = getopt32(argv, "gsvu:p:r:l:P:B:A:b:e:m:ca:z:D:", &user, &password, &path,
                             &W.local_file, &port_text, &W.bind_address, &connect_name,
                             &start_text, &length_text, &max_text, &tls_text, &ignored,
                             &W.host_header);
    if (!(opts & (OPT_g | OPT_s)) || !(opts & OPT_l))
        zv_show_usage();
    if (password)
        W.password = take_secret_argument((char *)password);
    W.user = user;
    const char *host = argv[optind];
    const char *line_texts[] = {path, W.host_header, start_text, user, W.password, host, connect_name};
    for (const char *text : line_texts)
        if (text_breaks_line(text))
            zv_error_msg_and_die("line break in an option value");

    W.tls_mode = tls_text ? atoi(tls_text) : -1;
    W.port = ntohs(zv_lookup_port(port_text, "tcp", W.tls_mode > 0 ? 443 : 80));
    W.max = -1;
    if (max_text && !parse_size(max_text, &W.max))
        zv_show_usage();
    W.end = -1;
    if (start_text && !parse_size(start_text, &W.start))
        zv_show_usage();
    W.range_start = start_text;
    if (length_text) {
        int64_t len;
        if (!parse_size(length_text, &len) || len < 1 || (start_text && W.start > INT64_MAX - len))
            zv_show_usage();
        W.end = start_text ? W.start + len - 1 : len;
        W.has_length = true;
    } else if (start_text) {
        W.end = 0;
    }
    W.gzip = opts & OPT_c;
    W.path = xstrdup(path ? path : "/");
    W.host = xstrdup(host);
    unsigned char literal[16];
    W.host_text = inet_pton(AF_INET6, host, literal) == 1 ? xasprintf("[%s]", host) : xstrdup(host);

    const char *name = connect_name ? connect_name : host;
    char numeric[64];
    int is_ipv6;
    if (!VESK_TransHostname2IP(name, numeric, sizeof(numeric), &is_ipv6)) {
        printf("Please check your Http URL %s! \n", name);
        fflush_stdout_and_exit(TRANSFER_EXIT_OTHER);
    }
    printf("The IP is [%s]\n", numeric);
    fflush(stdout);
    W.addr = xhost2sockaddr(numeric, W.port);
    W.conn.buf = (char *)xmalloc(CONN_BUF_SIZE);
    signal(SIGPIPE, SIG_IGN);
    if (opts & OPT_s)
        do_put();
    do_get();
}
