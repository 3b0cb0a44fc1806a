// Option parsing: each row is one applet's option and complementary strings
// with a command line, and what the applet gets back (mask, operands, option
// values, counters, lists) or the usage exit.
#include "libzv.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// What one variable-argument destination should hold afterwards.
struct dest {
    // This letter picks the slot type in parse: 't' and 'n' both use a char pointer, 'l' a list
    // head and 'c' an int. For 'n' the value is ignored and "(null)" is expected.
    char kind;         // 't' text, 'n' text left null, 'l' list, 'c' counter
    // A list that stays empty and a text that stays null are different results: the first is
    // written as 'l' with an empty value, the second as 'n'.
    const char *value; // text; list items joined by '|'; counter in decimal
};

// One command line with its expected outcome. The order of dests is the order in which getopt32
// takes its variable arguments: first one for each option letter with a colon, then one for each
// counted letter of the complementary string. For "fqr:v" with "=2:vv:vf" that is r's text and
// then v's counter.
struct getopt_row {
    const char *what;
    const char *applet;
    const char *optstring;
    const char *complementary;
    std::vector<std::string> args;  // after argv[0]
    // When true, the parse must end in the usage exit, and mask, operands and dests are not
    // compared.
    bool usage;
    // Bit n belongs to the n-th letter of optstring, counted from 0 with colons and a leading +
    // skipped. Bits set by implication have to be listed as well.
    uint32_t mask;
    // Arguments read as leftover option letters still appear here, because getopt32 does not move
    // optind past them: "top b" sets bit 2 and keeps "b" as an operand.
    std::vector<std::string> operands;
    std::vector<dest> dests;
};

// gtest prints a failing row by its description.
void PrintTo(const getopt_row &row, std::ostream *os)
{
    *os << row.what;
}

// Must equal the number of slots written out in the getopt32 call in parse, and be at least the
// number of destinations a row's strings ask for. The traceroute and ftpget strings ask for ten.
enum { MAX_DESTS = 12 };

// Holds copies as std::string, so a result stays valid whatever happens to the argument vector and
// the slots it was read from.
struct parse_result {
    uint32_t mask;
    std::vector<std::string> operands;
    std::vector<std::string> dests;
};

// Joins the items from head to tail, so the result also shows their order: items a and b give
// "a|b". A null list gives an empty string. Each item's data must be a non-null text.
std::string join_list(const llist_t *list)
{
    std::string out;
    for (; list; list = list->link)
        out += (out.empty() ? "" : "|") + std::string(list->data);
    return out;
}

// Builds a writable argument vector and one typed slot per destination, runs getopt32 and turns
// everything it left behind into strings. For a usage row it does not return, so the caller has to
// run it inside a death test.
parse_result parse(const getopt_row &row)
{
    applet_name = row.applet;
    std::vector<char *> argv;
    // getopt32 may replace argv[1], and getopt reorders the pointers, so both work on copies and
    // the row stays as written. Option values and list items point into these copies, which
    // therefore have to live until the results are gathered below.
    argv.push_back(strdup(row.applet));
    for (const std::string &a : row.args)
        argv.push_back(strdup(a.c_str()));
    // getopt32 gets no argument count and walks to this null to find it; the operand loop below
    // stops at it too.
    argv.push_back(nullptr);

    // Index i is used in just one of the three arrays, chosen by the kind of destination i. The
    // zeroing matters: a null text shows that nothing was stored, llist_add_to_end needs a null
    // head for an empty list, and getopt32 only increments counters without resetting them.
    char *texts[MAX_DESTS] = {};
    llist_t *lists[MAX_DESTS] = {};
    int counts[MAX_DESTS] = {};
    void *slots[MAX_DESTS];
    // Slots past the row's own destinations are treated as text, so that a store through one of
    // them turns up in texts, where the last loop looks for it.
    for (int i = 0; i < MAX_DESTS; i++) {
        char kind = i < (int)row.dests.size() ? row.dests[i].kind : 't';
        slots[i] = kind == 'l' ? (void *)&lists[i] : kind == 'c' ? (void *)&counts[i] : (void *)&texts[i];
    }

    // getopt32 reads this global and leaves it set, so it is assigned for each row, null included;
    // otherwise a row without rules would be parsed under the previous row's.
    opt_complementary = row.complementary;
    parse_result r;
    // getopt32 takes only as many variable arguments as its two strings call for, and unused
    // trailing ones are allowed. Passing all the slots lets one call serve every row.
    r.mask = getopt32(argv.data(), row.optstring, slots[0], slots[1], slots[2], slots[3], slots[4],
                      slots[5], slots[6], slots[7], slots[8], slots[9], slots[10], slots[11]);
    EXPECT_EQ(option_mask32, r.mask);
    // By now getopt has moved the options in front, unless the string starts with +. "cp src -f
    // dst" has become "cp -f src dst" with optind at 2, which leaves src and dst.
    for (int i = optind; argv[i]; i++)
        r.operands.push_back(argv[i]);
    // Turning each kind into text lets the caller compare all the destinations as one vector.
    // "(null)" is the same marker that the Parses test puts in for kind 'n'.
    for (size_t i = 0; i < row.dests.size(); i++) {
        switch (row.dests[i].kind) {
        case 'l': r.dests.push_back(join_list(lists[i])); break;
        case 'c': r.dests.push_back(std::to_string(counts[i])); break;
        default: r.dests.push_back(texts[i] ? texts[i] : "(null)"); break;
        }
    }
    // Slots past the expected ones must stay untouched.
    for (int i = row.dests.size(); i < MAX_DESTS; i++)
        EXPECT_EQ(texts[i], nullptr) << "destination " << i << " was written";
    return r;
}

