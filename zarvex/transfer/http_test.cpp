// URL and header parsing and Base64 of the HTTP client.
#include "http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace {

TEST(Base64, StandardAlphabetAndPadding)
{
    // The inputs cover each remainder of the length divided by 3: "f" leaves one byte over and
    // gets two '=', "fo" leaves two and gets one, "foo" leaves none and gets no padding.
    struct {
        const char *in, *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                 {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}};
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(base64_encode(c.in, strlen(c.in), out, sizeof(out)), (int)strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
    // "abc" encodes to 4 characters, which with the terminating zero need 5 bytes, so a 4-byte
    // buffer has to be refused.
    char small[4];
    EXPECT_EQ(base64_encode("abc", 3, small, sizeof(small)), -1);
}

TEST(Url, Forms)
{
    // A URL without a port takes 80 for http and 443 for https. Brackets keep the colons of an
    // IPv6 address apart from the one before the port, and they are not part of the host.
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
        // The strings belong to the caller; free accepts the null user of a URL without '@'.
        free(u.host);
        free(u.path);
        free(u.user);
    }
}

TEST(HeaderLine, NameValueAndEnd)
{
    // An array rather than a pointer to the literal, because the split writes into the line.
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
