// Result and report tables, the AT-line field splitter, the report parsers
// and the sorting of answer lines.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tarnell.h"

namespace {

// Hands single lines to the server's parsing functions without a port or process. A line is tested
// as a final result, classified as a report, split into named fields, or sorted into an answer
// record; a classified report is then turned into bytes in the global g_stAtToOther. That buffer
// and g_bDdsetex keep their values between calls, so the report fixture resets both before each
// test. Answer tests instead keep their state in a record of their own, which gathers data until a
// final result ends it.
TEST(ResultTable, FinalResultCountsAtTheStartOfALine)
{
    struct {
        const char *line;
        int code; // -1: not a final result
    } cases[] = {
        {"OK", 2},
        {"+CME ERROR: 10", 3},
        {"+CMS ERROR: 500", 4},
        {"ERROR", 5},
        {"NO CARRIER", 6},
        {"NO ANSWER", 7},
        {"COMMAND NOT SUPPORT", 8},
        {"TOO MANY PARAMETERS", 9},
        {"Meet you at 8, OK?", -1}, // a message text is no result
        {"+CMGR: \"REC READ\",\"ERROR\"", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        int code = -1;
        // The code is compared only when rc is 0; what a failed match leaves in it is not checked
        // here.
        int rc = atcmd_match_reslut(c.line, &code);
        EXPECT_EQ(rc == 0 ? code : -1, c.code) << c.line;
    }
}

TEST(ReportTable, ClassifiesByFirstContainedRow)
{
    // There are three outcomes: a known report gives 0 and its id, an unhandled report or prompt
    // gives 0 and -1, and plain text gives -1 for both. Unlike final results, report names match
    // anywhere in the line, as "xxRINGxx" shows.
    struct {
        const char *line;
        int rc;
        int id;
    } cases[] = {
        {"+CMTI: \"SM\",3", 0, 1}, // found before "+CMT"
        {"+CMT: \"+4930\",,\"24/01/01\"", 0, 2},
        {"RING", 0, 5},
        {"xxRINGxx", 0, 5},
        {"CONNECT 7200000", 0, 6},
        {"^CEND:1,25,104,16", 0, 14},
        {"^RSSI:20", 0, 11},
        {"+CUSD: 0,\"Balance\",15", 0, 23},
        {"^FOO:1", 0, -1},         // a report nobody handles: ignored
        {"> ", 0, -1},             // prompt for message text
        {"353142030000000", -1, -1}, // plain text is no report
        {"OK", -1, -1},
    };
    for (const auto &c : cases) {
        // No row expects 99, so an id the function failed to write would show up.
        int id = 99, code = 0;
        EXPECT_EQ(Is_report_msg(c.line, &id, &code), c.rc) << c.line;
        EXPECT_EQ(id, c.id) << c.line;
    }
}

// Flattens the parsed list into pairs that can be compared. A missing value becomes "(null)",
// which keeps it apart from an empty string, and a failed parse becomes the single pair "failed".
std::vector<std::pair<std::string, std::string>> split(const char *prefix, const char *text)
{
    at_cmd_node *list = nullptr;
    std::vector<std::pair<std::string, std::string>> fields;
    if (at_cmd_parse(&list, prefix, text, 0, 3) != 0)
        return {{"failed", ""}};
    // Names and values are copied into strings here because the nodes are freed right after the
    // loop.
    for (at_cmd_node *n = list; n; n = n->next)
        fields.push_back({n->name ? n->name : "?", n->value ? n->value : "(null)"});
    free_at_cmd(list);
    return fields;
}

TEST(FieldSplitter, NamesFieldsOfEachPrefix)
{
    using F = std::vector<std::pair<std::string, std::string>>;
    // An empty field keeps its place: lock_state gets no value, and the 4 after it still goes to
    // sys_submode.
    EXPECT_EQ(split("^SYSINFO", "^SYSINFO:2,3,0,5,1,,4"),
              (F{{"srv_status", "2"}, {"srv_domain", "3"}, {"roam_status", "0"}, {"sys_mode", "5"},
                 {"sim_state", "1"}, {"lock_state", "(null)"}, {"sys_submode", "4"}}));
    EXPECT_EQ(split("+CLIP", "+CLIP: \"+4930123456\",145,,,,0"),
              (F{{"call_num", "+4930123456"}, {"call_type", "145"}, {"subaddr", "(null)"}, {"satype", "(null)"},
                 {"alpha", "(null)"}, {"cli_validity", "0"}}));
    // A comma inside quotes does not split the number, and the two fields beyond the three known
    // names are dropped.
    EXPECT_EQ(split("+CCWA", "+CCWA: \"12,34\",129,1,9,9"), (F{{"number", "12,34"}, {"type", "129"}, {"class", "1"}}));
    // The quotes and the line end are not part of the values.
    EXPECT_EQ(split("+CMTI", "+CMTI: \"SM\",3\r\n"), (F{{"mem", "SM"}, {"index", "3"}}));
    EXPECT_EQ(split("^CEND", "^CEND:1,25,104,16"),
              (F{{"call_id", "1"}, {"duration", "25"}, {"end_status", "104"}, {"cc_cause", "16"}}));
    EXPECT_EQ(split("+CMTI", "+CMTI:"), (F{{"failed", ""}}));
    EXPECT_EQ(split("+CMTI", "RING"), (F{{"failed", ""}}));
}

class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The filler is non-zero so that a byte the parser forgets to clear is noticed.
        memset(g_stAtToOther, 0xee, sizeof g_stAtToOther);
        g_bDdsetex = 0;
    }

