// Unit tests of velmar's pure parts: the configuration grammar and lookup,
// path mapping, the USB-storage rule, the passive port list, the PORT and
// EPRT parsers, the listing formats and the stored record layouts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "velmar.h"

namespace {

// mkdtemp replaces the X characters in the local array, and the returned string copies the name
// before the array goes away.
std::string temp_dir()
{
    char tmpl[] = "/tmp/velmar-unit-XXXXXX";
    return mkdtemp(tmpl);
}

struct config_fixture : ::testing::Test {
    // Members are initialised in the order of their declaration, so dir must stay above path,
    // which is built from it.
    std::string dir = temp_dir();
    std::string path = dir + "/velmar.conf";
    char saved_cwd[512];

    // The options, the login name and userinfo are globals of velmar and would otherwise pass from
    // one test to the next.
    void SetUp() override
    {
        ASSERT_TRUE(getcwd(saved_cwd, sizeof saved_cwd));
        config_reset();
        userinfo_set = 0;
        user[0] = 0;
    }
    void TearDown() override
    {
        // Tests may have changed into dir. The process has to leave it before the removal, or the
        // getcwd of the next SetUp would fail.
        ASSERT_EQ(chdir(saved_cwd), 0);
        config_reset();
        userinfo_set = 0;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void load(const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(config_load_file(path.c_str()), 0);
    }
    // Plays a login by setting the globals that the option lookup uses, with no account needed.
    // mystrncpy copies up to 30 characters and adds the closing zero, so user needs 31 bytes.
    void login_as(const char *name, gid_t gid)
    {
        mystrncpy(user, name, 30);
        userinfo.gid = gid;
        userinfo_set = 1;
    }
};

TEST_F(config_fixture, grammar_of_values_comments_and_braces)
{
    load("# leading comment\n"
         "global {\n"
         "  HELLO_STRING=\"hi # not a comment\" # a comment\n"
         "\tQUIT_MSG=\"bye\"\n"
         "EMPTY=\"\"\n"
         "SPACED = \"ignored\"\n"
         "NOQUOTE=value\n"
         "FIRST=\"one\"\n"
         "first=\"two\"\n"
         "OPEN=\"never closed\n"
         "BROKEN=\"x # y\n"
         "}\n"
         "other {\n"
         "INOTHER=\"x\"\n"
         "}\n");
    // Inside quotes a # belongs to the value; behind the closing quote it starts a comment.
    EXPECT_STREQ(config_getoption("HELLO_STRING"), "hi # not a comment");
    EXPECT_STREQ(config_getoption("quit_msg"), "bye");
    // An empty value and a missing option look the same to the caller, since both give an empty
    // string.
    EXPECT_STREQ(config_getoption("EMPTY"), "");
    // A blank before the equals sign, like a value without quotes, leaves the option without a
    // value.
    EXPECT_STREQ(config_getoption("SPACED"), "");
    EXPECT_STREQ(config_getoption("NOQUOTE"), "");
    // Names are compared without regard to case, so first= repeats FIRST=, and the earlier of the
    // two wins.
    EXPECT_STREQ(config_getoption("FIRST"), "one");
    // An open quote ends with the line, and the line feed is not part of the value.
    EXPECT_STREQ(config_getoption("OPEN"), "never closed");
    EXPECT_STREQ(config_getoption("BROKEN"), "");
    // Options in a section of an unknown kind are not found, although the file still loads.
    EXPECT_STREQ(config_getoption("INOTHER"), "");
    EXPECT_STREQ(config_getoption("MISSING"), "");
}

TEST_F(config_fixture, broken_sections_and_overlong_lines_do_not_crash)
{
    std::string longline(1500, 'A');
    load("global {\n" + longline + "=\"x\"\n" + "OK=\"" + std::string(600, 'v') + "\"\n" +
         "directory {\n" + "}\n" + "AFTER=\"1\"\n" + "}\n" + "user {\n" + "group ,,,{\n" +
         "}\n" + "{\n" + "global{");
    // The name, equals sign and opening quote take 4 characters, so 507 of the 600 values fill a
    // piece of 511.
    EXPECT_EQ(strlen(config_getoption("OK")), 507u);   // the line was read in pieces
    // The closing brace of the nameless directory section must not close the global section, or
    // AFTER would be lost.
    EXPECT_STREQ(config_getoption("AFTER"), "1");
}

TEST_F(config_fixture, user_and_group_sections_take_precedence_over_global)
{
    load("global{\nXFER_DELAY=\"1\"\nUMASK=\"022\"\n}\n"
         "user bob {\nXFER_DELAY=\"2\"\n}\n"
         "user bob{\nQUIT_MSG=\"second section\"\n}\n"
         "group carol,@4242 {\nUMASK=\"077\"\n}\n"
         "group dave {\ndirectory \"/\" {\nUMASK=\"000\"\n}\n}\n");
    expand_groups();
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "1");   // no login name yet
    login_as("bob", 100);
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "2");
    // The lookup goes past the first section for bob, so several sections for the same user add
    // up.
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "second section");
    // Neither section for bob sets UMASK, so the global value applies. The fallback works for each
    // option on its own.
    EXPECT_STREQ(config_getoption("UMASK"), "022");
    login_as("BOB", 100);   // login names compare exactly
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "1");
    login_as("dave", 100);  // a group section of directories only is never used
    EXPECT_STREQ(config_getoption("UMASK"), "022");
}

