// ls differs from coreutils on purpose (no sorting, numeric ids, no time, a
// fixed width of 80), so its output is checked byte for byte here, with
// coreutils stat and Python's os.listdir (the same getdents order) as oracles.
#include "rig.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string>
#include <vector>

namespace {

// Operands come out in the reverse of their order, files before directories.
TEST(Listing, LongFormOfOperands)
{
    // chmod follows chown because a change of owner can clear the set-user-ID bit. Mode 4604 gives
    // that bit without owner execute, shown as a capital S. The 5G size does not fit in 32 bits,
    // nor the minor number 70000 in 16.
    sandbox_result r = run_fileutils_script(
        "mkdir /tmp/l && cd /tmp/l && printf abc > a && ln -s a link && mknod c c 4 64 && "
        "mknod b b 259 70000 && mkdir d && touch d/x && chown 1234:56 a && chmod 4604 a && truncate -s 5G big\n"
        "$Z/ls -l a link c b d big /nothing; echo status $?\n");
    EXPECT_EQ(r.out, "-rw-r--r--    1 0        0       5368709120 big\n"
                     "brw-r--r--    1 0        0        259, 70000 b\n"
                     "crw-r--r--    1 0        0          4,  64 c\n"
                     "lrwxrwxrwx    1 0        0               1 link -> a\n"
                     "-rwS---r--    1 1234     56              3 a\n"
                     "\n"
                     "d:\n"
                     "-rw-r--r--    1 0        0               0 x\n"
                     "status 1\n");
    // A missing operand does not stop the listing: the others are still printed, and only the exit
    // status and this message tell of it.
    EXPECT_EQ(r.err, "ls: /nothing: No such file or directory\n");
}

// Every field of the long form, inode and blocks against coreutils stat, for
// a directory's entries in the reverse of the getdents order.
TEST(Listing, EntriesAgainstStatAndReaddirOrder)
{
    // Results go to /tmp/out so that they do not become entries of the listed directory. stat
    // counts blocks of 512 bytes, so its figure is halved to KiB. The name holding a newline
    // arrives from Python as two lines: "new" is turned back into the full name and "line" is
    // skipped.
    sandbox_result r = run_fileutils_script(
        "mkdir /tmp/l && cd /tmp/l && for i in $(seq 1 40); do echo $i > f$i; done && mkdir sub .hidden && "
        "ln -s f1 ln && mkfifo fifo && head -c 70000 /dev/zero > blocks && printf x > 'with blank' && "
        "touch \"$(printf 'new\\nline')\"\n"
        "mkdir /tmp/out; $Z/ls -lis > /tmp/out/ours\n"
        "/usr/bin/python3 -c 'import os\n"
        "for n in reversed(os.listdir(\".\")):\n"
        "    if not n.startswith(\".\"): print(n)' > /tmp/out/names\n"
        "while IFS= read -r n; do\n"
        "  [ \"$n\" = line ] && continue; [ \"$n\" = new ] && n=\"$(printf 'new\\nline')\"\n"
        "  set -- $(stat -c '%i %b %A %h %u %g %s' \"$n\")\n"
        "  l=$(printf '%7s %4s %-10s %4s %-8s %-8s%9s %s' $1 $(($2 / 2)) $3 $4 $5 $6 $7 \"$n\")\n"
        "  [ -L \"$n\" ] && l=\"$l -> $(readlink \"$n\")\"\n"
        "  printf '%s\\n' \"$l\"\n"
        "done < /tmp/out/names > /tmp/out/expected\n"
        "cmp /tmp/out/ours /tmp/out/expected && echo same; wc -l < /tmp/out/expected\n");
    // 46 entries; the name with a newline takes two lines.
    EXPECT_EQ(r.out, "same\n47\n") << r;
}

TEST(Listing, HiddenEntriesAndDirectoriesThemselves)
{
    // The first line of output is the oracle for the order of .h and v. The grep counts just "."
    // and "..", which -a adds and -A leaves out.
    sandbox_result r = run_fileutils_script(
        "mkdir -p /tmp/l/d && cd /tmp/l/d && touch .h v\n"
        "/usr/bin/python3 -c 'import os; print(\" \".join(reversed(os.listdir(\".\"))))'\n"
        "$Z/ls -1 | tr '\\n' ' '; echo\n"
        "$Z/ls -1A | tr '\\n' ' '; echo\n"
        "$Z/ls -1a | grep -c '^\\.\\.\\?$'\n"
        "cd /tmp/l && $Z/ls -1d d . && $Z/ls -ld d\n");
    std::string python = r.out.substr(0, r.out.find('\n'));
    // tr turns the last newline into a blank as well, hence the blank after the names. The size 80
    // is tmpfs counting 20 bytes for each of ".", "..", .h and v.
    EXPECT_EQ(r.out, python + "\nv \n" + python + " \n2\n.\nd\ndrwxr-xr-x    2 0        0              80 d\n") << r;
}

std::string cell(const std::string &name, size_t width)
{
    // name must not be longer than width: the unsigned difference would wrap to a huge length and
    // the string constructor would throw.
    return name + std::string(width - name.size(), ' ');
}

TEST(Listing, ColumnsDownAndAcross)
{
    // Longest name 10 characters: cells of 12, six columns in 80.
    std::vector<std::string> names; // as listed: the reverse of the operands
    std::string operands;
    for (int i = 1; i <= 14; i++) {
        std::string n = "n" + std::to_string(i) + (i == 3 ? "abcdefgh" : "");
        operands += " " + n;
        // Inserting at the front makes names[0] "n14" and names[13] "n1".
        names.insert(names.begin(), n);
    }
    // stat gets n2 before n1 because ls lists its operands in reverse; the inode numbers then come
    // in the order of the cells.
    sandbox_result r = run_fileutils_script("mkdir /tmp/l && cd /tmp/l && touch" + operands + "\n$Z/ls -C" +
                                            operands + "\necho --\n$Z/ls -x" + operands +
                                            "\necho --\n$Z/ls -Cis n1 n2; stat -c %i n2 n1\n");
    std::string down, across;
    for (int row = 0; row < 3; row++) { // 14 names in 3 rows of at most 5 columns
        for (int col = 0; col < 5 && col * 3 + row < 14; col++) {
            // The last name of a row gets no padding. In row 2 that is already index 11, since 11
            // + 3 reaches 14.
            bool last = col == 4 || col * 3 + row + 3 >= 14;
            down += last ? names[col * 3 + row] : cell(names[col * 3 + row], 12);
        }
        down += "\n";
    }
    for (int row = 0; row < 3; row++) { // 6 across
        // The rows hold 6, 6 and 2 names; index 13 ends the short one.
        for (int col = 0; col < 6 && row * 6 + col < 14; col++) {
            bool last = col == 5 || row * 6 + col == 13;
            across += last ? names[row * 6 + col] : cell(names[row * 6 + col], 12);
        }
        across += "\n";
    }
    // With -i and -s a cell grows by 8 and 5.
    size_t tail = r.out.rfind("--\n");
    ASSERT_NE(tail, std::string::npos) << r;
    std::string last = r.out.substr(tail + 3);
    char ino2[32] = "", ino1[32] = "";
    // Skips the line printed by ls and reads the two inode numbers from stat. The limit of 31
    // leaves room for the terminator.
    sscanf(last.c_str() + last.find('\n') + 1, "%31s %31s", ino2, ino1);
    char expected[128];
    snprintf(expected, sizeof(expected), "%7s    0 n2  %7s    0 n1\n", ino2, ino1);
    EXPECT_EQ(r.out, down + "--\n" + across + "--\n" + expected + ino2 + "\n" + ino1 + "\n") << r;
}

TEST(Listing, ColumnsOnATerminalOnePerLineOtherwise)
{
    // script gives ls a terminal, which ends lines with a carriage return and a newline; tr
    // removes the former. In the last command -x wins because it comes last.
    sandbox_result r = run_fileutils_script("mkdir /tmp/l && cd /tmp/l && touch a b c\n"
                                            "/usr/bin/python3 -c 'import os; print(*reversed(os.listdir()))'\n"
                                            "script -qec \"$Z/ls\" /dev/null | tr -d '\\r'\n"
                                            "$Z/ls | tr '\\n' ' '; echo\n"
                                            "$Z/ls -C -1 -l -x | tr '\\n' ' '; echo\n");
    std::string order = r.out.substr(0, r.out.find('\n')); // "x y z"
    std::string cells = order;
    // Cells are one character plus two blanks. Moving on by 3 passes both blanks and the next
    // name; otherwise the second blank would be found again and the loop would never end.
    for (size_t pos = 0; (pos = cells.find(' ', pos)) != std::string::npos; pos += 3)
        cells.replace(pos, 1, "  ");
    EXPECT_EQ(r.out, order + "\n" + cells + "\n" + order + " \n" + cells + " \n") << r;
}

TEST(Listing, FollowingLinks)
{
    // A link to a directory given as operand is listed as itself with -1 and -l, but followed with
    // -C or -L.
    sandbox_result r = run_fileutils_script("mkdir -p /tmp/l/d && cd /tmp/l && touch d/in && ln -s d ld && "
                                            "ln -s nowhere dangling\n"
                                            "$Z/ls -1 ld; $Z/ls -1L ld; $Z/ls -C ld; $Z/ls -L dangling; echo status $?\n"
                                            "$Z/ls -l ld | cut -c1\n");
    EXPECT_EQ(r.out, "ld\nin\nin\nstatus 1\nl\n") << r;
    EXPECT_EQ(r.err, "ls: dangling: No such file or directory\n");
}

TEST(Listing, UnreadableDirectory)
{
    // Root could read the directory despite mode 0, so ls runs under another user id with no
    // supplementary groups.
    sandbox_result r = run_fileutils_script(
        "mkdir -p /tmp/l/locked /tmp/l/open && touch /tmp/l/open/f && chmod 0 /tmp/l/locked && cd /tmp/l\n"
        "setpriv --reuid=65534 --regid=65534 --clear-groups $Z/ls locked open; echo status $?\n");
    // The heading comes before the directory is opened.
    EXPECT_EQ(r.out, "open:\nf\n\nlocked:\nstatus 1\n") << r;
    EXPECT_EQ(r.err, "ls: locked: Permission denied\n");
}

} // namespace
