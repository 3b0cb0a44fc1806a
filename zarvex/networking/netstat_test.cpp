// netstat's parsers of the kernel's socket tables and its UNIX-domain line,
// with lines written the way this host's kernel writes them.
#include "netconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// An address as /proc/net/tcp* prints it: each 32-bit word in host order.
std::string k4(const char *dotted)
{
    char b[16];
    snprintf(b, sizeof(b), "%08X", (unsigned)inet_addr(dotted));
    return b;
}

// The IPv6 form is four such words run together, each swapped on its own and not the address as a
// whole. On a little-endian host 2001:db8::53 starts with B80D0120 and ends with 53000000. The 32
// digits and the terminator fit in b.
std::string k6(const char *text)
{
    struct in6_addr a;
    inet_pton(AF_INET6, text, &a);
    uint32_t w[4];
    memcpy(w, &a, sizeof(w));
    char b[40];
    snprintf(b, sizeof(b), "%08X%08X%08X%08X", w[0], w[1], w[2], w[3]);
    return b;
}

// Turns a parsed address back into text, so that one comparison checks family, address and port.
// The # keeps the port apart from the colons of an IPv6 address. Any family other than AF_INET is
// read as IPv6.
std::string text_of(const struct sockaddr_storage &ss)
{
    char host[INET6_ADDRSTRLEN];
    unsigned port;
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in *sin = (const struct sockaddr_in *)&ss;
        inet_ntop(AF_INET, &sin->sin_addr, host, sizeof(host));
        port = ntohs(sin->sin_port);
    } else {
        const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&ss;
        inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof(host));
        port = ntohs(sin6->sin6_port);
    }
    return std::string(host) + "#" + std::to_string(port);
}

TEST(NetstatInet, Ipv4AndIpv6Lines)
{
    // Ports and queue sizes are hexadecimal here: 1F90 is 8080, D431 is 54321, and the queues
    // 0000000A:00000014 are 10 to send and 20 received.
    std::string tcp = "   3: " + k4("127.0.0.1") + ":1F90 " + k4("192.0.2.7") +
                      ":D431 01 0000000A:00000014 00:00000000 00000000     0        0 12345 1 "
                      "0000000000000000 100 0 0 10 0\n";
    netstat_inet_line r;
    ASSERT_TRUE(parse_netstat_inet_line(tcp.c_str(), &r));
    EXPECT_EQ(r.slot, 3);
    EXPECT_FALSE(r.ipv6);
    EXPECT_EQ(text_of(r.local), "127.0.0.1#8080");
    EXPECT_EQ(text_of(r.remote), "192.0.2.7#54321");
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.txq, 10ul);
    EXPECT_EQ(r.rxq, 20ul);

    // The same record is parsed into again, so the IPv6 flag and the state must be replaced and
    // not left over from the IPv4 line. Port 0035 is 53, and an unconnected peer reads as ::#0.
    std::string udp6 = "  120: " + k6("2001:db8::53") + ":0035 " + k6("::") +
                       ":0000 07 00000000:00000000 00:00000000 00000000   100        0 999 2 "
                       "0000000000000000 0\n";
    ASSERT_TRUE(parse_netstat_inet_line(udp6.c_str(), &r));
    EXPECT_TRUE(r.ipv6);
    EXPECT_EQ(text_of(r.local), "2001:db8::53#53");
    EXPECT_EQ(text_of(r.remote), "::#0");
    EXPECT_EQ(r.state, 7u);

    // An IPv4-mapped address stays an IPv6 address and keeps its ::ffff: prefix; it is not reduced
    // to plain IPv4. Port 0016 is 22.
    std::string mapped = "   0: " + k6("::ffff:198.51.100.1") + ":0016 " + k6("::ffff:198.51.100.2") +
                         ":C000 01 00000000:00000000 00:00000000 00000000 0 0 1 1\n";
    ASSERT_TRUE(parse_netstat_inet_line(mapped.c_str(), &r));
    EXPECT_EQ(text_of(r.local), "::ffff:198.51.100.1#22");
}