TEST_F(config_fixture, group_membership_by_primary_gid)
{
    // The entry @0 names a numeric group id, so a primary gid of 0 is enough to match and the
    // login name plays no part.
    load("global{\nUMASK=\"022\"\n}\ngroup @0 {\nUMASK=\"077\"\n}\n");
    expand_groups();
    login_as("someone", 0);
    EXPECT_STREQ(config_getoption("UMASK"), "077");
    login_as("someone", 4711);
    EXPECT_STREQ(config_getoption("UMASK"), "022");
}

TEST_F(config_fixture, longest_directory_match_wins)
{
    std::string a = dir + "/a", b = dir + "/a/b", c = dir + "/a/bc";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
    // The longer path is listed first and the shorter one second, so a lookup that let the last
    // match win would fail here.
    load("global {\nXFER_DELAY=\"0\"\n"
         "directory \"" + a + "/b\" {\nXFER_DELAY=\"200\"\n}\n"
         "directory \"" + a + "\" {\nXFER_DELAY=\"100\"\nOTHER=\"x\"\n}\n"
         "}\n");
    // The lookup goes by the current directory of the process, so the test really changes into
    // each one.
    ASSERT_EQ(chdir(b.c_str()), 0);
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "200");
    // The section for /a/b has no OTHER, so the value comes from the section for /a above it.
    EXPECT_STREQ(config_getoption("OTHER"), "x");
    ASSERT_EQ(chdir(c.c_str()), 0);   // "/a/bc" is not below "/a/b"
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "100");
    // dir lies above both configured directories, which leaves the global value.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "0");
}

TEST_F(config_fixture, hup_reread_changes_known_global_values_only)
{
    load("global {\nQUIT_MSG=\"old\"\nXFER_BUFSIZE=\"1000\"\nCONTROL_TIMEOUT=\"5\"\n}\n");
    // configpath only borrows the characters of path. It is set back to a literal at the end of
    // the test, before the fixture and its string are destroyed.
    configpath = path.c_str();
    FILE *f = fopen(path.c_str(), "w");
    fputs("global {\nQUIT_MSG=\"new text\"\nHELLO_STRING=\"added\"\nCONTROL_TIMEOUT=\"7\n}\n"
          "user x {\nDENY_LOGIN=\"yes\"\n}\n",
          f);
    fclose(f);
    Reread_Config_File();
    // The new text replaces the old one because QUIT_MSG was in the global section at start-up.
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "new text");
    EXPECT_STREQ(config_getoption("HELLO_STRING"), "");      // not there at start-up
    EXPECT_STREQ(config_getoption("CONTROL_TIMEOUT"), "7");  // newline of the open quote dropped
    EXPECT_EQ(control_timeout, 7u);
    EXPECT_EQ(xfer_bufsize, 64000);   // the re-read takes XFERBUFSIZE
    configpath = "/var/velmar.conf";
}

