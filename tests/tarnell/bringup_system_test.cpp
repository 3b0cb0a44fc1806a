// Bring-up of each kind of stick, with the exact commands on the wire and
// the status files; the SIM PIN cases; failures that are retried.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include "stick_sim.h"
#include "world.h"

namespace {

struct kind_case {
    const char *name;
    bool td_scdma;
    const char *hs_line;   // the ^HS answer
    // Set as the reply to both AT+CGSN and AT+GSN; the commands of the row tell which of the two
    // the server must choose.
    std::string board_answer;
    std::vector<std::string> commands; // up to the end of the first status query
    std::string sim_info;
};

// Holds a single quote, both forms of command substitution, a backslash and a double quote. A
// shell that expanded it would create /tmp/p or /tmp/q, which the test looks for. It has to stay
// above kind_cases, because both are initialised at run time in the order of their definition.
const std::string shell_text = "1'$(>/tmp/p)`>/tmp/q`\\\"";

// The fourth number of the ^HS answer tells the kinds apart: 0 leads to CardKind 0x14, 2 to 0x12
// and 7 to 0x10. The TD-SCDMA row expects 0x11 and no AT^HS at all. The mode command follows the
// kind too: AT^SYSCFG for the first two rows, AT^PREFMODE for the third, none for the last.
const kind_case kind_cases[] = {
    {"Hspa", false, "^HS:0,0,0,0,0", at_answer({"353142030000000"}),
     {"ATE0", "AT+CMEE=1", "AT^HS=0,0", "AT^CPIN?", "AT+CGSN", "AT^SYSCFG=2,2,3FFFFFFF,2,4", "AT^SYSINFO",
      "AT+COPS=3,2,,", "ATE0"},
     "CardKind=0x14\nSimPinPukStatus=0\nPinPukTimes=0\nBoardNum=353142030000000\n"},
    {"TdScdma", true, "", "\r\n860012345678901\r\nOK\r\n",
     {"ATE0", "AT+CMEE=1", "AT^CPIN?", "AT+CGSN", "AT^SYSCFG=2,2,3FFFFFFF,2,4", "AT^SYSINFO", "AT+COPS=3,2,,",
      "ATE0"},
     "CardKind=0x11\nSimPinPukStatus=0\nPinPukTimes=0\nBoardNum=860012345678901\n"},
    // The serial number of this kind comes as text, here with shell syntax
    // in it: it must reach the file literally and run nothing.
    {"PrefMode", false, "^HS:0,0,0,2,0", at_answer({"+GSN:" + shell_text}),
     {"ATE0", "AT+CMEE=1", "AT^HS=0,0", "AT^CPIN?", "AT+GSN", "AT^PREFMODE=8", "AT^SYSINFO", "ATE0"},
     "CardKind=0x12\nSimPinPukStatus=0\nPinPukTimes=0\nBoardNum=" + shell_text + "\n"},
    {"OtherMode", false, "^HS:0,0,0,7,0", at_answer({"353142030000000"}),
     {"ATE0", "AT+CMEE=1", "AT^HS=0,0", "AT^CPIN?", "AT+CGSN", "AT^SYSINFO", "AT+COPS=3,2,,", "ATE0"},
     "CardKind=0x10\nSimPinPukStatus=0\nPinPukTimes=0\nBoardNum=353142030000000\n"},
};

// googletest finds this overload through the namespace of kind_case and shows the case name in
// failures; without it the raw bytes of the struct would be printed.
void PrintTo(const kind_case &c, std::ostream *os)
{
    *os << c.name;
}

class BringUp : public testing::TestWithParam<kind_case> {};

TEST_P(BringUp, CommandsAndStatusFiles)
{
    TARNELL_SANDBOXED(150);
    const kind_case &c = GetParam();
    stick_sim stick;
    stick_config config;
    config.td_scdma = c.td_scdma;
    // The replies are set before the stick is plugged in and the server started, so the first
    // query already meets the answers of this row.
    stick.reply("AT^HS=0,0", at_answer({c.hs_line}));
    stick.reply(c.td_scdma ? "AT+CGSN" : "AT+CGSN", c.board_answer);
    stick.reply("AT+GSN", c.board_answer);
    stick.plug(config);
    tarnell_run server;
    ASSERT_TRUE(server.start()) << server.err();
    // The command list is compared only once the port is idle; earlier it could still be growing.
    ASSERT_TRUE(wait_idle_after_bring_up(stick)) << server.out();
    // Whole lists are compared, so an extra, repeated or reordered command fails as well as a lost
    // one.
    EXPECT_EQ(stick.command_texts(), c.commands);
    EXPECT_EQ(stick.command_texts(3), c.commands) << "only the command port is used";
    EXPECT_EQ(read_file("/var/at/hspa_sim_info"), c.sim_info);
    EXPECT_FALSE(file_exists("/tmp/p"));
    EXPECT_FALSE(file_exists("/tmp/q"));
    EXPECT_EQ(read_file("/var/at/tarnell_status"), "1\n");
    EXPECT_EQ(read_file("/var/at/umts_state"), "1\n");
    EXPECT_EQ(server.out(), "\n SIM card ready. ");
    // Woken after the bring-up and when the SIM became ready.
    EXPECT_EQ(read_file("/var/kelp/monitor.log"), "wakeup\nwakeup\n");
    EXPECT_EQ(server.stop(), 0);
}

// The names become part of the test names, as in Kinds/BringUp.CommandsAndStatusFiles/Hspa, so
// they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, BringUp, testing::ValuesIn(kind_cases),
                         [](const testing::TestParamInfo<kind_case> &info) { return info.param.name; });

