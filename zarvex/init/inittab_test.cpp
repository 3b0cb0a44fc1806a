// Reading inittab lines, the entry list, and the argument vectors of entries.
#include "inittab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks table reading from raw text up to argument vectors, without starting a process. Text is
// read through an in-memory file, single lines go straight to the parser, and list tests call the
// add and remove functions and compare a printed form of the whole list. That list is global, so
// the fixture empties it after each of its tests. The argument tests need no list and work on
// commands alone.
std::vector<std::pair<std::string, bool>> read_all(const std::string &content)
{
    FILE *f = fmemopen(const_cast<char *>(content.data()), content.size(), "r");
    std::vector<std::pair<std::string, bool>> lines;
    char buf[INIT_LINE_SIZE];
    bool overlong;
    while (read_inittab_line(f, buf, &overlong))
        lines.push_back({buf, overlong});
    fclose(f);
    return lines;
}

// Covers both sides of the buffer limit: 255 characters fit beside the terminating zero, 256 do
// not.
TEST(InittabLines, LengthLimit)
{
    std::string max(255, 'a'), over(256, 'b');
    // The final line has no newline, so it also checks that the end of the file finishes a line
    // without marking it overlong.
    auto lines = read_all("one\n" + max + "\n" + over + "\n::sysinit:/x\nlast");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::make_pair(std::string("one"), false));
    EXPECT_EQ(lines[1], std::make_pair(max, false));
    // The overlong line is one line, marked; what follows it is the next line.
    EXPECT_EQ(lines[2], std::make_pair(std::string(255, 'b'), true));
    EXPECT_EQ(lines[3], std::make_pair(std::string("::sysinit:/x"), false));
    EXPECT_EQ(lines[4], std::make_pair(std::string("last"), false));

    // Here the overlong line ends with the file instead of a newline. Reading its tail must stop
    // there, and the next read must report the end, leaving one line.
    lines = read_all(std::string(300, 'c'));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].second);
}

TEST(InittabLines, Parse)
{
    // The last three columns matter only for rows that expect an entry.
    struct {
        const char *line;
        int result;
        uint8_t kind;
        const char *terminal, *command;
    } cases[] = {
        {"tty2::respawn:/bin/sh", INITTAB_LINE_ENTRY, INIT_RESPAWN, "/dev/tty2", "/bin/sh"},
        {"/dev/tty2::respawn:/bin/sh", INITTAB_LINE_ENTRY, INIT_RESPAWN, "/dev/tty2", "/bin/sh"},
        {"::askfirst:-/bin/sh", INITTAB_LINE_ENTRY, INIT_ASKFIRST, "", "-/bin/sh"},
        {" \tttyS0:2345:once:/bin/echo a:b", INITTAB_LINE_ENTRY, INIT_ONCE, "/dev/ttyS0", "/bin/echo a:b"},
        {"pts/3::wait:x", INITTAB_LINE_ENTRY, INIT_WAIT, "/dev/pts/3", "x"},
        {"::sysinit:/etc/init.d/rcS", INITTAB_LINE_ENTRY, INIT_SYSINIT, "", "/etc/init.d/rcS"},
        {"::ctrlaltdel:reboot", INITTAB_LINE_ENTRY, INIT_CTRLALTDEL, "", "reboot"},
        {"::shutdown:umount -a -r", INITTAB_LINE_ENTRY, INIT_SHUTDOWN, "", "umount -a -r"},
        {"::restart:init", INITTAB_LINE_ENTRY, INIT_RESTART, "", "init"},
        // 26 characters of id make 31 with "/dev/": the most that fits.
        {"abcdefghijklmnopqrstuvwxyz::once:x", INITTAB_LINE_ENTRY, INIT_ONCE,
         "/dev/abcdefghijklmnopqrstuvwxyz", "x"},
        {"", INITTAB_LINE_SKIP, 0, "", ""},
        {" \t ", INITTAB_LINE_SKIP, 0, "", ""},
        {"  # ::sysinit:/x", INITTAB_LINE_SKIP, 0, "", ""},
        {"::bogus:/bin/true", INITTAB_LINE_BAD, 0, "", ""},
        {"::Sysinit:/bin/true", INITTAB_LINE_BAD, 0, "", ""},
        {"::respawn :/bin/true", INITTAB_LINE_BAD, 0, "", ""},
        {"::sysinit:", INITTAB_LINE_BAD, 0, "", ""},
        {"::sysinit: \t", INITTAB_LINE_BAD, 0, "", ""},
        {"tty1::respawn", INITTAB_LINE_BAD, 0, "", ""},
        {"tty1", INITTAB_LINE_BAD, 0, "", ""},
        {"abcdefghijklmnopqrstuvwxyz0::once:x", INITTAB_LINE_BAD, 0, "", ""},
    };
    for (const auto &c : cases) {
        // Zeroed because the parser returns early for skipped and bad lines and leaves fields
        // unset.
        inittab_line out{};
        int r = parse_inittab_line(c.line, &out);
        EXPECT_EQ(r, c.result) << c.line;
        // A wrong result was already reported above; the fields are compared only when an entry
        // was both expected and returned, since otherwise command may still be null.
        if (r != INITTAB_LINE_ENTRY || c.result != INITTAB_LINE_ENTRY)
            continue;
        EXPECT_EQ(out.kind, c.kind) << c.line;
        EXPECT_STREQ(out.terminal, c.terminal) << c.line;
        EXPECT_STREQ(out.command, c.command) << c.line;
    }
}

