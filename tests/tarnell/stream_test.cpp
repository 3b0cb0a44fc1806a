// Line assembly across chunks and the event ring.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "tarnell.h"

namespace {

// Feeds chunks into a stream the way the transaction reader does (a chunk
// is read only when the stream is drained) and collects the non-empty lines.
struct assembler {
    at_stream stream{{0}, -1, -1};
    int state = AT_LINE_INSIDE;
    char acc[AT_LINE_SIZE] = "";
    // Holds the text of the current line gathered so far. It lives as long as the assembler, so a
    // line cut by a chunk border goes on growing with the next feed.
    std::vector<std::string> lines;

    // Calls at_stream_getline until it returns a negative value, which here means that the stream
    // has no further finished line. state is passed by address, so what the last call learned
    // about a CR or a line start carries over to the next chunk.
    void drain()
    {
        static char line[AT_LINE_SIZE];
        for (;;) {
            int count;
            int r = at_stream_getline(&stream, &state, line, &count);
            // The append comes before the check of r because a failed read may still deliver the
            // start of an unfinished line. Returning first would lose that text.
            at_text_append(acc, AT_LINE_SIZE, line);
            if (r < 0)
                return;
            if (acc[0])
                lines.push_back(acc);
            // Cleared for empty lines as well, so that each line starts from nothing.
            acc[0] = '\0';
        }
    }

    // Makes room first, draining until at_stream_prepare agrees, then appends the chunk and takes
    // out what it completes.
    void feed(const std::string &chunk)
    {
        while (!at_stream_prepare(&stream))
            drain();
        // Only a pointer is handed over, so the chunk ends at its first zero byte.
        // ZeroByteEndsTheChunk rests on this.
        at_stream_append(&stream, chunk.c_str());
        drain();
    }
};

std::vector<std::string> assemble(const std::vector<std::string> &chunks)
{
    assembler a;
    for (const std::string &c : chunks)
        a.feed(c);
    return a.lines;
}

const std::string answer = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
const std::vector<std::string> answer_lines = {"+CSQ: 20,99", "OK"};

TEST(LineAssembly, AnswerSplitAtEveryOffset)
{
    // The cuts 0 and answer.size() make one of the two chunks empty, so feeding an empty chunk is
    // covered too.
    for (size_t cut = 0; cut <= answer.size(); cut++)
        EXPECT_EQ(assemble({answer.substr(0, cut), answer.substr(cut)}), answer_lines) << "cut at " << cut;
}

TEST(LineAssembly, AnswerSplitIntoThreeAtEveryPairOfOffsets)
{
    // b starts at a, which includes empty middle chunks. The 21 characters of the answer give 22 *
    // 23 / 2 = 253 pairs.
    for (size_t a = 0; a <= answer.size(); a++)
        for (size_t b = a; b <= answer.size(); b++)
            EXPECT_EQ(assemble({answer.substr(0, a), answer.substr(a, b - a), answer.substr(b)}), answer_lines)
                << "cuts at " << a << " and " << b;
}

TEST(LineAssembly, CarriageReturnEndsOneChunkLineFeedStartsTheNext)
{
    EXPECT_EQ(assemble({"^SYSINFO:2,3,0,5,1,,4\r", "\nOK\r", "\n"}),
              (std::vector<std::string>{"^SYSINFO:2,3,0,5,1,,4", "OK"}));
}

TEST(LineAssembly, OddLineEnds)
{
    struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"AB\rCD\r\n", {"ABCD"}},          // CR before another character is dropped
        {"AB\nCD\r\n", {"AB\nCD"}},        // a bare LF is part of the line
        {"\r\n\r\n\r\nOK\r\n", {"OK"}},    // empty lines are skipped
        {"no end yet", {}},               // a partial line waits for its end
        {"OK\r\n\n", {"OK"}},              // a LF at a line start is kept as a character...
    };
    // Text without a closing CR LF stays in acc and does not reach lines. That is why the last
    // case expects only OK although its extra LF is kept.
    for (const auto &c : cases)
        EXPECT_EQ(assemble({c.text}), c.lines) << c.text;
}

TEST(LineAssembly, ZeroByteEndsTheChunk)
{
    assembler a;
    // The explicit length keeps the zero byte inside the std::string. Built from the literal
    // alone, the string would end there and the test would prove nothing.
    a.feed(std::string("OK\r\n\0+CSQ: 1,2\r\n", 17));
    a.feed("ERROR\r\n");
    EXPECT_EQ(a.lines, (std::vector<std::string>{"OK", "ERROR"}));
}

TEST(LineAssembly, PartialLineCarriesOverIntoTheNextChunks)
{
    assembler a;
    a.feed("+CMGR: \"REC");
    EXPECT_TRUE(a.lines.empty());
    a.feed(" READ\",\"+49301");
    a.feed("23\"\r\n");
    EXPECT_EQ(a.lines, (std::vector<std::string>{"+CMGR: \"REC READ\",\"+4930123\""}));
}