// Bits of the real option strings, counted from 0.
constexpr uint32_t bit(int n) { return 1u << n; }
// cp "pdRfilsarPHL"
enum { CP_p, CP_d, CP_R, CP_f, CP_i, CP_l, CP_s, CP_a, CP_r, CP_P };
// date "Rs:ud:r:I::D:" (destinations s d r I D)
enum { DATE_R, DATE_s, DATE_u, DATE_d, DATE_r, DATE_I };
// ping "qvc:W:i:ws:I:t:46" (destinations c W i s I t)
enum { PING_q, PING_v, PING_c, PING_I = 7, PING_4 = 9 };
// traceroute "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:" (destinations t i m p q s w z f g)
enum { TR_x = 7, TR_m = 10, TR_q = 12, TR_g = 18 };

const char cp_opts[] = "pdRfilsarPHL";
// -2 asks for at least two operands. l--s and s--l exclude each other, and both directions are
// needed because only the rules of the letter being applied are checked against the mask. apdR
// makes -a set its own bit 7 and bits 0, 1 and 2, which gives 135.
const char cp_rules[] = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
const char date_opts[] = "Rs:ud:r:I::D:";
const char date_rules[] = "d--s:s--d:R--I:I--R";
const char ping_opts[] = "qvc:W:i:ws:I:t:46";
// =1 sets the minimum and the maximum number of operands together, so no host and two hosts both
// end in the usage text.
const char ping_rules[] = "=1:q--v:v--q";
const char tr_opts[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:";
// x-x puts x in both its switch-on and switch-off sets, and a bit in both is flipped: -xxx goes 1,
// 0, 1 and ends set. g:: marks g as a list, so its destination must be a list head and not a text
// pointer.
const char tr_rules[] = "x-x:g::";
// Ten letters take a value here. Since colons do not count, P is bit 7, while its destination is
// index 4, after those of u, p, r and l.
const char ftp_opts[] = "gsvu:p:r:l:P:B:A:b:e:m:c";

const std::vector<dest> date_none = {{'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}};

// Rows are independent, but a row's position is part of its test name. In the grammar rows the
// order of rules matters, because an implication copies the other letter's set as it stands at
// that moment. With "bc:ab", b already holds b and c when a copies it, so -a gives 7. With
// "ab:bc", a copies b alone and -a gives 3.
const getopt_row rows[] = {
    // cp: implied options, exclusive -l/-s, at least two operands
    {"cp -a implies p, d, R", "cp", cp_opts, cp_rules, {"-a", "src", "dst"}, false,
     bit(CP_a) | bit(CP_p) | bit(CP_d) | bit(CP_R), {"src", "dst"}, {}},
    {"cp -r implies R and d", "cp", cp_opts, cp_rules, {"-r", "s", "d"}, false,
     bit(CP_r) | bit(CP_R) | bit(CP_d), {"s", "d"}, {}},
    {"cp -P implies d", "cp", cp_opts, cp_rules, {"-P", "s", "d"}, false, bit(CP_P) | bit(CP_d), {"s", "d"}, {}},
    {"cp options after operands", "cp", cp_opts, cp_rules, {"src", "-f", "dst"}, false, bit(CP_f), {"src", "dst"}, {}},
    {"cp -l -s", "cp", cp_opts, cp_rules, {"-l", "-s", "a", "b"}, true, 0, {}, {}},
    {"cp -s -l", "cp", cp_opts, cp_rules, {"-s", "-l", "a", "b"}, true, 0, {}, {}},
    {"cp -ls in one cluster", "cp", cp_opts, cp_rules, {"-ls", "a", "b"}, true, 0, {}, {}},
    {"cp with one operand", "cp", cp_opts, cp_rules, {"-f", "a"}, true, 0, {}, {}},
    {"cp unknown option", "cp", cp_opts, cp_rules, {"-z", "a", "b"}, true, 0, {}, {}},
    // mv and rm: -f and -i switch each other off, the later one wins
    {"mv -f -i", "mv", "fi", "-2:f-i:i-f", {"-f", "-i", "a", "b"}, false, bit(1), {"a", "b"}, {}},
    {"mv -i -f", "mv", "fi", "-2:f-i:i-f", {"-i", "-f", "a", "b"}, false, bit(0), {"a", "b"}, {}},
    {"mv -fi", "mv", "fi", "-2:f-i:i-f", {"-fi", "a", "b"}, false, bit(1), {"a", "b"}, {}},
    {"mv -f -f", "mv", "fi", "-2:f-i:i-f", {"-f", "-f", "a", "b"}, false, bit(0), {"a", "b"}, {}},
    {"mv with one operand", "mv", "fi", "-2:f-i:i-f", {"-f", "a"}, true, 0, {}, {}},
    {"mv -- ends the options", "mv", "fi", "-2:f-i:i-f", {"--", "-f", "b"}, false, 0, {"-f", "b"}, {}},
    {"rm -rf", "rm", "fiRr", "f-i:i-f", {"-rf", "x"}, false, bit(0) | bit(3), {"x"}, {}},
    {"rm -i -f", "rm", "fiRr", "f-i:i-f", {"-i", "-f", "x"}, false, bit(0), {"x"}, {}},
    {"rm without operands", "rm", "fiRr", "f-i:i-f", {}, false, 0, {}, {}},
    // date: values, an optional value, two exclusive pairs
    {"date -d value", "date", date_opts, date_rules, {"-d", "1234", "+%s"}, false, bit(DATE_d), {"+%s"},
     {{'n', ""}, {'t', "1234"}, {'n', ""}, {'n', ""}, {'n', ""}}},
    {"date later -d wins", "date", date_opts, date_rules, {"-d", "a", "-d", "b"}, false, bit(DATE_d), {},
     {{'n', ""}, {'t', "b"}, {'n', ""}, {'n', ""}, {'n', ""}}},
    {"date -u -r file", "date", date_opts, date_rules, {"-u", "-r", "f"}, false, bit(DATE_u) | bit(DATE_r), {},
     {{'n', ""}, {'n', ""}, {'t', "f"}, {'n', ""}, {'n', ""}}},
    {"date -I with attached value", "date", date_opts, date_rules, {"-Iseconds"}, false, bit(DATE_I), {},
     {{'n', ""}, {'n', ""}, {'n', ""}, {'t', "seconds"}, {'n', ""}}},
    {"date -I value must be attached", "date", date_opts, date_rules, {"-I", "seconds"}, false, bit(DATE_I),
     {"seconds"}, date_none},
    {"date -s -d", "date", date_opts, date_rules, {"-s", "x", "-d", "y"}, true, 0, {}, {}},
    {"date -d -s", "date", date_opts, date_rules, {"-d", "y", "-s", "x"}, true, 0, {}, {}},
    {"date -R -I", "date", date_opts, date_rules, {"-R", "-I"}, true, 0, {}, {}},
    {"date -I -R", "date", date_opts, date_rules, {"-I", "-R"}, true, 0, {}, {}},
    {"date -d without value", "date", date_opts, date_rules, {"-d"}, true, 0, {}, {}},
    {"date -s alone", "date", date_opts, date_rules, {"-s", "now"}, false, bit(DATE_s), {},
     {{'t', "now"}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}}},
    {"date -R alone", "date", date_opts, date_rules, {"-R"}, false, bit(DATE_R), {}, date_none},
    // chmod: at least two operands
    {"chmod -R", "chmod", "R", "-2", {"-R", "755", "dir"}, false, bit(0), {"755", "dir"}, {}},
    {"chmod one operand", "chmod", "R", "-2", {"755"}, true, 0, {}, {}},
    // ping: exactly one operand, -q and -v exclusive
    {"ping -c", "ping", ping_opts, ping_rules, {"-c", "3", "host"}, false, bit(PING_c), {"host"},
     {{'t', "3"}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}}},
    {"ping -4 -I", "ping", ping_opts, ping_rules, {"-4", "-I", "eth0", "host"}, false, bit(PING_4) | bit(PING_I),
     {"host"}, {{'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'t', "eth0"}, {'n', ""}}},
    {"ping -q -v", "ping", ping_opts, ping_rules, {"-q", "-v", "host"}, true, 0, {}, {}},
    {"ping -v -q", "ping", ping_opts, ping_rules, {"-v", "-q", "host"}, true, 0, {}, {}},
    {"ping two hosts", "ping", ping_opts, ping_rules, {"h1", "h2"}, true, 0, {}, {}},
    {"ping no host", "ping", ping_opts, ping_rules, {"-q"}, true, 0, {}, {}},
    // zcip: counted -v that implies -f, exactly two operands
    {"zcip -vvv", "zcip", "fqr:v", "=2:vv:vf", {"-vvv", "eth0", "script"}, false, bit(3) | bit(0),
     {"eth0", "script"}, {{'n', ""}, {'c', "3"}}},
    {"zcip -v -v", "zcip", "fqr:v", "=2:vv:vf", {"-v", "eth0", "-v", "script"}, false, bit(3) | bit(0),
     {"eth0", "script"}, {{'n', ""}, {'c', "2"}}},
    {"zcip -r", "zcip", "fqr:v", "=2:vv:vf", {"-r", "169.254.1.2", "eth0", "s"}, false, bit(2), {"eth0", "s"},
     {{'t', "169.254.1.2"}, {'c', "0"}}},
    {"zcip one operand", "zcip", "fqr:v", "=2:vv:vf", {"eth0"}, true, 0, {}, {}},
    {"zcip three operands", "zcip", "fqr:v", "=2:vv:vf", {"a", "b", "c"}, true, 0, {}, {}},
    // traceroute: -x toggles, -g collects a list
    {"traceroute -x", "traceroute", tr_opts, tr_rules, {"-x", "h"}, false, bit(TR_x), {"h"}, {}},
    {"traceroute -x twice", "traceroute", tr_opts, tr_rules, {"-x", "-x", "h"}, false, 0, {"h"}, {}},
    {"traceroute -xxx", "traceroute", tr_opts, tr_rules, {"-xxx", "h"}, false, bit(TR_x), {"h"}, {}},
    {"traceroute -g twice", "traceroute", tr_opts, tr_rules, {"-g", "a", "h", "-g", "b"}, false, bit(TR_g), {"h"},
     {{'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""},
      {'l', "a|b"}}},
    {"traceroute values and length", "traceroute", tr_opts, tr_rules, {"-m", "5", "-q", "1", "h", "40"}, false,
     bit(TR_m) | bit(TR_q), {"h", "40"},
     {{'n', ""}, {'n', ""}, {'t', "5"}, {'n', ""}, {'t', "1"}, {'n', ""}, {'n', ""}, {'n', ""}, {'n', ""},
      {'l', ""}}},
    // top: letters of the remaining arguments are options too
    {"top b", "top", "d:n:b", "-", {"b"}, false, bit(2), {"b"}, {{'n', ""}, {'n', ""}}},
    {"top -d 3 bn", "top", "d:n:b", "-", {"-d", "3", "bn"}, false, bit(0) | bit(1) | bit(2), {"bn"},
     {{'t', "3"}, {'n', ""}}},
    {"top empty argument", "top", "d:n:b", "-", {""}, false, 0, {""}, {{'n', ""}, {'n', ""}}},
    {"top unknown letter", "top", "d:n:b", "-", {"bx"}, true, 0, {}, {}},
    // ftpget: exactly one operand
    {"ftpget -u -P", "ftpget", ftp_opts, "=1", {"-u", "admin", "-P", "2121", "host"}, false, bit(3) | bit(7),
     {"host"}, {{'t', "admin"}, {'n', ""}, {'n', ""}, {'n', ""}, {'t', "2121"}}},
    {"ftpget no host", "ftpget", ftp_opts, "=1", {"-v"}, true, 0, {}, {}},

    // The grammar's corners, on small made-up strings.
    {"x- starts set", "ls", "ab", "a-", {"-b"}, false, bit(0) | bit(1), {}, {}},
    {"x- forbids -x", "ls", "ab", "a-", {"-a"}, true, 0, {}, {}},
    {"?1 with one operand", "ls", "ab", "?1", {"x"}, false, 0, {"x"}, {}},
    {"?1 with two operands", "ls", "ab", "?1", {"x", "y"}, true, 0, {}, {}},
    {"? alone", "ls", "ab", "?", {"x", "y"}, false, 0, {"x", "y"}, {}},
    {"=1 with no operand", "ls", "ab", "=1", {}, true, 0, {}, {}},
    {"-- makes a bare first word options", "ls", "ab", "--", {"ab", "x"}, false, bit(0) | bit(1), {"x"}, {}},
    {"-- leaves a dashed first word", "ls", "ab", "--", {"-b", "a"}, false, bit(1), {"a"}, {}},
    {"-- leaves an empty first word", "ls", "ab", "--", {"", "a"}, false, 0, {"", "a"}, {}},
    {"-- rewrite of an unknown letter", "ls", "ab", "--", {"x"}, true, 0, {}, {}},
    {"required set, none given", "ls", "abc", "a:b", {"-c"}, true, 0, {}, {}},
    {"required set, one given", "ls", "abc", "a:b", {"-b"}, false, bit(1), {}, {}},
    {"x?yz without y or z", "ls", "abc", "a?bc", {"-a"}, true, 0, {}, {}},
    {"x?yz with z", "ls", "abc", "a?bc", {"-a", "-c"}, false, bit(0) | bit(2), {}, {}},
    {"x?yz not triggered", "ls", "abc", "a?bc", {"-b"}, false, bit(1), {}, {}},
    {"letters that are no options are ignored", "ls", "ab", "aZb:Zz", {"-a"}, false, bit(0) | bit(1), {}, {}},
    {"implication takes the current set", "ls", "abc", "bc:ab", {"-a"}, false, bit(0) | bit(1) | bit(2), {}, {}},
    {"implication in the other order", "ls", "abc", "ab:bc", {"-a"}, false, bit(0) | bit(1), {}, {}},
    {"switch-off after implication", "ls", "abc", "ab:c-b", {"-a", "-c"}, false, bit(0) | bit(2), {}, {}},
    {"implication after switch-off", "ls", "abc", "ab:c-b", {"-c", "-a"}, false, bit(0) | bit(1) | bit(2), {}, {}},
    {"exclusion covers implied bits", "ls", "abc", "ab:c--a", {"-b", "-c"}, true, 0, {}, {}},
    {"exclusion is one-way", "ls", "abc", "ab:c--a", {"-c", "-a"}, false, bit(0) | bit(1) | bit(2), {}, {}},
    {"+ stops at the first operand", "ls", "+ab", nullptr, {"-a", "x", "-b"}, false, bit(0), {"x", "-b"}, {}},
    {"without + options are gathered", "ls", "ab", nullptr, {"-a", "x", "-b"}, false, bit(0) | bit(1), {"x"}, {}},
    {"two colons take one destination", "ls", "a::b:", nullptr, {"-afirst", "-b", "second"}, false,
     bit(0) | bit(1), {}, {{'t', "first"}, {'t', "second"}}},
    {"thirty-second letter", "ls", "abcdefghijklmnopqrstuvwxyzABCDEF", nullptr, {"-F", "-a"}, false,
     bit(31) | bit(0), {}, {}},
};

// The globals set here are shared by the whole process, so they are put back before each row and
// do not depend on which test ran earlier.
struct Getopt32Rows : ::testing::TestWithParam<getopt_row> {
    void SetUp() override
    {
        // The usage rows expect this exit status.
        xfunc_error_retval = 1;
        die_sleep = 0;
        // A death test matches its pattern against stderr, so messages are set to the stdio mode
        // and not to syslog.
        logmode = LOGMODE_STDIO;
    }
};

// Usage rows only check how the process ends; the others compare mask, operands and destinations
// separately, so a failure shows which of them differs.
TEST_P(Getopt32Rows, Parses)
{
    const getopt_row &row = GetParam();
    if (row.usage) {
        // The banner has to come before the usage line. The space after the applet name keeps a
        // longer name that starts with the same letters from matching.
        std::string usage = std::string("multi-call binary.*Usage: ") + row.applet + " ";
        // The parse runs in a child process, so its exit does not end the test run. If parse
        // returned normally instead, the check would fail.
        EXPECT_EXIT(parse(row), ::testing::ExitedWithCode(1), usage);
        return;
    }
    parse_result r = parse(row);
    EXPECT_EQ(r.mask, row.mask);
    EXPECT_EQ(r.operands, row.operands);
    // parse adds one string per entry of dests, so both vectors have the same length and differ
    // only in content.
    std::vector<std::string> expected;
    for (const dest &d : row.dests)
        expected.push_back(d.kind == 'n' ? "(null)" : d.value);
    EXPECT_EQ(r.dests, expected);
}

// Test names must be unique and may hold only letters, digits and underscores. The row index gives
// the first, the replacement below the second: row 0 becomes "0_cp__a_implies_p__d__R".
std::string row_name(const ::testing::TestParamInfo<getopt_row> &info)
{
    std::string name = std::to_string(info.index) + "_";
    // isalnum is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (const char *p = info.param.what; *p; p++)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

// Each row becomes a test of its own, so a failing row does not stop the rest and can be picked
// out by a filter on its name.
INSTANTIATE_TEST_SUITE_P(Applets, Getopt32Rows, ::testing::ValuesIn(rows), row_name);

// A process that parses twice (a first pass in POSIX order, then a normal
// one) must get the second string's behaviour, not the first one's.
TEST(Getopt32, SecondCallStartsAfresh)
{
    applet_name = "ls";
    // Arrays rather than literals, since getopt32 takes pointers to writable text.
    char a0[] = "ls", a1[] = "x", a2[] = "-a";
    char *argv1[] = {a0, a1, a2, nullptr};
    // The null also holds for the second call below, as getopt32 does not change it.
    opt_complementary = nullptr;
    // With + the scan ends at "x", so -a is never read, the mask stays 0 and optind stays at 1.
    EXPECT_EQ(getopt32(argv1, "+ab"), 0u);
    EXPECT_EQ(optind, 1);

    char b0[] = "ls", b1[] = "x", b2[] = "-a";
    char *argv2[] = {b0, b1, b2, nullptr};
    // Without + getopt moves -a ahead of "x". That gives bit 0, optind 2 and "x" at index 2; had
    // the first call's ordering mode survived, the mask would be 0 again.
    EXPECT_EQ(getopt32(argv2, "ab"), bit(0));
    EXPECT_EQ(optind, 2);
    EXPECT_STREQ(argv2[optind], "x");
}

// getopt's own complaint comes before the usage text.
TEST(Getopt32, UnknownOptionIsReportedFirst)
{
    applet_name = "mv";
    // This test does not use the fixture, so it sets the exit status itself.
    xfunc_error_retval = 1;
    die_sleep = 0;
    // q is not in "fi", so getopt prints its message and returns '?'. No record has that letter,
    // and apply_option then shows the usage text.
    getopt_row row = {"", "mv", "fi", "-2:f-i:i-f", {"-q", "a", "b"}, true, 0, {}, {}};
    EXPECT_EXIT(parse(row), ::testing::ExitedWithCode(1), "invalid option.*q.*multi-call binary.*Usage: mv ");
}

TEST(Llist, AddToEndKeepsOrder)
{
    // A null head is the empty list. The first call changes this variable itself, the later ones
    // the link of the last item.
    llist_t *list = nullptr;
    // The list keeps these pointers and not copies, so the arrays must outlive it.
    char one[] = "one", two[] = "two", three[] = "three";
    llist_add_to_end(&list, one);
    llist_add_to_end(&list, two);
    llist_add_to_end(&list, three);
    EXPECT_EQ(join_list(list), "one|two|three");
}

}  // namespace