// Tests using this fixture start from an empty list, provided that whatever ran before left it
// empty too.
class EntryList : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Removing the head moves inittab_list to the next entry, so the loop ends when the list
        // is null.
        while (inittab_list)
            remove_inittab_entry(inittab_list);
    }
    // Gives one string per entry, in list order: the kind as a decimal number, the terminal and
    // the command. An empty terminal shows as two spaces in a row, as in "16  /bin/b".
    static std::vector<std::string> list()
    {
        std::vector<std::string> out;
        for (inittab_entry *e = inittab_list; e; e = e->next)
            out.push_back(std::to_string(e->kind) + " " + e->terminal + " " + e->command);
        return out;
    }
};

// The third call matches the first entry in both command and terminal, so its kind goes from 2 to
// 4 and it stays in first place. The fourth differs in terminal alone and becomes an entry of its
// own.
TEST_F(EntryList, SameCommandAndTerminalKeepOneEntryWithTheLaterKind)
{
    add_inittab_entry(INIT_RESPAWN, "/bin/a", "/dev/tty2");
    add_inittab_entry(INIT_ONCE, "/bin/b", "");
    add_inittab_entry(INIT_ASKFIRST, "/bin/a", "/dev/tty2");
    add_inittab_entry(INIT_RESPAWN, "/bin/a", "/dev/tty3");
    EXPECT_EQ(list(), (std::vector<std::string>{"4 /dev/tty2 /bin/a", "16  /bin/b", "2 /dev/tty3 /bin/a"}));
}

TEST_F(EntryList, AskfirstOnDevNullIsDropped)
{
    EXPECT_EQ(add_inittab_entry(INIT_ASKFIRST, "-/bin/sh", "/dev/null"), nullptr);
    // The same command and terminal are accepted with another kind, so the refusal depends on
    // askfirst and /dev/null together.
    EXPECT_NE(add_inittab_entry(INIT_RESPAWN, "-/bin/sh", "/dev/null"), nullptr);
    EXPECT_EQ(list(), (std::vector<std::string>{"2 /dev/null -/bin/sh"}));
}

