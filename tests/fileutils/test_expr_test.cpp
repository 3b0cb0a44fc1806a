// test, [ and [[: a table of expressions answered by ours, coreutils test and
// dash's builtin (bash's where only it knows the operator); the answers (0, 1,
// 2) must agree. Where this system decides differently on purpose, the
// answer is checked on its own.
#include "rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test that needs files puts this text at the front of its script, so the later commands run
// in /tmp/t and can use bare names. The name "nothing" must stay uncreated: it is both the missing
// file of several cases and the target of the link "dangling". The two touch calls put old 1000
// seconds before new, so -nt and -ot don't depend on how fast the script runs.
const char fixture[] = R"sh(
mkdir -p /tmp/t && cd /tmp/t || exit 1
echo data > reg; : > empty; mkdir dir; mkfifo fifo; mknod chr c 1 3; mknod blk b 7 0
/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("sock")'
ln -s reg link; ln -s nothing dangling; ln reg hl
echo x > suid; chmod 4755 suid; echo x > sgid; chmod 2755 sgid; mkdir sticky; chmod 1777 sticky
echo x > exec; chmod 0755 exec; echo x > noexec; chmod 0644 noexec; echo x > other; chown 1234:1234 other
chmod 0640 other; mkdir dir000; chmod 0 dir000
touch -d @1000 old; touch -d @2000 new
)sh";

struct expr_case {
    std::vector<std::string> args;
    // Tested bit by bit with &, so the values below can be combined with |.
    int peers; // which peers to ask: coreutils, dash, bash
};

// Bits for the peers field. BOTH is COREUTILS | DASH (1 + 2 = 3) and does not include bash, which
// is asked only where a case says BASH.
const int BOTH = 3, COREUTILS = 1, DASH = 2, BASH = 4;

