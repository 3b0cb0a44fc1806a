// URL and header-line parsing, Base64 and the Authorization values of the
// HTTP client.
#include "http.h"

#include "libzv.h"
#include "tls_library.h"
#include "transfer.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <arpa/inet.h>
#include <sys/random.h>

// Splits URLs and header lines into parts and builds the value that answers an authentication
// challenge. build_authorization picks the scheme: Basic goes through base64_encode, while Digest
// is parsed into digest_params, joined with a fresh client nonce and hashed by
// digest_authorization. parse_url and split_header_line report bad input by returning false,
// whereas a bad challenge ends the process through auth_die. The strings in a successfully parsed
// http_url are heap copies; when parse_url fails, it has already freed them.
bool parse_url(const char *text, http_url *url)
{
    memset(url, 0, sizeof(*url));
    const char *p;
    if (strncasecmp(text, "http://", 7) == 0) {
        p = text + 7;
        url->port = 80;
    } else if (strncasecmp(text, "https://", 8) == 0) {
        p = text + 8;
        url->port = 443;
        url->https = true;
    } else {
        return false;
    }
    url->port = ntohs(zv_lookup_port(url->https ? "https" : "http", "tcp", url->port));
    // The host part ends at the first slash, question mark or hash; the path keeps everything from
    // there on, or is "/" if nothing follows.
    size_t host_len = strcspn(p, "/?#");
    url->path = xstrdup(p[host_len] ? p + host_len : "/");
    char *host = strndup(p, host_len);
    // The last @ separates the user part, so a password may itself contain one.
    char *at = strrchr(host, '@');
    char *h = host;
    if (at) {
        *at = '\0';
        // Kept as one string, with any colon and password still in it.
        url->user = xstrdup(host);
        h = at + 1;
    }
    // An explicit port belongs to the address, not to the Host header's name.
    char *port_text = nullptr;
    // An IPv6 address stands in brackets because its own colons would otherwise be taken for the
    // start of a port.
    if (h[0] == '[') {
        char *close = strchr(h, ']');
        if (!close) {
            free(host);
            free(url->path);
            free(url->user);
            return false;
        }
        *close = '\0';
        if (close[1] == ':')
            port_text = close + 2;
        h++;
    } else {
        char *colon = strchr(h, ':');
        if (colon) {
            *colon = '\0';
            port_text = colon + 1;
        }
    }
    if (port_text && *port_text)
        url->port = xatou16(port_text);
    url->host = xstrdup(h);
    free(host);
    if (url->host[0])
        return true;
    free(url->host);
    free(url->path);
    free(url->user);
    return false;
}

// True for "\n" and "\r\n", the blank line that closes the headers. An empty string is not an end,
// because the LF itself is required.
bool is_header_end(const char *line)
{
    while (*line == '\r')
        line++;
    return line[0] == '\n' && line[1] == '\0';
}

// Works in place: "Content-Length: 42\r\n" becomes "content-length" and "42", both pointing into
// line, so they live only as long as that buffer. On false the outputs are not set, but part of
// the name may already be in lower case.
bool split_header_line(char *line, char **name, char **value)
{
    char *p = line;
    for (; *p && *p != ':'; p++) {
        if (!isalnum((unsigned char)*p) && *p != '-' && *p != '.')
            return false;
        *p = tolower((unsigned char)*p);
    }
    if (*p != ':' || p == line)
        return false;
    *p++ = '\0';
    p += strspn(p, " \t");
    p[strcspn(p, "\r\n")] = '\0';
    *name = line;
    *value = p;
    return true;
}

// Returns the encoded length without the terminator, or -1 with nothing written if the text and
// its terminator do not fit.
int base64_encode(const void *data, size_t len, char *out, size_t out_size)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Every started group of three bytes takes four characters: 19 bytes give (19 + 2) / 3 * 4 =
    // 28.
    size_t need = (len + 2) / 3 * 4;
    if (need + 1 > out_size)
        return -1;
    const uint8_t *in = (const uint8_t *)data;
    char *o = out;
    // Bytes missing from the last group count as zero bits, and the characters that would carry
    // nothing but them become '='.
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = in[i] << 16;
        if (i + 1 < len)
            v |= in[i + 1] << 8;
        if (i + 2 < len)
            v |= in[i + 2];
        *o++ = alphabet[v >> 18 & 63];
        *o++ = alphabet[v >> 12 & 63];
        *o++ = i + 1 < len ? alphabet[v >> 6 & 63] : '=';
        *o++ = i + 2 < len ? alphabet[v & 63] : '=';
    }
    *o = '\0';
    return (int)need;
}

