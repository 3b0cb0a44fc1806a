// URL and header parsing, Base64 and the Digest answer of the HTTP client.
#include "http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

TEST(Base64, StandardAlphabetAndPadding)
{
    struct {
        const char *in, *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                 {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}};
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(base64_encode(c.in, strlen(c.in), out, sizeof(out)), (int)strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
    char small[4];
    EXPECT_EQ(base64_encode("abc", 3, small, sizeof(small)), -1);
}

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
    char tiny[100];
    EXPECT_FALSE(digest_authorization(tiny, sizeof(tiny), &p, "Mufasa", "Circle Of Life", "GET",
                                      "/dir/index.html", "0a4f113b"));
}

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
    build_authorization(out, "Digest realm=\"r\", nonce=\"abc\", qop=\"auth,auth-int\", stale=false",
                        "u", "p", "GET", "/f");
    std::string v = out;
    EXPECT_EQ(v.rfind("Digest username=\"u\", realm=\"r\", nonce=\"abc\", uri=\"/f\", nc=00000001, "
                      "cnonce=\"", 0), 0u) << v;
    EXPECT_NE(v.find("\", qop=\"auth\", algorithm=\"MD5\", response=\""), std::string::npos) << v;
    char again[HTTP_AUTH_VALUE_SIZE];
    build_authorization(again, "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"", "u", "p", "GET", "/f");
    EXPECT_NE(std::string(again), v) << "the client nonce is random";
}

TEST(Url, Forms)
{
    struct {
        const char *text;
        bool ok;
        const char *host, *path, *user;
        unsigned port;
        bool https;
    } cases[] = {
        {"http://files.test/a/b?c", true, "files.test", "/a/b?c", nullptr, 80, false},
        {"https://files.test", true, "files.test", "/", nullptr, 443, true},
        {"http://files.test:8080/x", true, "files.test", "/x", nullptr, 8080, false},
        {"http://[2001:db8::1]:81/y", true, "2001:db8::1", "/y", nullptr, 81, false},
        {"http://me@files.test#frag", true, "files.test", "#frag", "me", 80, false},
        {"ftp://files.test/x", false, nullptr, nullptr, nullptr, 0, false},
        {"http://", false, nullptr, nullptr, nullptr, 0, false},
    };
    for (auto &c : cases) {
        http_url u;
        EXPECT_EQ(parse_url(c.text, &u), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_STREQ(u.host, c.host) << c.text;
        EXPECT_STREQ(u.path, c.path) << c.text;
        if (c.user)
            EXPECT_STREQ(u.user, c.user) << c.text;
        else
            EXPECT_EQ(u.user, nullptr) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.https, c.https) << c.text;
        free(u.host);
        free(u.path);
        free(u.user);
    }
}

TEST(HeaderLine, NameValueAndEnd)
{
    char line[] = "Content-Length:   123\r\n";
    char *name, *value;
    ASSERT_TRUE(split_header_line(line, &name, &value));
    EXPECT_STREQ(name, "content-length");
    EXPECT_STREQ(value, "123");
    char bad[] = "Bad Header: x\r\n";
    EXPECT_FALSE(split_header_line(bad, &name, &value));
    char none[] = "no colon\r\n";
    EXPECT_FALSE(split_header_line(none, &name, &value));
    EXPECT_TRUE(is_header_end("\r\n"));
    EXPECT_TRUE(is_header_end("\n"));
    EXPECT_TRUE(is_header_end("\r\r\n"));
    EXPECT_FALSE(is_header_end(" \r\n"));
}

} // namespace
