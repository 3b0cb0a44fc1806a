// date: formats against coreutils date in fixed zones, every input form of
// the parser checked through the time it yields, and setting the clock only
// under strace's injection (the sandbox has no CAP_SYS_TIME anyway).
#include "rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The comparison runs in the shell and echoes a pair of outputs only when they differ, so 4 zones
// times 8 formats times 2 files, 64 comparisons, must leave nothing but the closing "done".
TEST(Date, FormatsAgreeWithCoreutils)
{
    // Shell words, quoted where needed.
    const char *formats[] = {"", "'+%Y-%m-%d %H:%M:%S'", "'+%a %b %e %j %U %s %z %Z'", "+", "+%%literal%n",
                             "-R", "-u", "-u '+%H:%M %Z'"};
    // 1000000000 is 2001-09-09 01:46:40 UTC, still the evening of 8 September in New York;
    // 1120000000 is 2005-06-28 23:06:40 UTC, already 29 June in Berlin and Kolkata. So the zone
    // changes the day as well as the hour.
    std::string script = "touch -d @1000000000 /tmp/ref; touch -d @1120000000 /tmp/summer\n";
    for (const char *zone : {"UTC0", "Europe/Berlin", "America/New_York", "Asia/Kolkata"}) {
        for (const char *format : formats) {
            for (const char *ref : {"/tmp/ref", "/tmp/summer"}) {
                std::string args = std::string("-r ") + ref + " " + format;
                // Command substitution drops trailing newlines, so the one from a final %n takes
                // no part in the comparison.
                script += "a=$(TZ=" + std::string(zone) + " $Z/date " + args + "); b=$(TZ=" + zone +
                          " /bin/date " + args + "); [ \"$a\" = \"$b\" ] || echo " +
                          shell_quote(std::string(zone) + " " + args) + " \"<$a> <$b>\"\n";
            }
        }
    }
    sandbox_result r = run_fileutils_script(script + "echo done\n");
    EXPECT_EQ(r.out, "done\n") << r;
}

TEST(Date, IsoAndOwnForms)
{
    // $o stays unquoted so that '-u -Iseconds' splits into two options. Berlin is two hours ahead
    // of UTC at this moment, hence 03:46:40 without -u and 01:46:40 with it. Text after %f is
    // ignored: both %f formats print the same line.
    sandbox_result r = run_fileutils_script(
        "touch -d @1000000000 /tmp/ref\n"
        "for o in -I -Idate -Ihours -Iminutes -Iseconds '-u -Iseconds' '-u -Ihours' '+%f' '+%fignored'; do\n"
        "  TZ=Europe/Berlin $Z/date -r /tmp/ref $o\n"
        "done\n"
        "TZ=UTC0 $Z/date -r /tmp/ref -Ifortnight; echo status $?\n"
        "$Z/date -R -I; echo status $?\n"
        "$Z/date -d 1:00 -s 2:00; echo status $?\n");
    EXPECT_EQ(r.out, "2001-09-09\n2001-09-09\n2001-09-09T03+0200\n2001-09-09T03:46+0200\n"
                     "2001-09-09T03:46:40+0200\n2001-09-09T01:46:40UTC\n2001-09-09T01UTC\n"
                     "2001.09.09-03:46:40\n2001.09.09-03:46:40\n"
                     "status 1\nstatus 1\nstatus 1\n")
        << r;
}