TEST_F(config_fixture, start_up_settings)
{
    struct {
        const char *bufsize;
        int expect;
    } cases[] = {{"", 64000}, {"0", 64000}, {"2000000", 64000}, {"-1", 9},
                 {"0x100", 256}, {"010", 8}, {"1000000", 1000000}};
    for (auto &c : cases) {
        // SetUp clears the options only once per test, so each case has to remove those of the
        // case before.
        config_reset();
        load(std::string("global{\nXFER_BUFSIZE=\"") + c.bufsize +
             "\"\nCONTROL_TIMEOUT=\"-3\"\nDATA_TIMEOUT=\"0x10\"\n}\n");
        velmar_settings_init();
        EXPECT_EQ(xfer_bufsize, c.expect) << c.bufsize;
        // A negative time-out is not used and gives the default of 300, while 0x10 is read as 16.
        EXPECT_EQ(control_timeout, 300u);
        EXPECT_EQ(data_timeout, 16u);
    }
}

// The mapping works on the text alone, so none of these directories has to exist. A .. at the root
// stays at the root: / with ../../etc/passwd gives /etc/passwd. Double slashes shrink to one, but
// a closing slash is kept.
TEST(velmar_paths, mapping_is_lexical_and_stays_inside_root)
{
    struct {
        const char *cwd, *path, *expect;
    } cases[] = {
        {"/", "a/../b/./c", "/b/c"},     {"/usb1", "../..", "/"},
        {"/usb1", "//x", "/x"},          {"/usb1", "x/", "/usb1/x/"},
        {"/usb1", "", "/usb1"},          {"/a/b", "..", "/a"},
        {"/a/b/", "..", "/a"},           {"/", "../../etc/passwd", "/etc/passwd"},
        {"/usb1", "a//b", "/usb1/a/b"},  {"/usb1", "/", "/"},
        {"/x", "sub/../other/.", "/x/other"},
    };
    for (auto &c : cases) {
        // The result is allocated for the caller, who has to free it.
        char *m = velmar_mappath_from(c.cwd, c.path);
        EXPECT_STREQ(m, c.expect) << c.cwd << " + " << c.path;
        free(m);
    }
}