// Many chunks wrap the stream area several times; every chunking of a
// CR LF framed text gives the same lines.
TEST(LineAssembly, RandomChunkingsOverManyWrapsGiveTheSameLines)
{
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; i++) {
        // The 0 to 36 added characters vary the line length, so line ends fall on many different
        // places in the stream area.
        std::string line = "^DSFLOWRPT:" + std::to_string(i * 7919) + std::string((size_t)(i % 37), 'x');
        expected.push_back(line);
        text += "\r\n" + line + "\r\n";
    }
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; round++) {
        std::vector<std::string> chunks;
        for (size_t pos = 0; pos < text.size();) {
            size_t len = std::uniform_int_distribution<size_t>(1, 511)(rng);
            // substr clips the last chunk at the end of the text. pos may then step past the end,
            // which stops the loop.
            chunks.push_back(text.substr(pos, len));
            pos += len;
        }
        ASSERT_EQ(assemble(chunks), expected) << "round " << round;
    }
}

TEST(LineAssembly, OverlongLineIsCutNotOverrun)
{
    assembler a;
    // 12 * 500 = 6000 characters arrive without a line end, more than a line buffer takes. The
    // line must come out once, with AT_LINE_SIZE - 1 characters and room for the closing zero.
    for (int i = 0; i < 12; i++)
        a.feed(std::string(500, 'A'));
    a.feed("\r\n");
    ASSERT_EQ(a.lines.size(), 1u);
    EXPECT_EQ(a.lines[0].size(), (size_t)AT_LINE_SIZE - 1);
    EXPECT_EQ(a.lines[0].find_first_not_of('A'), std::string::npos);
}

// ---- Event ring ----------------------------------------------------------

class EventRing : public ::testing::Test {
protected:
    // Head and tail are globals that outlive a test. Equal values mean an empty ring, so each test
    // starts with no events left from the one before.
    void SetUp() override
    {
        g_at_event_head = 0;
        g_at_event_tail = 0;
    }
};

TEST_F(EventRing, HoldsThirtyOneEventsInOrder)
{
    for (int i = 0; i < 31; i++)
        ASSERT_EQ(at_event_write(100 + i), 0) << i;
    // The 32nd write is refused with 1, and the reads below show that it leaves the 31 stored
    // events as they were.
    EXPECT_EQ(at_event_write(999), 1);
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(at_event_read(), 100 + i);
    EXPECT_EQ(at_event_read(), AT_EVENT_NONE);
}

TEST_F(EventRing, QueuedOnceAtMost)
{
    at_event_write_once(AT_EVENT_CLIENT);
    at_event_write_once(AT_EVENT_CLIENT);
    at_event_write_once(AT_EVENT_TIMER);
    EXPECT_EQ(at_event_read(), AT_EVENT_CLIENT);
    EXPECT_EQ(at_event_read(), AT_EVENT_TIMER);
    EXPECT_EQ(at_event_read(), AT_EVENT_NONE);
}

TEST_F(EventRing, ReadOutRemovesTheOldestAndKeepsTheOrderAcrossTheWrap)
{
    g_at_event_head = g_at_event_tail = 29; // the entries wrap past slot 31
    for (int code : {7, 2, 8, 2, 9})
        at_event_write(code);
    EXPECT_EQ(is_in_at_event(2), 0);
    // Takes out only the first 2: 7, 2, 8, 2, 9 becomes 7, 8, 2, 9.
    at_event_read_out(2);
    at_event_read_out(5); // absent: nothing changes
    std::vector<int> rest;
    for (int code; (code = at_event_read()) != AT_EVENT_NONE;)
        rest.push_back(code);
    EXPECT_EQ(rest, (std::vector<int>{7, 8, 2, 9}));
    EXPECT_EQ(is_in_at_event(2), -1);
}

TEST_F(EventRing, TickQueuesTheStatusQueryEveryTenthTick)
{
    g_timer_ticks = 0;
    g_query_ticks = 0;
    // Calling the handler directly gives an exact number of ticks without waiting for a timer.
    for (int i = 0; i < 9; i++)
        at_timer_callback(SIGALRM);
    EXPECT_EQ(at_event_read(), AT_EVENT_NONE);
    at_timer_callback(SIGALRM);
    EXPECT_EQ(g_timer_ticks, 10);
    EXPECT_EQ(g_query_ticks, 0);
    at_event_write(AT_EVENT_CLIENT);
    // Twenty ticks make the query due twice more, but the event from the tenth tick is still
    // queued. One AT_EVENT_TIMER must therefore come out, ahead of the client event.
    for (int i = 0; i < 20; i++)
        at_timer_callback(SIGALRM);
    EXPECT_EQ(at_event_read(), AT_EVENT_TIMER);
    EXPECT_EQ(at_event_read(), AT_EVENT_CLIENT);
    EXPECT_EQ(at_event_read(), AT_EVENT_NONE);
}

// ---- Shell runner --------------------------------------------------------

TEST(ShellRunner, StatusAndBoundedWait)
{
    EXPECT_EQ(systemNoHang(nullptr), -1);
    // The result is a wait status and not an exit code, hence the macros.
    int st = systemNoHang("exit 3");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    // A command that hangs is ended and reaped, not left as a zombie.
    int64_t start = monotonic_us();
    // With exec the shell turns into sleep itself, so ending the child ends the sleep and leaves
    // no grandchild behind.
    EXPECT_EQ(systemNoHang("exec sleep 30"), -1);
    EXPECT_LT(monotonic_us() - start, 10 * 1000000);
    // ECHILD says that the process has no children at all, so this check also needs every earlier
    // child of the test binary to be reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