// Each input form, on the date of a reference file (2001-01-01 12:34:56),
// against coreutils' reading of the same moment.
TEST(Date, InputForms)
{
    struct form_case {
        const char *input;
        const char *same_as; // for coreutils date -d; empty: "invalid date"
    } cases[] = {
        {"09090146", "2001-09-09 01:46:00"},
        {"09090146.30", "2001-09-09 01:46:30"},
        {"090901462003", "2003-09-09 01:46:00"},
        {"090901462003.07", "2003-09-09 01:46:07"},
        {"0909014699", "1999-09-09 01:46:00"},  // a year below 1900 counts from 1900
        {"09090146103", "2003-09-09 01:46:00"},
        {"0909014630", ""},                     // 1930: before the epoch
        {"10:20", "2001-01-01 10:20:00"},
        {"10:20:30", "2001-01-01 10:20:30"},
        {"9.9-1:46", "2001-09-09 01:46:00"},
        {"9.9-1:46:40", "2001-09-09 01:46:40"},
        {"2003.4.5-6:07", "2003-04-05 06:07:00"},
        {"2003.4.5-6:07:08", "2003-04-05 06:07:08"},
        {"0909", ""},
        {"junk", ""},
        {"1:2:3:4", ""},
        {"09090146x", ""},
        {"10:20 and more", ""},
        {"", ""},
    };
    std::string script = "touch -d '2001-01-01 12:34:56' /tmp/ref; export TZ=Europe/Berlin\n";
    for (const form_case &c : cases) {
        script += "echo " + shell_quote("== " + std::string(c.input)) + "\n";
        // Error text is sent to stdout so that it lands in the block of its own input. Each block
        // then holds two halves of the same shape, the tested result and the expected one, both
        // closed by a status line.
        script += "$Z/date -r /tmp/ref -d " + shell_quote(c.input) + " +%s 2>&1; echo status $?\n";
        if (*c.same_as)
            script += "/bin/date -d " + shell_quote(c.same_as) + " +%s; echo status 0\n";
        else
            script += "echo " + shell_quote("date: invalid date '" + std::string(c.input) + "'") +
                      "; echo status 1\n";
    }
    // This extra block is the + 1 in the count below. Its format has no time fields, and midnight
    // is expected, not the 12:34:56 of the reference file.
    script += "echo '== strptime'\n$Z/date -r /tmp/ref -D '%Y%m%d' -d 20030405 +%s; echo status $?\n"
              "/bin/date -d '2003-04-05 00:00:00' +%s; echo status 0\n";
    sandbox_result r = run_fileutils_script(script);
    auto blocks = split_blocks(r.out);
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0]) + 1) << r;
    for (const auto &[name, body] : blocks) {
        // The first half ends at the newline after the first "status". Were that word missing,
        // half would wrap from npos to 0, and an empty string would be compared with the whole
        // body.
        size_t half = body.find("status");
        half = body.find('\n', half) + 1;
        EXPECT_EQ(body.substr(0, half), body.substr(half)) << name;
    }
}

TEST(Date, SettingTheClockUnderInjection)
{
    // An injected call never reaches the kernel, so the clock stays as it is. The trace goes to a
    // file, apart from date's own output; its tv_sec shows the time asked for, and its line count
    // shows how many clock calls were made.
    sandbox_result r = run_fileutils_script(
        "export TZ=UTC0\n"
        "trace() { strace -qq -f -o /tmp/trace -e trace=clock_settime,settimeofday \"$@\"; echo status $?; "
        "grep -o 'tv_sec=[0-9]*' /tmp/trace; grep -c . /tmp/trace; }\n"
        "trace -e inject=clock_settime,settimeofday:retval=0 $Z/date -s 090901462001.40\n"
        "trace -e inject=clock_settime,settimeofday:retval=0 $Z/date 090901462001.40 +%s\n"
        "touch -d @0 /tmp/zero\n"
        "trace -e inject=clock_settime,settimeofday:error=EPERM $Z/date -s 10:20 -r /tmp/zero +%T\n"
        "trace $Z/date -d 10:20 -r /tmp/zero +%T\n"
        "$Z/date 0101000070 +%s; echo status $?\n");
    // 10:20 on the day of /tmp/zero is 10 * 3600 + 20 * 60 = 37200. The -d run must make no clock
    // call, hence its count of 0.
    EXPECT_EQ(r.out, "Sun Sep  9 01:46:40 UTC 2001\nstatus 0\ntv_sec=1000000000\n1\n"
                     "1000000000\nstatus 0\ntv_sec=1000000000\n1\n"
                     "10:20:00\nstatus 0\ntv_sec=37200\n1\n"
                     "10:20:00\nstatus 0\n0\n"
                     "0\nstatus 0\n")
        << r;
    // Without CAP_SYS_TIME the real call fails; the time is still printed.
    EXPECT_EQ(r.err, "date: cannot set date: Operation not permitted\n"
                     "date: cannot set date: Operation not permitted\n")
        << r;
}

} // namespace