// No expected answer is stored here: a case passes when its peers and ours give the same status.
// File operands must match the names made by the fixture. The empty list {} runs test with no
// operands at all, while {""} passes one empty operand.
const expr_case cases[] = {
    // strings
    {{}, BOTH}, {{""}, BOTH}, {{"a"}, BOTH}, {{"-n"}, BOTH}, {{"-z"}, BOTH}, {{"!"}, BOTH},
    {{"-n", ""}, BOTH}, {{"-n", "a"}, BOTH}, {{"-z", ""}, BOTH}, {{"-z", "a"}, BOTH},
    {{"a", "=", "a"}, BOTH}, {{"a", "=", "b"}, BOTH}, {{"a", "==", "a"}, COREUTILS}, {{"a", "!=", "b"}, BOTH},
    {{"a", "<", "b"}, BASH}, {{"b", "<", "a"}, BASH}, {{"b", ">", "a"}, BASH}, {{"", "=", ""}, BOTH},
    {{"!", "a"}, BOTH}, {{"!", ""}, BOTH}, {{"!", "!", "a"}, BOTH}, {{"!", "a", "=", "a"}, BOTH},
    {{"!", "a", "=", "b"}, BOTH}, {{"!", "=", "x"}, BOTH}, {{"=", "=", "="}, BOTH},
    {{"a", "-a", "b"}, BOTH}, {{"a", "-a", ""}, BOTH}, {{"", "-o", "b"}, BOTH}, {{"", "-o", ""}, BOTH},
    {{"(", "a", ")"}, BOTH}, {{"(", "", "-o", "a", ")"}, BOTH}, {{"(", "a", ")", "-a", "(", "", ")"}, BOTH},
    {{"!", "(", "a", "=", "b", ")"}, BOTH}, {{"a", "=", "a", "-a", "b", "!=", "c"}, BOTH},
    {{"a", "-o", "b", "-a", ""}, BOTH}, {{"", "-a", "b", "-o", "c"}, BOTH}, {{"!", "", "-a", "b"}, BOTH},
    {{"-n", "-a", "-n"}, BOTH}, {{"x", "-o", "!", "y"}, BOTH},
    // integers
    {{"1", "-eq", "1"}, BOTH}, {{"1", "-eq", "2"}, BOTH}, {{"-1", "-lt", "0"}, BOTH}, {{"10", "-gt", "9"}, BOTH},
    {{"5", "-ge", "5"}, BOTH}, {{"5", "-le", "4"}, BOTH}, {{"3", "-ne", "3"}, BOTH}, {{" 7", "-eq", "7"}, BOTH},
    {{"7 ", "-eq", "7"}, COREUTILS}, {{"007", "-eq", "7"}, BOTH}, {{"1", "-eq", "a"}, BOTH},
    {{"", "-eq", "0"}, BOTH}, {{"1.5", "-eq", "1"}, BOTH}, {{"2147483648", "-gt", "2147483647"}, BOTH},
    {{"9223372036854775807", "-eq", "9223372036854775807"}, BOTH}, {{"-9223372036854775808", "-lt", "0"}, BOTH},
    {{"1", "-lt", "2", "-a", "3", "-gt", "4"}, BOTH},
    // files
    {{"-e", "reg"}, BOTH}, {{"-e", "nothing"}, BOTH}, {{"-f", "reg"}, BOTH}, {{"-f", "dir"}, BOTH},
    {{"-d", "dir"}, BOTH}, {{"-d", "reg"}, BOTH}, {{"-c", "chr"}, BOTH}, {{"-b", "blk"}, BOTH},
    {{"-b", "chr"}, BOTH}, {{"-p", "fifo"}, BOTH}, {{"-S", "sock"}, BOTH}, {{"-S", "fifo"}, BOTH},
    {{"-h", "link"}, BOTH}, {{"-L", "link"}, BOTH}, {{"-h", "reg"}, BOTH}, {{"-L", "dangling"}, BOTH},
    {{"-e", "dangling"}, BOTH}, {{"-f", "link"}, BOTH}, {{"-s", "reg"}, BOTH}, {{"-s", "empty"}, BOTH},
    {{"-s", "nothing"}, BOTH}, {{"-u", "suid"}, BOTH}, {{"-g", "sgid"}, BOTH}, {{"-k", "sticky"}, BOTH},
    {{"-u", "reg"}, BOTH}, {{"-k", "dir"}, BOTH}, {{"-r", "reg"}, BOTH}, {{"-w", "reg"}, BOTH},
    {{"-r", "other"}, BOTH}, {{"-x", "exec"}, BOTH}, {{"-x", "noexec"}, BOTH}, {{"-x", "nothing"}, BOTH},
    {{"-x", "dir"}, BOTH}, {{"-O", "reg"}, BOTH}, {{"-G", "reg"}, BOTH}, {{"-O", "other"}, BOTH},
    {{"-G", "other"}, BOTH}, {{"old", "-ot", "new"}, BOTH}, {{"new", "-nt", "old"}, BOTH},
    {{"old", "-nt", "new"}, BOTH}, {{"reg", "-ef", "hl"}, BOTH}, {{"reg", "-ef", "link"}, BOTH},
    {{"reg", "-ef", "empty"}, BOTH}, {{"nothing", "-ef", "nothing"}, BOTH}, {{"-t", "0"}, BOTH},
    {{"-f", "reg", "-a", "-d", "dir"}, BOTH}, {{"!", "-e", "nothing"}, BOTH},
    // errors
    {{"a", "b"}, BOTH}, {{"(", "a"}, BOTH}, {{"a", "-a"}, COREUTILS}, {{"1", "-eq"}, BOTH}, {{"=", "="}, BOTH},
    {{"a", "=", "b", "c"}, BOTH}, {{"-t", "x"}, BOTH}, {{"a", "-o"}, COREUTILS}, {{"(", "a", "b", ")"}, BOTH},
};

// Puts a space before each quoted word, so the result can follow a command name directly. An empty
// vector gives an empty string, leaving the command without operands.
std::string words(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += " " + shell_quote(a);
    return s;
}

