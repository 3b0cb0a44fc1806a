// Pieces of the HTTP client that stand on their own: URL and header-line
// parsing, Base64, and the Basic and Digest Authorization values.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { HTTP_AUTH_VALUE_SIZE = 512 };

struct http_url {
    char *host;      // without brackets
    unsigned port;   // host byte order
    char *path;      // starts with '/', '?' or '#'; "/" when the URL has none
    char *user;      // user name before '@', or null
    bool https;
};
// "http://[user@]host[:port][/path]" or "https://..."; false when the text is
// not such a URL. The strings are newly allocated.
bool parse_url(const char *text, http_url *url);

// Splits a header line in place: the name lower-cased up to ':', the value
// after the blanks following it, ended at the first CR or LF. Returns false
// when the name holds anything other than letters, digits, '-' and '.'.
bool split_header_line(char *line, char **name, char **value);
// True for a line of only CRs and one LF (the end of the header block).
bool is_header_end(const char *line);

// Standard Base64 with '=' padding; returns the length written (without the
// terminating zero), or -1 when out is too small.
int base64_encode(const void *data, size_t len, char *out, size_t out_size);

// The Authorization value for a challenge (the WWW-Authenticate value) into
// out (HTTP_AUTH_VALUE_SIZE bytes). Ends the applet on a malformed or unknown
// challenge with the messages of the client.
void build_authorization(char *out, const char *challenge, const char *user, const char *password,
                         const char *method, const char *uri);

// The parts of a Digest challenge the client answers.
struct digest_params {
    char realm[128], nonce[128], qop[128], algorithm[128], opaque[128];
    bool has_qop, has_algorithm, has_opaque;
};
// The Digest Authorization value for given parameters and client nonce;
// false when it does not fit out_size.
bool digest_authorization(char *out, size_t out_size, const digest_params *p, const char *user,
                          const char *password, const char *method, const char *uri,
                          const char *cnonce);
// Lower-case hexadecimal MD5 of data (33 bytes with the zero).
void md5_hex(const void *data, size_t len, char out[33]);