// ---- SIM PIN -------------------------------------------------------------

struct pin_case {
    const char *name;
    std::string cpin_answer;
    // With stored_board also empty, no record file is written before the server starts.
    std::string stored_pin;   // PIN record in the board's store
    std::string stored_board;
    std::string pin_command;  // expected AT+CPIN= command, or empty
    const char *status;       // SimPinPukStatus and PinPukTimes lines
    bool record_replaced;     // the store now holds only the new board number
};

// Only the first row expects the PIN to be sent: the SIM asks for a PIN, three attempts are left,
// the stored board number is that of the stick and the stored PIN is all digits. Later rows break
// one of these conditions. SimMissing shows that an error answer to AT^CPIN? still lets the
// bring-up finish, whereas silence makes it start over.
const pin_case pin_cases[] = {
    {"PinWithThreeAttemptsLeft", at_answer({"^CPIN: SIM PIN,3,10,3,10,3"}), "1234", "353142030000000",
     "AT+CPIN=\"1234\"", "SimPinPukStatus=1\nPinPukTimes=3\n", false},
    {"PinWithTwoAttemptsLeft", at_answer({"^CPIN: SIM PIN,2,10,3,10,3"}), "1234", "353142030000000", "",
     "SimPinPukStatus=1\nPinPukTimes=2\n", false},
    {"PinOfAnotherStick", at_answer({"^CPIN: SIM PIN,3,10,3,10,3"}), "1234", "999999999999999", "",
     "SimPinPukStatus=1\nPinPukTimes=3\n", true},
    {"PinThatIsNoPin", at_answer({"^CPIN: SIM PIN,3,10,3,10,3"}), "12\"\r", "353142030000000", "",
     "SimPinPukStatus=1\nPinPukTimes=3\n", false},
    {"NoPinStored", at_answer({"^CPIN: SIM PIN,3,10,3,10,3"}), "", "", "", "SimPinPukStatus=1\nPinPukTimes=3\n",
     true},
    {"Puk", at_answer({"^CPIN: SIM PUK,10,10,0,10,3"}), "1234", "353142030000000", "",
     "SimPinPukStatus=2\nPinPukTimes=0\n", false},
    {"SimMissing", "\r\n+CME ERROR: 10\r\n", "1234", "353142030000000", "", "SimPinPukStatus=0\nPinPukTimes=0\n",
     false},
};

// Builds the 69-byte record with the PIN at offset 24 and the board number at 36, the rest zero. A
// PIN may take 12 bytes before it runs into the board number, and a board number 33 before the
// end. An empty PIN leaves its field zero, which is the record expected after a replacement.
std::string pin_record(const std::string &pin, const std::string &board)
{
    std::string record(69, '\0');
    memcpy(&record[24], pin.data(), pin.size());
    memcpy(&record[36], board.data(), board.size());
    return record;
}

void PrintTo(const pin_case &c, std::ostream *os)
{
    *os << c.name;
}

class Pin : public testing::TestWithParam<pin_case> {};

