// Flow-report values, hexadecimal fields, the quoted board number and the
// queue record layout.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>

#include "tarnell.h"

namespace {

// Feeds tables of values straight to the formatters, the hexadecimal parsers and the shell
// quoting, with no server or stick running. The expected flow-report strings are complete shell
// commands, so a change of spacing, target file or redirection fails as surely as a wrong number.
// rate() and total() only fix the name and buffer, leaving the cases to list values.
std::string rate(unsigned v)
{
    char out[128];
    at_format_rate(out, sizeof out, "CurrentUpstreamRate", v, ">");
    return out;
}

std::string total(unsigned high, unsigned low)
{
    char out[128];
    at_format_total(out, sizeof out, "UpLoadData", high, low);
    return out;
}

TEST(FlowFormats, Rates)
{
    // The unit is chosen before rounding: 1048575 is still below 1048576, so it is divided by 1024
    // and 1023.999 prints as 1024.0Kbps.
    struct {
        unsigned value;
        const char *text;
    } cases[] = {
        {0, "0bps"}, {1023, "1023bps"}, {1024, "1.0Kbps"}, {1536, "1.5Kbps"},
        {1048575, "1024.0Kbps"}, {1048576, "1.0Mbps"}, {0xffffffffu, "4096.0Mbps"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rate(c.value), std::string("echo CurrentUpstreamRate=") + c.text + " > /var/at/datastatics");
    char out[128];
    at_format_rate(out, sizeof out, "CurrentDownstreamRate", 5, ">>");
    EXPECT_STREQ(out, "echo CurrentDownstreamRate=5bps >> /var/at/datastatics");
}

TEST(FlowFormats, Totals)
{
    // high counts units of 4 GB: {2, 0x80000000} is 8 GB plus 2 GB, hence 10.0GB.
    struct {
        unsigned high, low;
        const char *text;
    } cases[] = {
        {0, 0, "0B"}, {0, 1023, "1023B"}, {0, 1024, "1.0KB"}, {0, 1048575, "1024.0KB"},
        {0, 1048576, "1.0MB"}, {0, 1073741823, "1024.0MB"}, {0, 1073741824, "1.0GB"},
        {1, 0, "4.0GB"}, {2, 0x80000000u, "10.0GB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(total(c.high, c.low), std::string("echo UpLoadData=") + c.text + " >> /var/at/datastatics");
}

TEST(FlowFormats, HexFields)
{
    // One bad character, sign or blank makes the whole field 0, so a caller cannot tell a bad
    // field from a real zero.
    struct {
        const char *text;
        unsigned value;
    } cases[] = {
        {"", 0}, {"00000400", 1024}, {"1a2B", 0x1a2b}, {"0000000g", 0}, {"-1", 0}, {" 12", 0},
        {"00000000000000000000001A", 0x1a},   // leading zeros do not count
        {"11111111111111111", 0},             // more than 16 digits
        {"123456789", 0x23456789},            // accumulated in 32 bits
    };
    for (const auto &c : cases)
        EXPECT_EQ(at_hex_to_uint(c.text), c.value) << c.text;
    unsigned high = 9, low = 9;
    at_hex64_split("0000000100000400", &high, &low);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 1024u);
    // Nine digits are not split: both halves are overwritten with 0, replacing the 1 and 1024 left
    // by the call before.
    at_hex64_split("100000400", &high, &low);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(low, 0u);
}

TEST(BoardNumber, QuotedAsOneLiteralShellWord)
{
    // Nothing expands inside single quotes. A quote in the text closes the word, adds an escaped
    // quote and reopens it; control characters are dropped.
    struct {
        const char *text;
        const char *word;
    } cases[] = {
        {"BoardNum=353142030000000", "'BoardNum=353142030000000'"},
        {"BoardNum=$(touch /x)`id`\\", "'BoardNum=$(touch /x)`id`\\'"},
        {"BoardNum=a'b", "'BoardNum=a'\\''b'"},
        {"BoardNum=a\r\nb\x1b", "'BoardNum=ab'"},
    };
    for (const auto &c : cases) {
        char out[160];
        ASSERT_GT(at_quote_shell_word(out, sizeof out, c.text), 0);
        EXPECT_STREQ(out, c.word);
    }
    // The quoted word needs 12 characters and a terminator, so 8 bytes give -1 instead of a word
    // without its closing quote.
    char small[8];
    EXPECT_EQ(at_quote_shell_word(small, sizeof small, "BoardNum=1"), -1);
}

TEST(QueueRecord, LayoutSharedWithClients)
{
    // Request and answer bodies both start at byte 32, so they share one header and overlay each
    // other.
    EXPECT_EQ(sizeof(at_msg_record), 2192u);
    EXPECT_EQ(offsetof(at_msg_record, pid), 4u);
    EXPECT_EQ(offsetof(at_msg_record, cmd_kind), 8u);
    EXPECT_EQ(offsetof(at_msg_record, reserved), 12u);
    EXPECT_EQ(offsetof(at_msg_record, drop_matches), 24u);
    EXPECT_EQ(offsetof(at_msg_record, body.req.cmd), 32u);
    EXPECT_EQ(offsetof(at_msg_record, body.rsp.result), 32u);
    EXPECT_EQ(offsetof(at_msg_record, body.rsp.pad), 2185u);
}

} // namespace