static void md5_raw(const void *data, size_t len, unsigned char out[16])
{
    unsigned int n = 16;
    const tls_functions &tls = tls_library();
    // An answer built from an unset hash must never go out.
    if (tls.EVP_Digest(data, len, out, &n, tls.EVP_md5(), nullptr) != 1)
        zv_error_msg_and_die("can't compute MD5");
}

static void hex16(const unsigned char raw[16], char out[33])
{
    // Each step writes two digits and a terminator, which the next step overwrites; the last
    // terminator lands in out[32].
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", raw[i]);
}

void md5_hex(const void *data, size_t len, char out[33])
{
    unsigned char raw[16];
    md5_raw(data, len, raw);
    hex16(raw, out);
}

// Builds the whole header value and returns false if it does not fit. The nonce count is fixed at
// 1, which suits a client nonce made anew for each call, as build_authorization does.
bool digest_authorization(char *out, size_t out_size, const digest_params *p, const char *user,
                          const char *password, const char *method, const char *uri,
                          const char *cnonce)
{
    static const char nc[] = "00000001";
    char ha1[33], ha2[33], response[33];
    char *text = xasprintf("%s:%s:%s", user, p->realm, password);
    if (strcasecmp(p->algorithm, "md5-sess") == 0) {
        unsigned char raw[16];
        md5_raw(text, strlen(text), raw);
        free(text);
        // The 16 raw digest bytes can include zeros, so the length is computed here and passed on
        // instead of being measured with strlen. The snprintf limit, len - 15, is the space left
        // after those bytes, terminator included.
        size_t len = 16 + 1 + strlen(p->nonce) + 1 + strlen(cnonce);
        char *sess = (char *)xmalloc(len + 1);
        memcpy(sess, raw, 16);
        snprintf(sess + 16, len - 15, ":%s:%s", p->nonce, cnonce);
        md5_raw(sess, len, raw);
        hex16(raw, ha1);
        free(sess);
    } else {
        md5_hex(text, strlen(text), ha1);
        free(text);
    }
    if (strcasecmp(p->qop, "auth-int") == 0) {
        // The body hash that auth-int adds to HA2 is taken over an empty body.
        char empty_body[33];
        md5_hex("", 0, empty_body);
        text = xasprintf("%s:%s:%s", method, uri, empty_body);
    } else {
        text = xasprintf("%s:%s", method, uri);
    }
    md5_hex(text, strlen(text), ha2);
    free(text);
    // Without a qop the nonce count and client nonce stay out of the hash.
    if (p->qop[0])
        text = xasprintf("%s:%s:%s:%s:%s:%s", ha1, p->nonce, nc, cnonce, p->qop, ha2);
    else
        text = xasprintf("%s:%s:%s", ha1, p->nonce, ha2);
    md5_hex(text, strlen(text), response);
    free(text);

    // n adds up the lengths needed, not those written. Once it reaches out_size the later parts
    // are skipped, since out_size - n would wrap round to a huge limit.
    size_t n = snprintf(out, out_size, "%s %s=\"%s\", %s=\"%s\", %s=\"%s\", %s=\"%s\", ", "Digest",
                        "username", user, "realm", p->realm, "nonce", p->nonce, "uri", uri);
    if (n < out_size && p->has_qop)
        n += snprintf(out + n, out_size - n, "%s=%s, %s=\"%s\", %s=\"%s\", ", "nc", nc, "cnonce",
                      cnonce, "qop", p->qop);
    if (n < out_size && p->has_algorithm)
        n += snprintf(out + n, out_size - n, "%s=\"%s\", ", "algorithm", p->algorithm);
    if (n < out_size && p->has_opaque)
        n += snprintf(out + n, out_size - n, "%s=\"%s\", ", "opaque", p->opaque);
    if (n < out_size)
        n += snprintf(out + n, out_size - n, "%s=\"%s\"", "response", response);
    return n < out_size;
}

[[noreturn]] static void auth_die(const char *msg)
{
    xfunc_error_retval = TRANSFER_EXIT_AUTH;
    zv_error_msg_and_die("%s", msg);
}