// Without a home directory the first part of the mapped path must contain usb in lower case, and
// something must follow it: /xusbx/f counts, /usb1 itself and /data/usb/f do not. With a home
// directory, that one decides and the mapped path is not looked at: /home/u with /usb1/f gives 0.
TEST(velmar_paths, usb_storage_rule)
{
    struct {
        const char *home, *mapped;
        int in;
    } cases[] = {
        {nullptr, "/usb1/f", 1},       {nullptr, "/usb1/a/b", 1}, {nullptr, "/xusbx/f", 1},
        {nullptr, "/usb1", 0},         {nullptr, "/f", 0},        {nullptr, "/data/usb/f", 0},
        {nullptr, "/USB1/f", 0},       {nullptr, "/", 0},         {"/mnt/usb1", "/anything", 1},
        {"/home/u", "/usb1/f", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(in_usb_storage(c.home, c.mapped), c.in)
            << (c.home ? c.home : "(none)") << " " << c.mapped;
}

// The second argument counts ports over the whole list, with ranges spread out: 2000 is number 0
// and 2005 to 2007 are numbers 1 to 3. Number 4 lies behind the end and gives -1, which tells a
// caller to stop counting up.
TEST(velmar_data, passive_port_list)
{
    EXPECT_EQ(int_from_list("2000,2005-2007", 0), 2000);
    EXPECT_EQ(int_from_list("2000,2005-2007", 1), 2005);
    EXPECT_EQ(int_from_list("2000,2005-2007", 3), 2007);
    EXPECT_EQ(int_from_list("2000,2005-2007", 4), -1);
    // A range that runs backwards holds no port.
    EXPECT_EQ(int_from_list("5-3", 0), -1);
    EXPECT_EQ(int_from_list("10,,11", 1), -1);   // an empty item ends the list
    EXPECT_EQ(int_from_list("10,-5,11", 1), -1);
    EXPECT_EQ(int_from_list("10,x", 1), -1);
    EXPECT_EQ(int_from_list("", 0), -1);
}

TEST(velmar_data, port_and_eprt_arguments)
{
    uint8_t a[4];
    unsigned port;
    ASSERT_EQ(velmar_parse_port("127,0,0,1,4,1", a, &port), 0);
    EXPECT_EQ(a[0], 127);
    EXPECT_EQ(a[3], 1);
    // The last two numbers are the high and low byte of the port: 4 * 256 + 1 = 1025.
    EXPECT_EQ(port, 1025u);
    // Besides missing fields and letters, values above 255 are refused, and so is port 0, as in
    // 1,2,3,4,0,0.
    for (const char *bad : {"127,0,0,1,4", "256,0,0,1,4,1", "1,2,3,4,0,0", "1,2,3,4,300,1",
                            "a,b,c,d,e,f", "", "1,2,3,4,5,6666666"})
        EXPECT_EQ(velmar_parse_port(bad, a, &port), -1) << bad;

    int proto, p;
    char addr[51];
    ASSERT_EQ(velmar_parse_eprt("|1|127.0.0.1|5000|", &proto, addr, sizeof addr, &p), 0);
    EXPECT_EQ(proto, 1);
    EXPECT_STREQ(addr, "127.0.0.1");
    EXPECT_EQ(p, 5000);
    // The first character sets the separator, so % works as well as |. An IPv6 address can hold
    // colons without being split.
    ASSERT_EQ(velmar_parse_eprt("%2%::1%6000%", &proto, addr, sizeof addr, &p), 0);
    EXPECT_STREQ(addr, "::1");
    // The port must lie between 1 and 65535, and an empty address or a protocol that is not a
    // number is refused.
    for (const char *bad : {"|1|", "|1|1.2.3.4|", "|1|1.2.3.4|0|", "|1|1.2.3.4|70000|",
                            "|x|1.2.3.4|5|", "|1||5|"})
        EXPECT_EQ(velmar_parse_eprt(bad, &proto, addr, sizeof addr, &p), -1) << bad;
    std::string longaddr = "|2|" + std::string(60, 'a') + "|5|";
    // addr has 51 bytes, room for 50 characters. An address of 60 is refused and not cut, since a
    // shortened address would name another host.
    EXPECT_EQ(velmar_parse_eprt(longaddr.c_str(), &proto, addr, sizeof addr, &p), -1);
}

TEST(velmar_text, replace_cutto_mystrncpy)
{
    char buf[64] = "a%hb%h";
    EXPECT_EQ(replace(buf, "%h", "host", 64), 2);
    EXPECT_STREQ(buf, "ahostbhost");
    char small[16] = "%h%h%h";
    // Each replacement adds 3 characters, so the length goes from 6 to 9 to 12, and the next step
    // would reach 15. Replacing stops there, and the last %h stays in the text.
    EXPECT_EQ(replace(small, "%h", "12345", 16), 2);   // a third would pass 14 characters
    EXPECT_STREQ(small, "1234512345%h");
    char self[32] = "%u";
    // Searching on from the start of the inserted text would find %u again and again.
    EXPECT_EQ(replace(self, "%u", "%u%u", 32), 1);      // continues after the inserted text
    EXPECT_EQ(replace(nullptr, "a", "b", 10), 0);
    char c[16] = "abcdef";
    cutto(c, 2);
    EXPECT_STREQ(c, "cdef");
    // Cutting more characters than there are leaves an empty string.
    cutto(c, 10);
    EXPECT_STREQ(c, "");
    char d[8];
    // The count leaves out the closing zero: 5 characters take 6 bytes of the target.
    mystrncpy(d, "abcdefghij", 5);
    EXPECT_STREQ(d, "abcde");
}

TEST(velmar_listing, mode_and_date_texts)
{
    // Ten characters and the closing zero.
    char m[11];
    velmar_mode_text(S_IFDIR | 0755, m);
    EXPECT_STREQ(m, "drwxr-xr-x");
    velmar_mode_text(S_IFREG | 0640, m);
    EXPECT_STREQ(m, "-rw-r-----");
    velmar_mode_text(S_IFLNK | 0777, m);
    EXPECT_STREQ(m, "lrwxrwxrwx");

    // The expected texts hold for UTC only. tzset makes the changed variable take effect within
    // the running process.
    setenv("TZ", "UTC", 1);
    tzset();
    char buf[64];
    time_t now = 1780000000;   // 2026-05-28
    // The two times lie 1000000 seconds apart, under 12 days, so the text shows the time of day.
    // The 2019 date below is years old and shows the year, with two blanks that keep the width at
    // 12 characters.
    ASSERT_EQ(velmar_format_date(1779000000, now, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "May 17 06:40");
    ASSERT_EQ(velmar_format_date(1577664000, now, buf, sizeof buf), 0);   // 2019-12-30
    EXPECT_STREQ(buf, "Dec 30  2019");
}

// Reads both records as raw bytes at fixed offsets, because stored records depend on the layout
// and not on member names. Moving or resizing a member must make this fail.
TEST(velmar_records, registry_and_history_layouts)
{
    velmarutmp_record r;
    std::string host(300, 'h');
    velmarutmp_fill(&r, 1, 4242, "alice-with-a-very-long-name-beyond-limits", host.c_str(), 77);
    const unsigned char *b = (const unsigned char *)&r;
    EXPECT_EQ(b[0], 1);
    int32_t pid, t;
    // memcpy reads a number from any offset without relying on alignment.
    memcpy(&pid, b + 4, 4);
    memcpy(&t, b + 296, 4);
    EXPECT_EQ(pid, 4242);
    EXPECT_EQ(t, 77);
    // The name is cut to 30 characters at offsets 8 to 37, with its closing zero at 38.
    EXPECT_EQ(std::string((const char *)b + 8), "alice-with-a-very-long-name-be");
    EXPECT_EQ(b[38], 0);
    // The host starts at 39 directly behind that zero and is cut to 256 characters, so its own
    // zero sits at 39 + 256 = 295, just before the time at 296.
    EXPECT_EQ(std::string((const char *)b + 39, 256), std::string(256, 'h'));
    EXPECT_EQ(b[295], 0);

    wtmp_record w;
    velmarutmp_fill(&r, 0, 1, "x", "y", 5);
    // An entry filled with 0 as its first value gets an empty name, although "x" was passed.
    EXPECT_EQ(r.user[0], 0);
    wtmp_fill(&w, 1, 99, "bob", "10.0.0.2", 1234);
    const unsigned char *wb = (const unsigned char *)&w;
    int16_t type;
    memcpy(&type, wb, 2);
    EXPECT_EQ(type, 7);
    // The terminal name is made from ftp and the pid.
    EXPECT_STREQ((const char *)wb + 8, "ftp99");
    EXPECT_STREQ((const char *)wb + 44, "bob");
    EXPECT_STREQ((const char *)wb + 76, "10.0.0.2");
    memcpy(&t, wb + 340, 4);
    EXPECT_EQ(t, 1234);
    // The same call with 0 marks the end of a session: the type changes from 7 to 8 and the user
    // name is left empty.
    wtmp_fill(&w, 0, 99, "bob", "10.0.0.2", 1234);
    memcpy(&type, wb, 2);
    EXPECT_EQ(type, 8);
    EXPECT_EQ(wb[44], 0);
}

TEST(velmar_commands, prefix_lookup_and_password_masking)
{
    struct {
        // The name from the table only has to match the start of the line, in either case, so
        // NOOPX finds NOOP. A null name marks a line for which no entry may be found.
        const char *line, *name;
    } cases[] = {{"NOOPX", "NOOP"}, {"retrfoo", "RETR"}, {"STORE x", "STOR"},
                 {"pwd", "PWD"},    {"XPWD", "XPWD"},    {"ABOR", nullptr}};
    for (auto &c : cases) {
        const command *cmd = velmar_find_command(commands, c.line);
        if (c.name)
            EXPECT_STREQ(cmd ? cmd->name : "(none)", c.name) << c.line;
        else
            EXPECT_EQ(cmd, nullptr) << c.line;
    }
    char out[300];
    // The argument of PASS must stay out of the log in every spelling: in lower case, without a
    // blank, and with control characters before or inside the word. Each form leaves just the
    // command name.
    for (const char *line : {"PASS secret", "pass secret", "PASSsecret", "\x01PASS secret",
                             "PA\x02SS secret"}) {
        velmar_statuslog_text(line, out, sizeof out);
        EXPECT_STREQ(out, "PASS") << line;
    }
    // Both arguments of this command are dropped too, and the name is written in capitals. The
    // USER line below passes unchanged, so the masking is limited to certain commands.
    velmar_statuslog_text("admin_login one two", out, sizeof out);
    EXPECT_STREQ(out, "ADMIN_LOGIN");
    velmar_statuslog_text("USER alice", out, sizeof out);
    EXPECT_STREQ(out, "USER alice");
}

} // namespace
