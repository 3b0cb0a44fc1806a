/*
 * Checks path joining and splitting, both CRC-32 table layouts and the reading of escape
 * sequences. Joined paths are heap strings and pass through a helper that copies and frees them,
 * while the splitting functions return pointers into their argument and are compared in place. The
 * tables are tested by computing a whole checksum with each.
 */
#include "libzv.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

namespace {

// Turns a null result into "(null)", so a refused name can be compared like a joined path.
std::string take(char *p)
{
    std::string s = p ? p : "(null)";
    free(p);
    return s;
}

TEST(PathsTest, Joining)
{
    EXPECT_EQ(take(concat_path_file("/", "x")), "/x");
    EXPECT_EQ(take(concat_path_file("", "x")), "/x");
    EXPECT_EQ(take(concat_path_file(nullptr, "x")), "/x");
    EXPECT_EQ(take(concat_path_file("a", "/b")), "a/b");
    EXPECT_EQ(take(concat_path_file("a/", "//b")), "a/b");
    EXPECT_EQ(take(concat_subpath_file("/d", "..")), "(null)");
    EXPECT_EQ(take(concat_subpath_file("/d", ".")), "(null)");
    EXPECT_EQ(take(concat_subpath_file("/d", "..x")), "/d/..x");
}

TEST(PathsTest, LastComponent)
{
    EXPECT_STREQ(zv_basename("/a/b"), "b");
    EXPECT_STREQ(zv_basename("b"), "b");
    EXPECT_STREQ(zv_basename("a/"), "");
    EXPECT_STREQ(zv_get_last_path_component_nostrip("/"), "/");
    EXPECT_STREQ(zv_get_last_path_component_nostrip("/bin/ls"), "ls");
    // Writable arrays, because the strip form overwrites trailing slashes with terminators.
    char p1[] = "a/b//", p2[] = "/", p3[] = "///";
    EXPECT_STREQ(zv_get_last_path_component_strip(p1), "b");
    EXPECT_STREQ(zv_get_last_path_component_strip(p2), "/");
    EXPECT_STREQ(zv_get_last_path_component_strip(p3), "/");
    EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);
    EXPECT_EQ(last_char_is("", '/'), nullptr);
    const char *t = "ab/";
    EXPECT_EQ(last_char_is(t, '/'), t + 2);
    EXPECT_EQ(last_char_is("ab", '/'), nullptr);
}

// Bitwise MSB-first CRC, independent of the tables.
uint32_t crc_bitwise_msb_first(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= (uint32_t)byte << 24;
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

TEST(PathsTest, Crc32Tables)
{
    // A null table makes the function allocate one, freed at the end; a given table is filled and
    // handed back.
    uint32_t *le = crc32_filltable(nullptr, 0);
    uint32_t be[256];
    EXPECT_EQ(crc32_filltable(be, 1), be);
    const std::string check = "123456789";
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : check)
        crc = le[(crc ^ c) & 0xFF] ^ (crc >> 8);
    EXPECT_EQ(~crc, 0xCBF43926u); // the standard check value of the reflected CRC-32
    // The MSB-first form takes its index from the top byte and shifts left, where the reflected
    // form above uses the low byte and shifts right.
    crc = 0xFFFFFFFFu;
    for (unsigned char c : check)
        crc = (crc << 8) ^ be[(crc >> 24) ^ c];
    EXPECT_EQ(~crc, 0xFC891918u); // the check value of the MSB-first form (bzip2)
    EXPECT_EQ(~crc, crc_bitwise_msb_first(check));
    free(le);
}

TEST(EscapeTest, Sequences)
{
    // The text starts after the backslash, and used counts the characters consumed. An unknown
    // sequence yields the backslash itself and consumes nothing. For "777", 077 is 63, and a third
    // digit would make 511.
    struct Case {
        const char *text;
        char value;
        int used;
    } cases[] = {
        {"n", '\n', 1}, {"t", '\t', 1}, {"\\", '\\', 1}, {"a", '\a', 1}, {"v", '\v', 1},
        {"x41z", 'A', 3}, {"x4", 4, 2}, {"xg", '\\', 0}, {"101", 'A', 3}, {"0", 0, 1},
        {"777", 077, 2},  // a third digit would pass 255: it is left unread
        {"1019", 'A', 3}, {"q", '\\', 0}, {"", '\\', 0},
    };
    for (auto &c : cases) {
        const char *p = c.text;
        EXPECT_EQ(zv_process_escape_sequence(&p), c.value) << c.text;
        EXPECT_EQ(p - c.text, c.used) << c.text;
    }
}

} // namespace