    // Type and the first 40 bytes of payload after one report.
    std::vector<int> after(const char *line)
    {
        int id, code = 0;
        EXPECT_EQ(Is_report_msg(line, &id, &code), 0) << line;
        // The id found by the classification selects the parser, so the two calls must come in
        // this order for the same line.
        EXPECT_EQ(update_report_msg(line, id, &code), 0);
        int32_t type;
        memcpy(&type, g_stAtToOther, 4);
        std::vector<int> out{type};
        for (int i = 4; i < 40; i++)
            out.push_back(g_stAtToOther[i]);
        // No report may leave filler behind: the rest of the buffer has to be zeroed even though
        // these bytes carry no payload.
        for (int i = 40; i < AT_OTHER_SIZE; i++)
            EXPECT_EQ(g_stAtToOther[i], 0) << line << " byte " << i;
        return out;
    }

    static std::vector<int> record(int type, std::vector<std::pair<int, int>> bytes)
    {
        // Entry 0 is the type and entry n is buffer byte n + 3, matching after(): offset 4 lands
        // in entry 1 and offset 39 in entry 36, the last of 37.
        std::vector<int> out(37, 0);
        out[0] = type;
        for (auto [offset, value] : bytes)
            out[(size_t)offset - 3] = value;
        return out;
    }
};

TEST_F(Reports, CallStateRecords)
{
    // Byte 4 is the valid mark, set to 1 in every record here that carries fields.
    EXPECT_EQ(after("RING"), record(2, {{4, 1}}));
    EXPECT_EQ(after("^ORIG:1,0"), record(4, {{4, 1}, {6, 1}}));
    EXPECT_EQ(after("^CONF:1"), record(5, {{4, 1}, {6, 1}}));
    EXPECT_EQ(after("^CONN:2,3"), record(6, {{4, 1}, {6, 2}, {7, 3}}));
    // The bytes do not follow the order of the line: call id 1 is at 6, end status 104 at 7,
    // duration 25 from 8 and cause 16 at 15.
    EXPECT_EQ(after("^CEND:1,25,104,16"), record(7, {{4, 1}, {6, 1}, {7, 104}, {8, 25}, {15, 16}}));
    // The duration is stored low byte first: 300 is 44 + 1 * 256, so byte 8 holds 44 and byte 9
    // holds 1.
    EXPECT_EQ(after("^CEND:1,300,104,16"), record(7, {{4, 1}, {6, 1}, {7, 104}, {8, 300 & 0xff}, {9, 300 >> 8}, {15, 16}}));
    EXPECT_EQ(after("^SIMST:1,0"), record(9, {{4, 1}, {6, 1}}));
    EXPECT_EQ(after("+CSSI: 4"), record(11, {{4, 1}, {6, 4}}));
    // Only the code is passed on; the number and its type are left out of the record.
    EXPECT_EQ(after("+CSSU: 2,,\"123\",129"), record(12, {{4, 1}, {6, 2}}));
    // Reports without a record of their own still clear the buffer, leaving type 0 and no valid
    // mark.
    EXPECT_EQ(after("^RSSI:20"), record(0, {}));
    EXPECT_EQ(after("^BOOT:12345,0,0,0,72"), record(0, {}));
}