TEST(TestExpressions, SameAnswersAsCoreutilsAndDash)
{
    // One script answers the whole table. Each case prints a header and then one status line per
    // program asked, all in the same format, so that agreement is plain equality of lines.
    std::string script = fixture;
    for (const expr_case &c : cases) {
        std::string w = words(c.args);
        script += "echo " + shell_quote("== [" + w + " ]") + "\n";
        // The first status is saved in a before the second command overwrites $?. Standard input
        // is /dev/null for ours and the peers alike, so -t 0 has the same answer wherever the
        // tests run.
        script += "$Z/test" + w + " 2>/dev/null </dev/null; a=$?; $Z/[" + w +
                  " ] 2>/dev/null </dev/null; b=$?; echo \"ours $a [ $b\"\n";
        // A peer is run once and its status printed twice, in the shape of our line. Should our
        // test give 0 and our [ give 1, "ours 0 [ 1" differs from the peer's "ours 0 [ 0", so a
        // split between our two names is caught as well.
        if (c.peers & COREUTILS)
            script += "/usr/bin/test" + w + " 2>/dev/null </dev/null; echo \"ours $? [ $?\"\n";
        // The word after the -c text becomes $0, so the extra "dash" keeps the first operand from
        // being swallowed; "$@" then passes on the operands unchanged, empty ones included.
        if (c.peers & DASH)
            script += "dash -c 'test \"$@\"' dash" + w + " 2>/dev/null </dev/null; echo \"ours $? [ $?\"\n";
        if (c.peers & BASH)
            script += "bash -c 'test \"$@\"' bash" + w + " 2>/dev/null </dev/null; echo \"ours $? [ $?\"\n";
    }
    sandbox_result r = run_fileutils_script(script);
    ASSERT_EQ(r.status, 0) << r;
    auto blocks = split_blocks(r.out);
    // Without this count, a script that stopped early would leave fewer blocks and the loop below
    // would pass on those that remain.
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0])) << r;
    for (const auto &[name, body] : blocks) {
        // The newline is kept in first, as it is in the pieces compared with it. With "ours 0 [
        // 0\n" of 11 characters and two peers, the loop compares at positions 11 and 22 and stops
        // at 33, the end of the body.
        std::string first = body.substr(0, body.find('\n') + 1);
        for (size_t pos = first.size(); pos < body.size(); pos = body.find('\n', pos) + 1)
            EXPECT_EQ(first, body.substr(pos, body.find('\n', pos) + 1 - pos)) << name << "\n" << body;
    }
}

// Answers of this system that the peers give otherwise, on purpose.
TEST(TestExpressions, OwnAnswers)
{
    // The local table hides the shared one of the same name; here the expected status is written
    // out because no peer is asked.
    struct own_case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"1", "-eq", "99999999999999999999"}, 2}, // coreutils compares any length
        {{"reg", "-nt", "nothing"}, 1},            // false when either file is missing
        {{"nothing", "-ot", "reg"}, 1},
        {{"-x", "dir000"}, 1},                     // root executes only what has an execute bit
        {{"(", ")"}, 2},
    };
    std::string script = fixture;
    for (const own_case &c : cases)
        script += "$Z/test" + words(c.args) + " 2>/dev/null; echo $?\n";
    sandbox_result r = run_fileutils_script(script);
    // The whole output is compared at once, one status per line in table order, so a missing or
    // extra line fails too.
    std::string expected;
    for (const own_case &c : cases)
        expected += std::to_string(c.status) + "\n";
    EXPECT_EQ(r.out, expected) << r;
}

