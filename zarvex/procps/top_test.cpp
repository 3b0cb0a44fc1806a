/*
 * Checks the text parsers and the fixed-point percentages behind top's figures on literal input,
 * without reading a live system. The parser tests hand over a string and compare the filled struct
 * field by field, covering several kernel formats, missing keys and unreadable text. The
 * percentage tests first turn totals or tick deltas into a scale and shift, then apply that factor
 * to single values and compare the result with a floating-point calculation. Each test builds its
 * own inputs, so no state passes between tests and their order does not matter.
 */
#include "top.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

namespace {

// ---- meminfo -------------------------------------------------------------------

TEST(TopMeminfo, CurrentKernelsWithMemAvailable)
{
    // MemAvailable as third line shifted a parse by position: buff and
    // cached came out wrong.
    top_memory m;
    top_parse_meminfo("MemTotal:        4028880 kB\n"
                      "MemFree:          218344 kB\n"
                      "MemAvailable:    2810428 kB\n"
                      "Buffers:          196736 kB\n"
                      "Cached:          2367224 kB\n"
                      "SwapCached:         9876 kB\n"
                      "Active:          1779112 kB\n"
                      "Shmem:             47344 kB\n",
                      &m);
    EXPECT_EQ(m.total, 4028880u);
    EXPECT_EQ(m.free, 218344u);
    // used is derived as total less free, here 3810536, so buffers and page cache count as used.
    EXPECT_EQ(m.used, 4028880u - 218344u);
    EXPECT_EQ(m.shared, 0u); // only the old MemShared key counts
    EXPECT_EQ(m.buffers, 196736u);
    // SwapCached also ends in "Cached:" and comes later, so a loose key match would give 9876
    // here.
    EXPECT_EQ(m.cached, 2367224u);
}

TEST(TopMeminfo, OldKernelsWithMemShared)
{
    top_memory m;
    top_parse_meminfo("MemTotal:        30000 kB\n"
                      "MemFree:          1000 kB\n"
                      "MemShared:         700 kB\n"
                      "Buffers:           300 kB\n"
                      "Cached:           9000 kB\n",
                      &m);
    EXPECT_EQ(m.used, 29000u);
    EXPECT_EQ(m.shared, 700u);
    EXPECT_EQ(m.buffers, 300u);
    EXPECT_EQ(m.cached, 9000u);
}

TEST(TopMeminfo, KeysInAnotherOrderAndMissing)
{
    top_memory m;
    // Cached comes before MemFree, and an unknown key without a kB unit stands between them;
    // neither may disturb the lookup.
    top_parse_meminfo("MemTotal: 1000 kB\nCached: 40 kB\nHugePages_Total: 0\nMemFree: 100 kB\n", &m);
    EXPECT_EQ(m.total, 1000u);
    EXPECT_EQ(m.free, 100u);
    EXPECT_EQ(m.cached, 40u);
    EXPECT_EQ(m.buffers, 0u);
}

TEST(TopMeminfo, KernelTwoFourTableInBytes)
{
    top_memory m;
    // The table is in bytes and the struct in KiB, so each column is divided by 1024: 30408704
    // becomes 29696.
    top_parse_meminfo("        total:    used:    free:  shared: buffers:  cached:\n"
                      "Mem:  31457280 30408704  1048576   716800   307200  9216000\n"
                      "Swap:        0        0        0\n"
                      "MemTotal:        30720 kB\n",
                      &m);
    EXPECT_EQ(m.total, 30720u);
    EXPECT_EQ(m.used, 29696u);
    EXPECT_EQ(m.free, 1024u);
    EXPECT_EQ(m.shared, 700u);
    EXPECT_EQ(m.buffers, 300u);
    EXPECT_EQ(m.cached, 9000u);
}

TEST(TopMeminfo, UnreadableTextGivesZeros)
{
    top_memory m;
    // The same struct is reused and never initialised here, so the parser itself has to write the
    // zeros. The last text is a known key with no colon or value.
    for (const char *text : {"", "garbage", "x\ny\n", "MemTotal"}) {
        top_parse_meminfo(text, &m);
        EXPECT_EQ(m.total, 0u) << text;
        EXPECT_EQ(m.cached, 0u) << text;
    }
}

// ---- the stat file's cpu line ----------------------------------------------------

TEST(TopCpuLine, EightCountersAndGuestFieldsIgnored)
{
    top_cpu_sample c;
    // The two 900s after the eighth counter must stay out of the total, and reading must not run
    // on into the cpu0 line.
    ASSERT_TRUE(top_parse_cpu_line("cpu  10 20 30 400 50 6 7 8 900 900\ncpu0 1 2 3 4\n", &c));
    EXPECT_EQ(c.usr, 10u);
    EXPECT_EQ(c.nic, 20u);
    EXPECT_EQ(c.sys, 30u);
    EXPECT_EQ(c.idle, 400u);
    EXPECT_EQ(c.iowait, 50u);
    EXPECT_EQ(c.irq, 6u);
    EXPECT_EQ(c.softirq, 7u);
    EXPECT_EQ(c.steal, 8u);
    EXPECT_EQ(c.total, 531u);
    // 531 less idle 400 and I/O wait 50.
    EXPECT_EQ(c.busy, 81u);
}

TEST(TopCpuLine, OldKernelsWithFourCounters)
{
    top_cpu_sample c;
    ASSERT_TRUE(top_parse_cpu_line("cpu  1 2 3 4\n", &c));
    EXPECT_EQ(c.total, 10u);
    EXPECT_EQ(c.busy, 6u);
    EXPECT_EQ(c.iowait, 0u);
}

TEST(TopCpuLine, TooFewCountersOrNoCpuLine)
{
    top_cpu_sample c;
    EXPECT_FALSE(top_parse_cpu_line("cpu  1 2 3\n", &c));
    // Five numbers would be enough, so this fails on the label alone.
    EXPECT_FALSE(top_parse_cpu_line("intr 1 2 3 4 5\n", &c));
    EXPECT_FALSE(top_parse_cpu_line("", &c));
}

TEST(TopCpuLine, CountersBeyondThirtyTwoBits)
{
    top_cpu_sample c;
    // Both counters exceed 4294967295, so a 32-bit step anywhere in the parse would truncate them.
    ASSERT_TRUE(top_parse_cpu_line("cpu  5000000000 0 0 7000000000\n", &c));
    EXPECT_EQ(c.usr, 5000000000ull);
    EXPECT_EQ(c.total, 12000000000ull);
}

// ---- fixed-point percentages against floating point ------------------------------

TEST(TopFixedPoint, MemoryShareOfBoardSizedMemories)
{
    for (unsigned long total : {8192ul, 16384ul, 30000ul, 32768ul, 65536ul, 123457ul, 131072ul, 262144ul}) {
        top_fixed_point f = top_memory_factor(total);
        // Takes at most 97 or so evenly spread sizes; the + 1 keeps the step from becoming 0 for
        // small totals.
        for (unsigned long vsz = 0; vsz <= total; vsz += total / 97 + 1) {
            double expected = vsz * 100.0 / total;
            EXPECT_NEAR(top_percent(f, vsz), expected, 1.0) << "total " << total << " vsz " << vsz;
        }
    }
}

TEST(TopFixedPoint, MemoryFactorOfZeroOrHugeTotals)
{
    // A meminfo without MemTotal must not divide by zero.
    top_fixed_point f = top_memory_factor(0);
    // A negative shift count is undefined in C++. The call below has no expected value: it only
    // has to finish.
    EXPECT_GE(f.shift, 0);
    top_percent(f, 1000);
    f = top_memory_factor(1ul << 30);
    EXPECT_EQ(top_percent(f, 1ul << 29), 0u); // the scale truncates to 0 beyond 200 GiB
}

// One sample interval: busy and total ticks, the ticks used by all processes, and those of the
// process being measured.
struct cpu_case {
    uint64_t busy, total, used_sum, used;
};

TEST(TopFixedPoint, CpuShareAgainstFloatingPoint)
{
    const cpu_case cases[] = {
        {100, 100, 100, 100}, {100, 100, 100, 50},  {50, 200, 50, 50},     {1000, 1000, 400, 300},
        {3, 500, 3, 1},       {499, 500, 600, 300}, {250, 1000, 10, 5},
        {400, 800, 1000, 999}, {10, 10000, 10, 10}, {1234, 5678, 1500, 12}, {6000, 12000, 6000, 3000},
    };
    for (const cpu_case &c : cases) {
        top_fixed_point f = top_cpu_factor(c.busy, c.total, c.used_sum);
        // The divisor is never less than the busy ticks. With busy 250, total 1000, used_sum 10
        // and used 5, the share is 5/250 of 25 %, so 0.5 %, not half of the busy time.
        double sum = c.used_sum < c.busy ? c.busy : c.used_sum;
        double expected = c.used / sum * c.busy / c.total * 100.0;
        EXPECT_NEAR(top_percent(f, c.used), expected, 1.0)
            << "busy " << c.busy << " total " << c.total << " sum " << c.used_sum << " used " << c.used;
    }
}

TEST(TopFixedPoint, CpuSharesOfAllProcessesAddUpToBusyTime)
{
    // Ten processes sharing 600 of 1000 ticks: their shares add up to 60 %.
    top_fixed_point f = top_cpu_factor(600, 1000, 600);
    unsigned sum = 0;
    for (int i = 0; i < 10; i++)
        sum += top_percent(f, 60);
    // Each share is 6 %, and rounding may move each by up to half a point, hence 5 for ten of
    // them.
    EXPECT_NEAR(sum, 60u, 5u);
}

TEST(TopFixedPoint, CpuFactorOfHostileCounters)
{
    // No time passed, or deltas whose low 16 bits are zero: no division by
    // zero and no negative shift.
    for (cpu_case c : {cpu_case{0, 0, 0, 0}, cpu_case{100, 65536, 0, 5}, cpu_case{65536, 65536, 65536, 9},
                       cpu_case{1, 1, UINT32_MAX, UINT32_MAX}}) {
        top_fixed_point f = top_cpu_factor(c.busy, c.total, c.used_sum);
        EXPECT_GE(f.shift, 0);
        // Shifting a 64-bit value by 64 or more is undefined.
        EXPECT_LT(f.shift, 64);
        top_percent(f, c.used);
    }
}

TEST(TopFixedPoint, RoundsToNearest)
{
    // The factor is {scale, shift}, so this is 1 * 3 / 2.
    EXPECT_EQ(top_percent({3, 1}, 1), 2u);  // 1.5 up
    EXPECT_EQ(top_percent({5, 2}, 1), 1u);  // 1.25 down
    EXPECT_EQ(top_percent({7, 0}, 3), 21u); // no fraction
}

} // namespace