TEST(NetstatInet, BogusLines)
{
    netstat_inet_line r;
    // Fewer than ten fields, non-hex addresses, nothing at all.
    EXPECT_FALSE(parse_netstat_inet_line("   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00\n", &r));
    EXPECT_FALSE(parse_netstat_inet_line("   0: XYZ:0016 00000000:0000 0A 00000000:00000000 00:00000000 0\n", &r));
    EXPECT_FALSE(parse_netstat_inet_line("\n", &r));
    // Exactly ten fields are enough.
    EXPECT_TRUE(parse_netstat_inet_line("   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000\n", &r));
    // An overlong address is cut at the field width, not written past it.
    std::string big = "   0: " + std::string(200, 'A') + ":0016 00000000:0000 0A 0:0 0:0 0 0 0 1\n";
    EXPECT_FALSE(parse_netstat_inet_line(big.c_str(), &r));
}

std::string print_unix(const char *line)
{
    netstat_unix_line rec;
    if (!parse_netstat_unix_line(line, &rec))
        return "bogus";
    // The stream allocates buf itself. Both buf and len are settled only once the stream is
    // closed, so fclose must come before the string is built, and the buffer must be freed here.
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    print_netstat_unix_line(out, &rec);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Builds one line in the kernel's layout, with hexadecimal numbers except for the decimal inode.
// An empty path leaves out the separating space too, so the line of an unnamed socket ends right
// after its inode.
std::string unix_line(unsigned refcnt, unsigned proto, unsigned flags, unsigned type, unsigned state,
                      unsigned long inode, const char *path)
{
    char b[256];
    snprintf(b, sizeof(b), "0000000000000000: %08X %08X %08X %04X %02X %5lu%s%s", refcnt, proto, flags, type,
             state, inode, path[0] ? " " : "", path);
    return b;
}

TEST(NetstatUnix, Lines)
{
    // State 1 is shown as LISTENING only together with flag 0x10000. The SOCK_SEQPACKET case below
    // has the same state without the flag, and its state column stays blank.
    EXPECT_EQ(print_unix(unix_line(2, 0, 0x10000, SOCK_STREAM, 1, 12345, "/run/test.sock").c_str()),
              "unix  2      [ ACC ]     STREAM     LISTENING      12345 /run/test.sock\n");
    // With no path the output still has the space after the inode, so the expected text ends in a
    // space before the newline.
    EXPECT_EQ(print_unix(unix_line(3, 0, 0, SOCK_DGRAM, 3, 7, "").c_str()),
              "unix  3      [ ]         DGRAM      CONNECTED          7 \n");
    EXPECT_EQ(print_unix(unix_line(2, 0, 0, SOCK_SEQPACKET, 1, 77, "@abstract").c_str()),
              "unix  2      [ ]         SEQPACKET                    77 @abstract\n");
    EXPECT_EQ(print_unix(unix_line(1, 1, 0x70000, 9, 6, 5, "/a path").c_str()),
              "??    1      [ ACC W N ] UNKNOWN    UNKNOWN            5 /a path\n");
    EXPECT_EQ(print_unix(unix_line(1, 0, 0, SOCK_RAW, 0, 8, "x").c_str()),
              "unix  1      [ ]         RAW        FREE               8 x\n");
    EXPECT_EQ(print_unix(unix_line(1, 0, 0, SOCK_RDM, 2, 9, "y").c_str()),
              "unix  1      [ ]         RDM        CONNECTING         9 y\n");
    EXPECT_EQ(print_unix(unix_line(1, 0, 0, SOCK_STREAM, 4, 9, "y").c_str()),
              "unix  1      [ ]         STREAM     DISCONNECTING      9 y\n");
    // Two kinds of line are refused: one that stops before the state and inode, and the table's
    // own heading.
    EXPECT_EQ(print_unix("0000000000000000: 00000002 00000000 00010000 0001"), "bogus");
    EXPECT_EQ(print_unix("Num       RefCount Protocol Flags    Type St Inode Path"), "bogus");
}

}  // namespace