// Seeds the store, lets the server bring up a stick whose SIM gives the answer of the row, then
// checks what was sent, what was reported and what the store holds.
TEST_P(Pin, StoredPinIsEnteredOnlyWhenSafe)
{
    TARNELL_SANDBOXED(150);
    const pin_case &c = GetParam();
    if (!c.stored_pin.empty() || !c.stored_board.empty())
        write_file("/etc/kelp/pin_info", pin_record(c.stored_pin, c.stored_board), 0600);
    stick_sim stick;
    stick.reply("AT^CPIN?", c.cpin_answer);
    stick.plug({});
    tarnell_run server;
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(wait_file("/var/at/tarnell_status", "1\n", bring_up_ms)) << server.out();
    std::vector<std::string> pin_commands;
    for (const std::string &text : stick.command_texts())
        if (text.compare(0, 8, "AT+CPIN=") == 0)
            pin_commands.push_back(text);
    // Comparing lists also catches a PIN entered twice, which would use up another attempt on a
    // real SIM.
    EXPECT_EQ(pin_commands, c.pin_command.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.pin_command});
    EXPECT_EQ(read_file("/var/at/hspa_sim_info"),
              std::string("CardKind=0x14\n") + c.status + "BoardNum=353142030000000\n");
    std::string stored = read_file("/etc/kelp/pin_info");
    if (c.record_replaced)
        EXPECT_EQ(stored, pin_record("", "353142030000000"));
    else
        EXPECT_EQ(stored, pin_record(c.stored_pin, c.stored_board));
    // Checked in every row, so a record the server creates itself, as in NoPinStored, must be as
    // private as the one written above with 0600.
    EXPECT_EQ(shell_output("stat -c %a /etc/kelp/pin_info"), "600\n");
    // The PIN is never shown.
    EXPECT_EQ(server.out().find("1234"), std::string::npos);
    EXPECT_EQ(server.err().find("1234"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pin, testing::ValuesIn(pin_cases),
                         [](const testing::TestParamInfo<pin_case> &info) { return info.param.name; });

// ---- Failures ------------------------------------------------------------

// Index of the first command with the prefix at or after from, waiting.
int next_command(stick_sim &stick, const std::string &prefix, int from, int timeout_ms = 40000)
{
    // Returns a negative number if no such command came in time. The cast turns a negative from
    // into a huge index, so check a result before searching from it.
    return stick.wait_command(prefix, timeout_ms, (size_t)from);
}

// Puts one fault after another in the way of the same server and cures each before the next. Every
// search starts from an index found earlier, so a command of a previous attempt cannot pass for a
// new one.
TEST(BringUpFailure, SilentOrRefusingStickIsRetriedFromTheStart)
{
    TARNELL_SANDBOXED(220);
    stick_sim stick;
    stick.reply("ATE0", at_answer({}, "ERROR"));
    stick.plug({});
    tarnell_run server;
    ASSERT_TRUE(server.start()) << server.err();

    // No "OK" to ATE0: the port is closed and opened again, nothing else sent.
    int first = next_command(stick, "ATE0", 0);
    // Starting just past the first ATE0 finds the next one; that it sits at first + 1 proves that
    // no other command came between them.
    int second = next_command(stick, "ATE0", first + 1);
    ASSERT_GE(second, 0);
    EXPECT_EQ(second, first + 1);
    stick.reply("ATE0", at_answer({}));

    // A silent SIM query fails the bring-up, which starts over.
    stick.silent("AT^CPIN?");
    int cpin = next_command(stick, "AT^CPIN?", second);
    ASSERT_GE(cpin, 0);
    // An ATE0 after the unanswered query is the sign that the server began again from the top
    // instead of going on to the serial number.
    int again = next_command(stick, "ATE0", cpin);
    ASSERT_GE(again, 0);
    EXPECT_NE(server.out().find("Lumo get SIM infomation fail!!\r"), std::string::npos) << server.out();
    stick.reply("AT^CPIN?", at_answer({"^CPIN: READY,,10,3,10,3"}));

    // So does a silent serial-number query.
    stick.silent("AT+CGSN");
    int cgsn = next_command(stick, "AT+CGSN", again);
    ASSERT_GE(cgsn, 0);
    ASSERT_GE(next_command(stick, "ATE0", cgsn), 0);
    EXPECT_NE(server.out().find("Lumo get board number fail!!\r"), std::string::npos) << server.out();
    // Neither failed attempt may have announced the modem as ready; the status turns to 1 only
    // after the last fault is cured.
    EXPECT_EQ(read_file("/var/at/tarnell_status"), "0\n");
    stick.reply("AT+CGSN", at_answer({"353142030000000"}));

    EXPECT_TRUE(wait_file("/var/at/tarnell_status", "1\n", bring_up_ms)) << server.out();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