TEST_F(EntryList, RemoveKeepsTheOrder)
{
    inittab_entry *a = add_inittab_entry(INIT_ONCE, "a", "");
    inittab_entry *b = add_inittab_entry(INIT_ONCE, "b", "");
    add_inittab_entry(INIT_ONCE, "c", "");
    // Removing b relinks its predecessor's next pointer; removing a then changes the list head
    // itself. Both ways of unlinking are covered, and a stays valid after b is freed.
    remove_inittab_entry(b);
    remove_inittab_entry(a);
    EXPECT_EQ(list(), (std::vector<std::string>{"16  c"}));
}

// The numbers are the kind bits in decimal, such as 32 for 0x20 and 128 for 0x80. The four
// askfirst entries share a command and stay separate because their terminals differ.
TEST_F(EntryList, BuiltinTable)
{
    add_builtin_inittab();
    EXPECT_EQ(list(), (std::vector<std::string>{
                          "32  reboot",
                          "64  umount -a -r",
                          "128  init",
                          "4  -/bin/sh",
                          "4 /dev/tty2 -/bin/sh",
                          "4 /dev/tty3 -/bin/sh",
                          "4 /dev/tty4 -/bin/sh",
                          "1  /etc/init.d/rcS",
                      }));
}

// Relies on the closing null in argv; without it the loop would run past the filled slots.
std::vector<std::string> argv_of(const entry_argv &av)
{
    std::vector<std::string> out;
    for (char *const *a = av.argv; *a; a++)
        out.push_back(*a);
    return out;
}

TEST(EntryArgv, WordsOrShell)
{
    // Repeated and trailing blanks must give no empty words, while a shell command stays whole as
    // the third argument. In the last row the dash remains in the exec text, because program is
    // taken from argv[0], which is then "/bin/sh".
    struct {
        const char *command;
        std::vector<std::string> argv;
        const char *program;
    } cases[] = {
        {"/bin/echo  a\tb ", {"/bin/echo", "a", "b"}, "/bin/echo"},
        {"-/bin/sh", {"-/bin/sh"}, "/bin/sh"},
        {"/sbin/getty -L ttyS0 115200 vt100", {"/sbin/getty", "-L", "ttyS0", "115200", "vt100"}, "/sbin/getty"},
        {"echo up > /var/log", {"/bin/sh", "-c", "exec echo up > /var/log"}, "/bin/sh"},
        {"-/bin/sh -c 'x'", {"/bin/sh", "-c", "exec -/bin/sh -c 'x'"}, "/bin/sh"},
    };
    for (const auto &c : cases) {
        entry_argv av;
        ASSERT_TRUE(build_entry_argv(c.command, &av)) << c.command;
        EXPECT_EQ(argv_of(av), c.argv) << c.command;
        EXPECT_STREQ(av.program, c.program) << c.command;
    }
    entry_argv av;
    // Blanks hold no shell character, so the command is split, yields no word and is refused.
    EXPECT_FALSE(build_entry_argv(" \t ", &av));
}

TEST(EntryArgv, ExactlyTheShellCharactersNeedTheShell)
{
    // The set is written out again here, so adding or dropping a character in the code alone makes
    // the test fail.
    const std::string shell_chars = "~`!$^&*()=|\\{}[];\"'<>?";
    ASSERT_EQ(shell_chars.size(), 22u);
    // Starts at 1 because a zero would end the C string early. Blank and tab are among the
    // characters that must not call for the shell.
    for (int c = 1; c < 128; c++) {
        std::string command = std::string("/bin/x a") + (char)c + "b";
        bool expected = shell_chars.find((char)c) != std::string::npos;
        EXPECT_EQ(command_has_shell_characters(command.c_str()), expected) << "character " << c;
    }
    // The longest command splits into as many words as it has.
    std::string many;
    // 127 times "a " is 254 characters, within the 255 an entry can hold, and the trailing blank
    // adds no word.
    for (int i = 0; i < 127; i++)
        many += "a ";
    entry_argv av;
    ASSERT_TRUE(build_entry_argv(many.c_str(), &av));
    EXPECT_EQ(argv_of(av).size(), 127u);
}

}  // namespace
