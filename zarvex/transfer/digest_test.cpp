// The Basic and Digest Authorization values of the HTTP client (MD5 comes
// from the TLS library, loaded at run time).
#include "http.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// These tests pin down exact header text, by calling digest_authorization with hand-filled
// digest_params and build_authorization with raw challenge strings. The direct calls pass a fixed
// client nonce, so the whole value or its hash can be predicted. The calls through
// build_authorization get a random nonce, so for Digest only the fixed text around it is compared.
// Each digest_params is zeroed first, because the has_ flags and empty strings decide which fields
// are written.
TEST(Digest, ResponseOfTheWellKnownExample)
{
    digest_params p;
    memset(&p, 0, sizeof(p));
    strcpy(p.realm, "testrealm@host.com");
    strcpy(p.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    strcpy(p.qop, "auth");
    strcpy(p.algorithm, "MD5");
    strcpy(p.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    p.has_qop = p.has_algorithm = p.has_opaque = true;
    char out[HTTP_AUTH_VALUE_SIZE];
    ASSERT_TRUE(digest_authorization(out, sizeof(out), &p, "Mufasa", "Circle Of Life", "GET",
                                     "/dir/index.html", "0a4f113b"));
    EXPECT_STREQ(out, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                      "nc=00000001, cnonce=\"0a4f113b\", qop=\"auth\", algorithm=\"MD5\", "
                      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
                      "response=\"6629fae49393a05397450978507c4ef1\"");
    // The leading part, up to and including the uri field, already needs 121 characters, so a
    // 100-byte buffer must give false rather than a cut header.
    char tiny[100];
    EXPECT_FALSE(digest_authorization(tiny, sizeof(tiny), &p, "Mufasa", "Circle Of Life", "GET",
                                      "/dir/index.html", "0a4f113b"));
}

// With qop left empty the response hashes only HA1, nonce and HA2. The client nonce "c" is passed
// but must appear neither in the hash nor in the text.
TEST(Digest, WithoutQopTheOldForm)
{
    digest_params p;
    memset(&p, 0, sizeof(p));
    strcpy(p.realm, "r");
    strcpy(p.nonce, "n");
    strcpy(p.algorithm, "MD5");
    p.has_algorithm = true;
    char out[HTTP_AUTH_VALUE_SIZE];
    ASSERT_TRUE(digest_authorization(out, sizeof(out), &p, "u", "pw", "PUT", "/x", "c"));
    char ha1[33], ha2[33], resp[33], text[200];
    // The 6 is the length of "u:r:pw", without its terminator; the same holds for "PUT:/x".
    md5_hex("u:r:pw", 6, ha1);
    md5_hex("PUT:/x", 6, ha2);
    snprintf(text, sizeof(text), "%s:n:%s", ha1, ha2);
    md5_hex(text, strlen(text), resp);
    std::string expect = std::string("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", "
                                     "algorithm=\"MD5\", response=\"") + resp + "\"";
    EXPECT_EQ(out, expect);
}

TEST(Authorization, ChallengesOfBothSchemes)
{
    char out[HTTP_AUTH_VALUE_SIZE];
    build_authorization(out, "Basic realm=\"x\"", "Aladdin", "open sesame", "GET", "/");
    EXPECT_STREQ(out, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // The list must be reduced to plain auth, the unknown stale field skipped, and the absent
    // algorithm reported as MD5.
    build_authorization(out, "Digest realm=\"r\", nonce=\"abc\", qop=\"auth,auth-int\", stale=false",
                        "u", "p", "GET", "/f");
    std::string v = out;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(v.rfind("Digest username=\"u\", realm=\"r\", nonce=\"abc\", uri=\"/f\", nc=00000001, "
                      "cnonce=\"", 0), 0u) << v;
    EXPECT_NE(v.find("\", qop=\"auth\", algorithm=\"MD5\", response=\""), std::string::npos) << v;
    char again[HTTP_AUTH_VALUE_SIZE];
    // This challenge reduces to the same fields as the one before, so a difference can come only
    // from the client nonce and the response built on it.
    build_authorization(again, "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"", "u", "p", "GET", "/f");
    EXPECT_NE(std::string(again), v) << "the client nonce is random";
}

} // namespace
