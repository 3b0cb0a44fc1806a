// ping's checksum and the text of its result file.
#include "ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(InetChecksum, KnownSumsAndOddLengths)
{
    // The worked example of the Internet checksum: words 0001 f203 f4f5 f6f7.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(ntohs(inet_checksum(words, sizeof(words))), 0x220d);
    // An odd last byte is the high byte of a word.
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(ntohs(inet_checksum(odd, 3)), (uint16_t)~(0x1234 + 0x5600));
    // A message carrying its own checksum sums to zero.
    uint8_t echo[64] = {8, 0, 0, 0, 0x12, 0x34, 0, 7};
    for (int i = 8; i < 64; i++)
        echo[i] = (uint8_t)(i * 7);
    uint16_t sum = inet_checksum(echo, sizeof(echo));
    memcpy(echo + 2, &sum, 2);
    EXPECT_EQ(inet_checksum(echo, sizeof(echo)), 0);
    EXPECT_EQ(inet_checksum(echo, 0), 0xFFFF);
}

std::string stats(const ping_figures &f, bool final)
{
    char buf[512];
    int n = format_ping_stats(buf, sizeof(buf), "192.0.2.2", &f, final);
    return std::string(buf, n);
}

TEST(PingStats, RunningAndFinalForms)
{
    ping_figures f = {3, 2, 1, 1250, 40003, 1250 + 40003 + 3000};
    EXPECT_EQ(stats(f, false), "0\nHost = 192.0.2.2\nSent = 0\nReceive = 2\nLost = 3\n"
                               "Min = 1.250 ms\nMax = 40.003 ms\nAverage = 14.751 ms\n");
    EXPECT_EQ(stats(f, true), "1\nHost = 192.0.2.2\nSent = 3\nReceive = 2\nLost = 33\n"
                              "Min = 1.250 ms\nMax = 40.003 ms\nAverage = 14.751 ms\n");
}

TEST(PingStats, NoReplyShowsTheSentinelThrice)
{
    ping_figures f = {3, 0, 0, PING_NO_RTT, 0, 0};
    EXPECT_EQ(stats(f, true), "1\nHost = 192.0.2.2\nSent = 3\nReceive = 0\nLost = 100\n"
                              "Min = 4294967.295 ms\nMax = 4294967.295 ms\nAverage = 4294967.295 ms\n");
    ping_figures none = {0, 0, 0, PING_NO_RTT, 0, 0};
    EXPECT_EQ(ping_loss_percent(&none), 0u);
    ping_figures big = {4000000000u, 1, 0, 5, 5, 5};
    EXPECT_EQ(ping_loss_percent(&big), 99u); // no overflow in the product
}

} // namespace