// As an ordinary user: permissions by owner, group and other.
TEST(TestExpressions, PermissionsOfOrdinaryUsers)
{
    std::string script = fixture;
    // These modes separate the permission classes: other (0604) gives its owner 1234 read and
    // write but strangers only read, and grp (0060) opens only to group 77, not even to its
    // owner's bits.
    script += "chmod 0604 other; chmod 0711 exec; echo y > grp; chgrp 77 grp; chmod 0060 grp\n";
    // The three identities are the owner of other, a user who has group 77 only as a supplementary
    // group, and one who has it as the primary group. The last two must both get read and write on
    // grp.
    for (const char *user : {"--reuid=1234 --regid=1234 --clear-groups", "--reuid=99 --regid=99 --groups=77",
                             "--reuid=99 --regid=77 --clear-groups"}) {
        for (const char *op : {"-r", "-w", "-x"}) {
            for (const char *file : {"reg", "other", "exec", "noexec", "grp", "dir", "dir000", "sticky"}) {
                std::string w = std::string(" ") + op + " " + file;
                // Both programs run under the same identity, and a line is printed only when their
                // statuses differ, naming the user, the operator, the file and both answers.
                script += std::string("setpriv ") + user + " $Z/test" + w + "; a=$?; setpriv " + user +
                          " /usr/bin/test" + w + "; b=$?; [ $a = $b ] || echo " + shell_quote(std::string(user) + w) +
                          " $a $b\n";
            }
        }
    }
    // The closing "done" shows that the script reached its end; otherwise silence from a script
    // that broke off would look like full agreement.
    sandbox_result r = run_fileutils_script(script + "echo done\n");
    EXPECT_EQ(r.out, "done\n") << r;
}

TEST(TestExpressions, Terminals)
{
    // script runs its command on a pseudo-terminal. The escaped \$? is left for the inner shell,
    // since the outer one would fill in a status from before the tests ran. The second test has
    // its input redirected but its output still on the terminal, so it answers 0. tr removes the
    // carriage returns that the terminal adds before newlines.
    sandbox_result r = run_fileutils_script("script -qec \"$Z/test -t 0; echo \\$?; $Z/test -t 1 </dev/null; echo \\$?\" "
                                            "/dev/null | tr -d '\\r'\n$Z/test -t 0 </dev/null; echo $?\n");
    EXPECT_EQ(r.out, "0\n0\n1\n") << r;
}

TEST(TestExpressions, Messages)
{
    // The command is shell text, pasted in unquoted, so operands such as '(' carry their own
    // quotes. The err text must match exactly, newline included.
    struct message_case {
        const char *command;
        const char *err;
    } cases[] = {
        {"[ a = a", "[: missing ]\n"},
        {"[", "[: missing ]\n"},
        {"[[ a = a ]", "[[: missing ]]\n"},
        {"test a b", "test: b: unknown operand\n"},
        {"test '(' a", "test: closing paren expected\n"},
        {"test '(' a b", "test: b: closing paren expected\n"},
        {"test a -a", "test: -a: argument expected\n"},
        {"test x -eq 1", "test: x: bad number\n"},
        {"test 1 -lt 99999999999999999999", "test: 99999999999999999999: out of range\n"},
    };
    std::string script;
    // Standard error is merged into the output so that the message lands in the case's block,
    // ahead of its status line.
    for (const message_case &c : cases)
        script += "echo " + shell_quote(std::string("== ") + c.command) + "; $Z/" + c.command +
                  " 2>&1; echo \"status $?\"\n";
    // A last block covers well-formed calls, which must print no message; [ ] has no operands and
    // so answers 1.
    script += "echo '== ok'; $Z/[ a = a ]; echo $?; $Z/[[ a = a ]]; echo $?; $Z/[ ]; echo $?\n";
    sandbox_result r = run_fileutils_script(script);
    auto blocks = split_blocks(r.out);
    // The extra one is the "ok" block. The loop below pairs blocks with cases by position, so the
    // count has to be right first.
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0]) + 1) << r;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(blocks[i].second, std::string(cases[i].err) + "status 2\n") << blocks[i].first;
    EXPECT_EQ(blocks.back().second, "0\n0\n1\n");
}

} // namespace