TEST_F(Reports, NumbersAreTextAtMostThirtyOneCharacters)
{
    std::vector<int> clip = after("+CLIP: \"+4930123456\",145,,,,0");
    EXPECT_EQ(clip[0], 3);
    EXPECT_EQ(clip[1], 1);              // valid
    EXPECT_EQ(clip[6 - 3], 145);        // call_type
    EXPECT_EQ(clip[7 - 3], 0);          // cli_validity
    EXPECT_STREQ(reinterpret_cast<char *>(g_stAtToOther + 8), "+4930123456");

    // The number is cut to fit bytes 6 to 36, with its terminator at 37, so the type at 38 and
    // class at 39 stay intact.
    after("+CCWA: \"+49301234567890123456789012345678901234\",145,1");
    EXPECT_EQ(strlen(reinterpret_cast<char *>(g_stAtToOther + 6)), 31u);
    EXPECT_EQ(g_stAtToOther[37], 0);
    EXPECT_EQ(g_stAtToOther[38], 145);
    EXPECT_EQ(g_stAtToOther[39], 1);
}

TEST_F(Reports, UnparsableLineSetsOnlyTheType)
{
    // The type is written although no field could be read; byte 4 stays 0, which tells a reader
    // that the payload is not valid.
    EXPECT_EQ(after("^CONN:"), record(6, {}));
    EXPECT_EQ(after("^CEND"), record(7, {}));
}

TEST_F(Reports, ConnectedCallMessages)
{
    // Capturing has to begin before the first report, since the messages are printed while the
    // reports are handled.
    testing::internal::CaptureStderr();
    after("^CONN:1,0");
    // The flag is already set by the first ^CONN, so this one prints nothing. ^CONF prints each
    // time even with the flag set, and ^CEND clears it.
    after("^CONN:1,0");
    EXPECT_EQ(g_bDdsetex, 1);
    after("^CONF:1");
    after("^CONF:1");
    after("^CEND:1,25,104,16");
    EXPECT_EQ(g_bDdsetex, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\r\ncalled recv conn and ddsetex\r\n"
              "\r\ncaller recv conf and ddsetex\r\n"
              "\r\ncaller recv conf and ddsetex\r\n");
}

// ---- Sorting the lines of an answer --------------------------------------

class AnswerLines : public ::testing::Test {
protected:
    at_msg_record record{};

    // Feeds lines until one ends the answer; returns how many were taken.
    size_t take(const char *expected, const std::vector<std::string> &lines)
    {
        size_t n = 0;
        for (const std::string &line : lines) {
            n++;
            // A non-zero return means that this line was the final result; later lines are then
            // not offered.
            if (at_take_answer_line(&record, expected, line.c_str()))
                break;
        }
        return n;
    }
};

TEST_F(AnswerLines, InformationLinesThenOk)
{
    // The count of 2 shows that "OK" ended the answer before "late", and the data shows that "OK"
    // itself is not stored.
    EXPECT_EQ(take("+COPS", {"+COPS: 0,2,\"26201\",2", "OK", "late"}), 2u);
    EXPECT_EQ(record.body.rsp.result, 2);
    EXPECT_STREQ(record.body.rsp.data, "+COPS: 0,2,\"26201\",2");
}