// Answers "auth" when the server offers it in a list with others.
static void choose_qop(char *qop)
{
    // strtok_r cuts up its input, so it gets a copy; a list without auth leaves qop as it was.
    char copy[128];
    snprintf(copy, sizeof(copy), "%s", qop);
    char *save;
    for (char *tok = strtok_r(copy, ", \t", &save); tok; tok = strtok_r(nullptr, ", \t", &save)) {
        // Whole entries are compared, so "auth-int" does not pass for "auth".
        if (strcasecmp(tok, "auth") == 0) {
            strcpy(qop, "auth");
            return;
        }
    }
}

// Reads name=value pairs until the text ends and keeps the ones an answer needs. Bad syntax or a
// missing realm or nonce ends the process.
static void parse_digest_challenge(const char *p, digest_params *d)
{
    static const char *const names[] = {"realm", "nonce", "qop", "username", "uri",
                                        "cnonce", "nc", "response", "algorithm", "opaque"};
    // Runs parallel to names, and the seen checks below use the same positions, so the order must
    // stay in step. A null slot marks a name that is recognised but whose value is dropped.
    char *slots[] = {d->realm, d->nonce, d->qop, nullptr, nullptr,
                     nullptr, nullptr, nullptr, d->algorithm, d->opaque};
    bool seen[10] = {};
    for (;;) {
        p += strspn(p, ", \t");
        if (!*p)
            break;
        char name[33];
        size_t name_len = strcspn(p, "=, \t");
        snprintf(name, sizeof(name), "%.*s", (int)(name_len > 32 ? 32 : name_len), p);
        p += name_len;
        if (*p != '=')
            auth_die("syntax error");
        p++;
        const char *value = p;
        size_t value_len;
        // A quoted value may contain commas, as in qop="auth,auth-int"; an unquoted one ends at
        // the first comma or blank.
        if (*p == '"') {
            value = ++p;
            const char *close = strchr(p, '"');
            if (!close)
                auth_die("syntax error");
            value_len = close - p;
            p = close + 1;
        } else {
            value_len = strcspn(p, ", \t");
            if (!value_len)
                auth_die("syntax error");
            p += value_len;
        }
        // The slots take 127 characters and a terminator. A longer value is refused, because a
        // shortened nonce or realm would produce a wrong response.
        if (value_len >= 128)
            auth_die("parse auth header error");
        for (int i = 0; i < 10; i++) {
            if (strncasecmp(names[i], name, strlen(names[i])) != 0)
                continue;
            // The first occurrence of a field wins; repeats are skipped.
            if (!seen[i]) {
                seen[i] = true;
                if (slots[i])
                    snprintf(slots[i], 128, "%.*s", (int)value_len, value);
            }
            break;
        }
    }
    if (!seen[0] || !seen[1])
        auth_die("lack fields");
    d->has_qop = seen[2];
    d->has_opaque = seen[9];
    // The answer always names an algorithm, MD5 if the challenge gave none.
    d->has_algorithm = true;
    if (!seen[8])
        strcpy(d->algorithm, "MD5");
    if (d->has_qop)
        choose_qop(d->qop);
}

// out must have room for HTTP_AUTH_VALUE_SIZE bytes. The scheme is recognised by the start of the
// challenge, in any letter case, and any other scheme ends the process.
void build_authorization(char *out, const char *challenge, const char *user, const char *password,
                         const char *method, const char *uri)
{
    if (strncasecmp(challenge, "Basic", 5) == 0) {
        char credentials[256];
        // User, colon and password may take 255 bytes together, which leaves one for the
        // terminator in credentials.
        if (strlen(user) + 1 + strlen(password) > 255)
            auth_die("buffer overflow");
        int n = snprintf(credentials, sizeof(credentials), "%s:%s", user, password);
        int head = snprintf(out, HTTP_AUTH_VALUE_SIZE, "%s ", "Basic");
        if (base64_encode(credentials, n, out + head, HTTP_AUTH_VALUE_SIZE - head) < 0)
            auth_die("buffer overflow");
        return;
    }
    if (strncasecmp(challenge, "Digest", 6) != 0)
        auth_die("no response from server");
    digest_params d;
    memset(&d, 0, sizeof(d));
    parse_digest_challenge(challenge + 6, &d);
    unsigned char random[16];
    // A short read is an error too, since part of the nonce would then be uninitialised memory.
    if (getrandom(random, sizeof(random), 0) != sizeof(random))
        zv_perror_msg_and_die("getrandom");
    char cnonce[33];
    hex16(random, cnonce);
    if (!digest_authorization(out, HTTP_AUTH_VALUE_SIZE, &d, user, password, method, uri, cnonce))
        auth_die("buffer overflow");
}
