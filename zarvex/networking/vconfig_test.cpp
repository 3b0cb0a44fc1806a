// vconfig's VLAN requests byte for byte. This machine's kernel has no VLAN
// support (SIOCSIFVLAN answers "Package not installed"), so these bytes stand
// for what the gateway kernel's VLAN ioctl receives: command at 0, device
// name at 4, the id/priority/name-type/flag word at 28, the QoS at 52.
#include "netconfig.h"

#include "libzv.h"

#include <gtest/gtest.h>
#include <linux/if_vlan.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The offsets in expected() hold only for this layout. A platform with another size fails here at
// compile time instead of in confusing byte comparisons.
static_assert(sizeof(vlan_ioctl_args) == 56, "the kernel's VLAN request");

// Builds the wanted request from raw offsets rather than through the structure's fields, so a
// misplaced field cannot cancel itself out in the comparison.
std::vector<uint8_t> expected(int cmd, const char *device, uint32_t word, int16_t qos)
{
    // Bytes not written below stay zero and are compared as well. They also supply the NUL after
    // the device name, which strlen leaves out.
    std::vector<uint8_t> b(56, 0);
    memcpy(&b[0], &cmd, 4);
    memcpy(&b[4], device, strlen(device));
    memcpy(&b[28], &word, 4);
    memcpy(&b[52], &qos, 2);
    return b;
}

// Takes the words without the applet name and puts it in front, so {"rem", "eth0.5"} reaches the
// builder with argc 3.
std::vector<uint8_t> request(std::vector<const char *> words)
{
    words.insert(words.begin(), "vconfig");
    std::vector<char *> argv;
    for (const char *w : words)
        argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    struct vlan_ioctl_args req;
    memset(&req, 0x5a, sizeof(req)); // whatever was there must not leak into the request
    // words.size() counts the inserted applet name but not the closing null pointer, as argc does
    // for a real main.
    vconfig_build_request((int)words.size(), argv.data(), &req);
    const uint8_t *p = (const uint8_t *)&req;
    return std::vector<uint8_t>(p, p + sizeof(req));
}

// The rows cover case-insensitive matching, both ends of the VLAN id range, a priority above the
// signed 32-bit range and all four naming schemes.
TEST(VconfigRequest, BytesOfEachCommand)
{
    struct row {
        std::vector<const char *> words;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {{"add", "eth0", "5"}, expected(0, "eth0", 5, 0)},
        {{"ADD", "eth0", "4095"}, expected(0, "eth0", 4095, 0)},
        {{"rem", "eth0.5"}, expected(1, "eth0.5", 0, 0)},
        {{"set_ingress_map", "eth0.5", "4000000000", "7"}, expected(2, "eth0.5", 4000000000u, 7)},
        {{"Set_Egress_Map", "eth0.5", "3", "0"}, expected(3, "eth0.5", 3, 0)},
        {{"set_name_type", "VLAN_PLUS_VID"}, expected(6, "", 0, 0)},
        {{"set_name_type", "dev_plus_vid"}, expected(6, "", 1, 0)},
        {{"set_name_type", "VLAN_PLUS_VID_NO_PAD"}, expected(6, "", 2, 0)},
        {{"set_name_type", "dev_plus_vid_no_pad"}, expected(6, "", 3, 0)},
        {{"set_flag", "eth0.5", "1", "1"}, expected(7, "eth0.5", 1, 1)},
        {{"nfmark_to_priority", "eth0.5", "29"}, expected(10, "eth0.5", 29, 0)},
        {{"add", "abcdefghijklmno", "0"}, expected(0, "abcdefghijklmno", 0, 0)}, // 15 characters fit
    };
    for (const row &r : rows)
        EXPECT_EQ(request(r.words), r.bytes) << r.words[0] << " " << r.words[1];
}

// "add eth0" passes the general minimum of three arguments and fails on the table's exact count,
// while a lone "rem" already fails the minimum. "remove" shows that names match whole, not by
// prefix.
TEST(VconfigRequest, BadArguments)
{
    // The expected messages begin with this name.
    applet_name = "vconfig";
    struct row {
        std::vector<const char *> words;
        const char *message;
    } rows[] = {
        {{"add", "eth0", "4096"}, "^vconfig: number 4096 is not in 0..4095 range\n$"},
        {{"add", "eth0", "x"}, "^vconfig: invalid number 'x'\n$"},
        {{"add", "abcdefghijklmnop", "1"}, "^vconfig: if_name >= 16 chars\n$"},
        {{"set_flag", "eth0.5", "2", "1"}, "^vconfig: number 2 is not in 0..1 range\n$"},
        {{"set_flag", "eth0.5", "1", "8"}, "^vconfig: number 8 is not in 0..7 range\n$"},
        {{"set_egress_map", "eth0.5", "1", "8"}, "^vconfig: number 8 is not in 0..7 range\n$"},
        {{"nfmark_to_priority", "eth0.5", "30"}, "^vconfig: number 30 is not in 0..29 range\n$"},
        {{"add", "eth0"}, "Usage: vconfig "},
        {{"add", "eth0", "5", "6"}, "Usage: vconfig "},
        {{"remove", "eth0.5"}, "Usage: vconfig "},
        {{"set_name_type", "PLUS_VID"}, "Usage: vconfig "},
        {{"rem"}, "Usage: vconfig "},
    };
    // Each request runs in a child process, because the builder is expected to exit with status 1
    // instead of returning. Only words[0] is printed on failure, as the "rem" row has no second
    // word.
    for (const row &r : rows)
        EXPECT_EXIT(request(r.words), ::testing::ExitedWithCode(1), r.message) << r.words[0];
}

}  // namespace
