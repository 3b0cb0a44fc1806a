// cat against coreutils cat: the same bytes and exit status.
#include "rig.h"

#include <gtest/gtest.h>

namespace {

TEST(Cat, SameOutputAsCoreutils)
{
    // Each string is the rest of a command line, redirection included. A lone "-" puts standard
    // input between the files, and loop is a link to itself that cannot be opened.
    const char *cases[] = {
        "a b",        "a - b < in", "-u a",       "a nothing b", "< in",
        "- < in",     "-- a",       "dir a",      "empty empty", "loop a",
    };
    // The random input is made once, so both tools read the same bytes. File b has no final
    // newline, which would expose one added when files are joined.
    std::string script = "cd /tmp && printf 'first\\n' > a && printf 'no newline' > b && head -c 100000 "
                         "/dev/urandom > in && mkdir dir && : > empty && ln -s loop loop\n";
    for (const char *c : cases) {
        script += "echo " + shell_quote(std::string("== ") + c) + "\n";
        // The pipeline yields the status of md5sum, not of cat, so a second run is needed to get
        // cat's own.
        script += "printf 'bytes %s\\n' \"$($Z/cat " + std::string(c) + " 2>/dev/null | md5sum)\"\n";
        script += "$Z/cat " + std::string(c) + " >/dev/null 2>&1; echo status $?\n";
        script += "printf 'bytes %s\\n' \"$(/bin/cat " + std::string(c) + " 2>/dev/null | md5sum)\"\n";
        script += "/bin/cat " + std::string(c) + " >/dev/null 2>&1; echo status $?\n";
    }
    sandbox_result r = run_fileutils_script(script);
    auto blocks = split_blocks(r.out);
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0])) << r;
    for (const auto &[name, body] : blocks) {
        size_t half = body.find("status");
        // The body is bytes, status, bytes, status; the end of the first status line is the
        // middle.
        half = body.find('\n', half) + 1;
        EXPECT_EQ(body.substr(0, half), body.substr(half)) << name;
    }
}

TEST(Cat, Messages)
{
    // A file that fails in the middle must not stop the rest, so x appears twice. /dev/full fails
    // every write with "No space left on device".
    sandbox_result r = run_fileutils_script("cd /tmp && echo x > a && ln -s loop loop\n"
                                            "$Z/cat a nothing loop a; echo status $?\n"
                                            "$Z/cat a > /dev/full; echo status $?\n");
    EXPECT_EQ(r.out, "x\nx\nstatus 1\nstatus 1\n");
    EXPECT_EQ(r.err, "cat: can't open 'nothing': No such file or directory\n"
                     "cat: can't open 'loop': Too many levels of symbolic links\n"
                     "cat: write error: No space left on device\n");
}

} // namespace
