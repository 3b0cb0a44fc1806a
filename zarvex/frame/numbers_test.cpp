// Number converters and the keyword lookup.
#include "libzv.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <string>

namespace {

// The death tests match the whole of stderr from "sleep:" to the final newline and expect status
// 1, so the program name, exit status and log mode are set before each test.
struct XatoulTest : ::testing::Test {
    void SetUp() override
    {
        applet_name = "sleep";
        xfunc_error_retval = 1;
        die_sleep = 0;
        logmode = LOGMODE_STDIO;
    }
};

TEST_F(XatoulTest, AcceptsPlainDecimal)
{
    EXPECT_EQ(xatoul("0"), 0ul);
    EXPECT_EQ(xatoul("4294967295"), 4294967295ul);
    // The base is fixed at 10, so leading zeros do not switch to octal.
    EXPECT_EQ(xatoul("007"), 7ul);
    // Both ends of the range are inclusive: 10 and 20 pass here, while 9 and 21 die in
    // OutOfRangeDies.
    EXPECT_EQ(xatoul_range("10", 10, 20), 10ul);
    EXPECT_EQ(xatoul_range("20", 10, 20), 20ul);
    EXPECT_EQ(xatou16("65535"), 65535);
    EXPECT_EQ(xatoi_u("2147483647"), 2147483647u);
}

TEST_F(XatoulTest, KeepsErrnoOnSuccess)
{
    // The converter has to zero errno to notice an overflow, so a value set beforehand shows that
    // it is put back after a success.
    errno = EINTR;
    EXPECT_EQ(xatoul("12"), 12ul);
    EXPECT_EQ(errno, EINTR);
}

// The text becomes part of a regular expression. Unquoted, the '+' of "+5" would repeat the quote
// before it and the message would not match; quoted it becomes "\+5".
std::string regex_quoted(const char *text)
{
    std::string out;
    for (; *text; text++) {
        if (strchr("\\^$.|?*+()[]{}", *text))
            out += '\\';
        out += *text;
    }
    return out;
}

TEST_F(XatoulTest, InvalidTextsDie)
{
    // Signs and blanks in front are refused before strtoull could accept them. "12abc", "5 ",
    // "0x10" and "1.5" stop before their end, "" and "abc" convert nothing, and the last text
    // overflows 64 bits.
    const char *texts[] = {"12abc", "", "-1", " 5", "+5", "\t5", "5 ", "abc", "0x10", "1.5",
                           "99999999999999999999999"};
    for (const char *text : texts)
        EXPECT_EXIT(xatoul(text), ::testing::ExitedWithCode(1),
                    "^sleep: invalid number '" + regex_quoted(text) + "'\n$")
            << "text '" << text << "'";
}

TEST_F(XatoulTest, OutOfRangeDies)
{
    // Lambdas without captures convert to plain function pointers, so one loop can run converters
    // with different return types. The values lie one step outside their range, such as 65536
    // against 65535.
    struct {
        const char *what;
        void (*call)();
        const char *message;
    } cases[] = {
        {"xatou16", [] { xatou16("65536"); }, "number 65536 is not in 0..65535 range"},
        {"xatoul", [] { xatoul("4294967296"); }, "number 4294967296 is not in 0..4294967295 range"},
        {"xatoi_u", [] { xatoi_u("2147483648"); }, "number 2147483648 is not in 0..2147483647 range"},
        {"below", [] { xatoul_range("9", 10, 20); }, "number 9 is not in 10..20 range"},
        {"above", [] { xatoul_range("21", 10, 20); }, "number 21 is not in 10..20 range"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), std::string("^sleep: ") + c.message + "\n$")
            << c.what;
}

struct strto_row {
    const char *text;
    int base;
    bool is_signed;
    long long value;  // expected, as the function's own type converts it
    int error;        // errno afterwards
    int end;          // offset of the end position
};

constexpr long long ALL_ONES = -1;  // every bit set: ULONG_MAX or -1L

// A stop at a letter or digit is an error even if that digit is merely outside the base: "129" in
// base 8 stops at the 9, offset 2. Overflow outranks a separator, hence ERANGE for the ":1" row.
// In the last two rows the overflowing text is used up to its end, so strtol's clamped LONG_MAX or
// LONG_MIN is returned instead of all ones, with ERANGE still in errno.
const strto_row strto_rows[] = {
    {"123", 10, false, 123, 0, 3},
    {"12:34", 10, false, 12, EINVAL, 2},
    {"12.5", 10, false, 12, EINVAL, 2},
    {"12 ", 10, false, 12, EINVAL, 2},
    {"12a", 10, false, ALL_ONES, ERANGE, 2},
    {"129", 8, false, ALL_ONES, ERANGE, 2},
    {"ff", 16, false, 255, 0, 2},
    {"0x1f", 16, false, 31, 0, 4},
    {"0x1f", 0, false, 31, 0, 4},
    {"010", 0, false, 8, 0, 3},
    {"", 10, false, ALL_ONES, ERANGE, 0},
    {"-5", 10, false, ALL_ONES, ERANGE, 0},
    {"+5", 10, false, ALL_ONES, ERANGE, 0},
    {" 5", 10, false, ALL_ONES, ERANGE, 0},
    {"abc", 10, false, ALL_ONES, ERANGE, 0},
    {"99999999999999999999999", 10, false, ALL_ONES, ERANGE, 23},
    {"99999999999999999999999:1", 10, false, ALL_ONES, ERANGE, 23},
    {"-5", 10, true, -5, 0, 2},
    {"-12:3", 10, true, -12, EINVAL, 3},
    {"42", 10, true, 42, 0, 2},
    {"-", 10, true, ALL_ONES, ERANGE, 0},
    {"-x", 10, true, ALL_ONES, ERANGE, 0},
    {"--5", 10, true, ALL_ONES, ERANGE, 0},
    {" -5", 10, true, ALL_ONES, ERANGE, 0},
    {"+5", 10, true, ALL_ONES, ERANGE, 0},
    {"-5z", 10, true, ALL_ONES, ERANGE, 2},
    {"99999999999999999999999", 10, true, LONG_MAX, ERANGE, 23},
    {"-99999999999999999999999", 10, true, LONG_MIN, ERANGE, 24},
};

TEST(ZvStrto, Table)
{
    for (const strto_row &row : strto_rows) {
        char *end = nullptr;
        // A stale errno makes the rows that expect 0 prove that the function clears it itself.
        errno = EBADF;
        long long value;
        if (row.is_signed)
            value = zv_strtol(row.text, &end, row.base);
        else
            value = (long)zv_strtoul(row.text, &end, row.base);  // ULONG_MAX reads as -1
        // Read at once, because building the trace string below may change errno.
        int error = errno;
        SCOPED_TRACE(std::string(row.is_signed ? "zv_strtol" : "zv_strtoul") + " '" + row.text + "' base " +
                     std::to_string(row.base));
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(end - row.text, row.end);
    }
}

TEST(ZvStrto, EndPointerMayBeNull)
{
    errno = 0;
    EXPECT_EQ(zv_strtoul("77", nullptr, 10), 77ul);
    // '-' passes the first-character check of zv_strtol, but strtol then converts nothing, so the
    // ERANGE comes from the check on the stop position.
    EXPECT_EQ(zv_strtol("-", nullptr, 10), -1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(IndexInStrings, FindsExactWords)
{
    // The literal's own terminator follows the last \0 and forms the empty string that ends the
    // list. That is why the key "" gives -1: the end marker is not compared.
    static const char words[] = "add\0del\0delete\0";
    struct {
        const char *key;
        int index;
    } cases[] = {{"add", 0}, {"del", 1}, {"delete", 2}, {"de", -1}, {"Add", -1}, {"deletes", -1}, {"", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(index_in_strings(words, c.key), c.index) << c.key;
    EXPECT_EQ(index_in_strings("", "add"), -1);
}

}  // namespace
