// The ARP frames arp and zcip put on the wire, byte for byte.
#include "netconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Compares frames built in memory with their expected bytes written as hexadecimal text, so a
// mismatch shows the whole frame. The tests share one hardware address and fill the buffer before
// building into it.
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

TEST(ArpFrames, GratuitousAnnouncement)
{
    uint8_t f[GRATUITOUS_ARP_SIZE];
    // The filler makes a byte that the builder leaves unwritten appear as "ee" and fail the
    // comparison.
    memset(f, 0xee, sizeof(f));
    arp_build_gratuitous(f, mac, inet_addr("192.0.2.1"));
    EXPECT_EQ(hex(f, sizeof(f)),
              "ffffffffffff" "02005e102030" "0806"            // Ethernet: broadcast, ours, ARP
              "0001" "0800" "06" "04" "0001"                  // Ethernet/IPv4 request
              "02005e102030" "c0000201"                       // sender
              "000000000000" "c0000201"                       // target: the same address
              "000000000000000000000000000000000000");        // padding to 60 bytes
}

TEST(ZcipFrames, ProbeAndAnnouncement)
{
    uint8_t f[ZCIP_FRAME_SIZE];
    memset(f, 0xee, sizeof(f));
    // With false the sender address is expected to be zero and the target hardware address empty.
    zcip_build_frame(f, mac, inet_addr("169.254.7.9"), false);
    EXPECT_EQ(hex(f, sizeof(f)), "ffffffffffff" "02005e102030" "0806" "0001" "0800" "06" "04" "0001"
                                 "02005e102030" "00000000" "000000000000" "a9fe0709");
    // Builds over the previous frame, so leftovers of the probe would show up here.
    zcip_build_frame(f, mac, inet_addr("169.254.7.9"), true);
    EXPECT_EQ(hex(f, sizeof(f)), "ffffffffffff" "02005e102030" "0806" "0001" "0800" "06" "04" "0001"
                                 "02005e102030" "a9fe0709" "02005e102030" "a9fe0709");
}

}  // namespace