TEST_F(AnswerLines, ErrorsWithAndWithoutCause)
{
    take("+CPIN", {"+CME ERROR: 10"});
    // The record holds 3 at this level, while the request table of the client tests expects 5 for
    // a CME error.
    EXPECT_EQ(record.body.rsp.result, 3);
    EXPECT_STREQ(record.body.rsp.data, "+CME ERROR: 10");
    // Data is added to what the record already holds, so it must be cleared before a second
    // answer.
    record = {};
    take("+CPIN", {"ERROR"});
    EXPECT_EQ(record.body.rsp.result, 5);
    EXPECT_STREQ(record.body.rsp.data, "");
}

TEST_F(AnswerLines, ReportsStayOutOfTheAnswer)
{
    // The unknown "+FOO" and the prompt are kept out as well. "+CSQ" also looks like a report, but
    // matching the expected prefix makes it part of the answer.
    take("+CSQ", {"RING", "+CSQ: 20,99", "^RSSI:20", "+FOO: 1", "> ", "OK"});
    EXPECT_EQ(record.body.rsp.result, 2);
    EXPECT_STREQ(record.body.rsp.data, "+CSQ: 20,99");
}

TEST_F(AnswerLines, MessageTextWithResultWordsDoesNotEndTheAnswer)
{
    // Lines are joined exactly as given: the line break in the data comes from the first line, and
    // none is added after the second.
    EXPECT_EQ(take("+CMGR", {"+CMGR: \"REC READ\",\"+4930\"\r\n", "Is it OK? ERROR on my side", "OK"}), 3u);
    EXPECT_STREQ(record.body.rsp.data, "+CMGR: \"REC READ\",\"+4930\"\r\nIs it OK? ERROR on my side");
}

TEST_F(AnswerLines, EmptyPrefixCollectsOnlyPlainLines)
{
    // With "REP_CMD" no line counts as a match by prefix, so anything shaped like a report is left
    // out and only plain text is gathered.
    take("REP_CMD", {"353142030000000", "^HS:0,0,0,0,0", "OK"});
    EXPECT_STREQ(record.body.rsp.data, "353142030000000");
}

TEST_F(AnswerLines, DropMatchesDiscardsLinesAndStillSeesTheResult)
{
    record.drop_matches = 1;
    // Dropping is not limited to lines with the expected prefix: the plain line "other" is
    // discarded too.
    EXPECT_EQ(take("+CSQ", {"+CSQ: 20,99", "other", "OK"}), 3u);
    EXPECT_EQ(record.body.rsp.result, 2);
    EXPECT_STREQ(record.body.rsp.data, "");
}

TEST_F(AnswerLines, LineThatDoesNotFitIsDroppedWhole)
{
    // Two such lines make 3000 characters, more than the whole 2192-byte record. The second is
    // skipped without cutting it, and the short "tail" still fits after the first.
    std::string big(1500, 'x');
    take("REP_CMD", {big, big, "tail", "OK"});
    EXPECT_EQ(std::string(record.body.rsp.data), big + "tail");
}

TEST(Sequence, CyclesThroughTwoHundredFiftySevenValues)
{
    std::vector<int> got;
    // The counter lives as long as the process, so starting at 1 requires that nothing has called
    // it before this test. It runs up to 256, then gives 0 and 1 again.
    for (int i = 0; i < 258; i++)
        got.push_back(get_tarn_report_seq());
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[255], 256);
    EXPECT_EQ(got[256], 0);
    EXPECT_EQ(got[257], 1);
}

TEST(VirtualCommands, PppdRow)
{
    // Neither outcome gives 5, so the checks prove that the code is written on a match and on a
    // miss.
    int code = 5;
    EXPECT_EQ(get_vircmd_index("AT^PPPD=1", &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(get_vircmd_index("AT+CSQ", &code), -1);
    EXPECT_EQ(code, -1);
}

} // namespace
