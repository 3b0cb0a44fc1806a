// The TLS library, loaded at run time: only wget needs it (HTTPS, and MD5 for
// Digest authentication), and linking it would make every applet start pay
// for loading it. The headers still give the types and macros; the calls go
// through the record of functions below. Macros of the headers that stand for
// a control call work through it too, e.g. tls.SSL_set_tlsext_host_name(ssl,
// name) becomes tls.SSL_ctrl(ssl, ...).
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#define ZV_TLS_FUNCTIONS(X)                                                                        \
    X(TLS_client_method)                                                                           \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_set_verify)                                                                          \
    X(SSL_CTX_load_verify_locations)                                                               \
    X(SSL_new)                                                                                     \
    X(SSL_get0_param)                                                                              \
    X(SSL_ctrl)                                                                                    \
    X(SSL_set1_host)                                                                               \
    X(SSL_set_fd)                                                                                  \
    X(SSL_connect)                                                                                 \
    X(SSL_read)                                                                                    \
    X(SSL_write)                                                                                   \
    X(SSL_get_error)                                                                               \
    X(SSL_free)                                                                                    \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    X(X509_VERIFY_PARAM_set_hostflags)                                                             \
    X(ERR_peek_error)                                                                              \
    X(ERR_clear_error)                                                                             \
    X(EVP_Digest)                                                                                  \
    X(EVP_md5)

// Each member has the name and type of the library function it points to.
struct tls_functions {
#define ZV_TLS_MEMBER(name) decltype(&::name) name;
    ZV_TLS_FUNCTIONS(ZV_TLS_MEMBER)
#undef ZV_TLS_MEMBER
};

// The library's functions, loaded by the first call. When the library or one
// of the functions is missing, ends the applet with status 243 and "can't
// load TLS library: <reason>": there is no way on without it.
const tls_functions &tls_library();
