// The request records of the board and service-multiplexing drivers, seen
// through a recording stand-in for the drivers' entry (it replaces the real
// platform_ioctl in this test program), and the module parameter text.
#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <vector>

namespace {

// Puts a version of the drivers' entry in place that copies each request record into a shared list
// and returns a preset result and errno, so the exact bytes sent can be compared without the
// hardware. The Drivers fixture resets that shared state before each of its tests; a test then
// sets the answer if it wants a failure, calls a builder or sender and looks at the list. The
// module option text involves no driver and is checked from a plain table.
struct recorded_call {
    unsigned long request;
    std::vector<unsigned char> bytes;
    std::string in_text, out_text;  // the board request's buffers, read during the call
};
std::vector<recorded_call> calls;
// Result and errno of the next calls: 0 for success, or -1 with the reason in answer_errno.
int answer = 0;
int answer_errno = 0;

}  // namespace

int platform_ioctl(int, unsigned long request, void *arg)
{
    recorded_call call{request, {}, {}, {}};
    // The record's size follows from the request code, so a request other than the power one is
    // read as a smux_ioctl_args.
    size_t size = request == KELP_IOCTL_POWER ? sizeof(kelp_ioctl_args) : sizeof(smux_ioctl_args);
    const unsigned char *p = static_cast<const unsigned char *>(arg);
    call.bytes.assign(p, p + size);
    if (request == KELP_IOCTL_POWER) {
        const kelp_ioctl_args *req = static_cast<const kelp_ioctl_args *>(arg);
        // The record holds only pointers into the sender's stack, so the texts have to be copied
        // before this call returns.
        call.in_text = req->in_buf;
        call.out_text = req->out_buf;
    }
    calls.push_back(call);
    // Set last, because the vector and string work above may itself change errno.
    errno = answer_errno;
    return answer;
}

namespace {

class Drivers : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        answer = 0;
        answer_errno = 0;
    }
};

int32_t field32(const std::vector<unsigned char> &bytes, size_t offset)
{
    int32_t v;
    memcpy(&v, bytes.data() + offset, 4);
    return v;
}

TEST_F(Drivers, BoardRequestCodeAndLayout)
{
    // Read-write, type 'B', number 0x13, 24 bytes (the size the board's
    // 32-bit record has).
    EXPECT_EQ((unsigned long)_IOWR('B', 0x13, unsigned char[24]), KELP_IOCTL_POWER);
    // With 8-byte pointers this is 16 + 16 = 32 bytes, with 4-byte pointers 8 + 16 = 24.
    EXPECT_EQ(sizeof(kelp_ioctl_args), 2 * sizeof(char *) + 4 * sizeof(int32_t));
    if (sizeof(void *) == 4)
        EXPECT_EQ(sizeof(kelp_ioctl_args), 24u);
}

TEST_F(Drivers, PowerRequestReachesTheDriverOnce)
{
    // /dev/null can be opened for reading and writing, which gets the sender past open to the
    // recorded call.
    ASSERT_EQ(kelp_send_power_request("/dev/null"), KELP_OK);
    ASSERT_EQ(calls.size(), 1u);
    const recorded_call &c = calls[0];
    EXPECT_EQ(c.request, 0xC0184213ul);
    // Both buffers an empty text, the three integers and the result zero.
    EXPECT_EQ(c.in_text, "");
    EXPECT_EQ(c.out_text, "");
    // The integers follow the two pointers; with 8-byte pointers the loop reads offsets 16, 20, 24
    // and 28.
    size_t ints = 2 * sizeof(char *);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(field32(c.bytes, ints + 4 * i), 0) << "field " << i;
}

TEST_F(Drivers, PowerRequestFailures)
{
    answer = -1;
    answer_errno = EIO;
    EXPECT_EQ(kelp_send_power_request("/dev/null"), KELP_REFUSED);
    EXPECT_EQ(errno, EIO);
    // Forgets the refused request, so the empty list below shows that a failed open sends nothing.
    calls.clear();
    EXPECT_EQ(kelp_send_power_request("/nonexistent/kelp"), KELP_NO_DEVICE);
    // answer_errno is still EIO, so ENOENT can only come from open.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(calls.empty());
}

std::vector<unsigned char> overlay_record(int32_t command, int32_t mode, const char *lower,
                                          const char *overlay)
{
    // The expected record is laid out by hand at offsets 0, 4, 8 and 24, without the struct, so a
    // moved field shows up as a difference. The names' terminating zeros come from the zero-filled
    // vector.
    std::vector<unsigned char> r(40, 0);
    memcpy(r.data(), &command, 4);
    memcpy(r.data() + 4, &mode, 4);
    memcpy(r.data() + 8, lower, strlen(lower));
    memcpy(r.data() + 24, overlay, strlen(overlay));
    return r;
}

TEST_F(Drivers, OverlayRequests)
{
    struct {
        int command, mode;
        const char *lower, *overlay;
    } cases[] = {
        {SMUX_CMD_ADD, SMUX_MODE_PPPOE, "eth0", "nas0"},
        {SMUX_CMD_ADD, SMUX_MODE_IPOE, "eth0.2", "nas0_1"},
        {SMUX_CMD_ADD, SMUX_MODE_BRIDGE, "abcdefghijklmno", "pqrstuvwxyzABCD"},  // 15: the most
        {SMUX_CMD_REM, 0, nullptr, "nas0"},
    };
    for (const auto &c : cases) {
        calls.clear();
        smux_ioctl_args req;
        memset(&req, 0xAA, sizeof(req));  // every byte not set must come out zero
        ASSERT_EQ(smux_build_request(&req, c.command, c.mode, c.lower, c.overlay), nullptr);
        ASSERT_EQ(smux_send_request(&req), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request, 0x89C2ul);
        EXPECT_EQ(calls[0].bytes, overlay_record(c.command, c.mode, c.lower ? c.lower : "", c.overlay))
            << c.overlay;
    }
}

TEST_F(Drivers, OverlayNamesThatDoNotFitAreNamed)
{
    smux_ioctl_args req;
    const char *long_name = "abcdefghijklmnop";  // 16
    // These compare pointers, not texts: the builder returns the very argument that did not fit.
    EXPECT_EQ(smux_build_request(&req, SMUX_CMD_ADD, 0, long_name, "nas0"), long_name);
    EXPECT_EQ(smux_build_request(&req, SMUX_CMD_ADD, 0, "eth0", long_name), long_name);
    EXPECT_EQ(smux_build_request(&req, SMUX_CMD_REM, 0, nullptr, long_name), long_name);
}

TEST_F(Drivers, OverlayRequestFailureKeepsTheReason)
{
    answer = -1;
    answer_errno = ENOTTY;
    smux_ioctl_args req;
    smux_build_request(&req, SMUX_CMD_REM, 0, nullptr, "nas0");
    EXPECT_EQ(smux_send_request(&req), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST(ModuleOptions, Text)
{
    struct {
        std::vector<const char *> args;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{"debug=1"}, "debug=1 "},
        {{"a b", "c"}, "\"a b\" c "},
        {{"x=1", "name=two words", "y"}, "x=1 \"name=two words\" y "},
        {{"tab\there"}, "tab\there "},  // only a blank asks for quotes
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        // module_option_text stops at a null pointer, so the case without arguments passes just
        // this one element.
        argv.push_back(nullptr);
        char *text = module_option_text(argv.data());
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

}  // namespace
