// Unsolicited reports met inside answers: kept out of the answer, passed on
// to the SMS daemon by signal 48, and the call messages; hostile pid files
// and malformed report lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "at_msg.h"
#include "stick_sim.h"
#include "world.h"

namespace {

volatile sig_atomic_t sms_signals_to_us;

void count_sms_signal(int)
{
    sms_signals_to_us = sms_signals_to_us + 1;
}

size_t count_signal(const recorder &r, int sig)
{
    size_t n = 0;
    std::string prefix = std::to_string(sig) + " ";
    for (const std::string &line : r.lines())
        n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

size_t count_text(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

client_answer csq()
{
    return run_atclient({"-e", "+CSQ", "AT+CSQ"});
}

TEST(Reports, InsideAnswersAndSmsNotification)
{
    TARNELL_SANDBOXED(200);
    signal(AT_SIG_SMS, count_sms_signal);
    stick_sim stick;
    tarnell_run server;
    ASSERT_TRUE(server.start()) << server.err();
    stick.plug({});
    ASSERT_TRUE(wait_idle_after_bring_up(stick)) << server.out();
    recorder brevin;
    brevin.start("brevin", {"/var/at/brevin.pid"});

    stick.reply("AT+CSQ", at_answer({"+CMTI: \"SM\",3", "^CONN:1,0", "RING", "+CSQ: 20,99", "^RSSI:20", "^CONN:1,0",
                                     "^CONF:1", "^CEND:1,25,104,16", "+CLIP: \"+4930123456\",145,,,,0"}));
    client_answer a = csq();
    EXPECT_EQ(a.field("result"), "2") << a.text;
    EXPECT_EQ(a.field("data"), "+CSQ: 20,99");
    EXPECT_TRUE(brevin.wait_signal(AT_SIG_SMS, 5000));
    EXPECT_EQ(brevin.lines().at(0), std::to_string(AT_SIG_SMS) + " from " + std::to_string(server.daemon));
    std::string err = server.err();
    EXPECT_EQ(count_text(err, "\r\ncalled recv conn and ddsetex\r\n"), 1u) << err;
    EXPECT_EQ(count_text(err, "\r\ncaller recv conf and ddsetex\r\n"), 1u) << err;

    // A notification needs both fields and a daemon to tell.
    stick.reply("AT+CSQ", at_answer({"+CDSI: \"SR\"", "+CDSI: ,4", "+CSQ: 20,99"}));
    EXPECT_EQ(csq().field("result"), "2");
    stick.reply("AT+CSQ", at_answer({"+CDSI: \"SR\",4", "+CSQ: 20,99"}));
    EXPECT_EQ(csq().field("result"), "2");
    EXPECT_TRUE(wait_until([&] { return count_signal(brevin, AT_SIG_SMS) == 2; }, 5000));
    stick.reply("AT+CSQ", at_answer({"+CMTI: \"SM\",5", "+CSQ: 20,99"}));
    for (const char *pid : {"", "-1\n", "0\n", "1\n", "abc\n"}) {
        write_file("/var/at/brevin.pid", pid);
        EXPECT_EQ(csq().field("result"), "2") << pid;
    }
    write_file("/var/at/brevin.pid", std::to_string(server.daemon) + "\n");
    EXPECT_EQ(csq().field("result"), "2");
    unlink("/var/at/brevin.pid");
    EXPECT_EQ(csq().field("result"), "2");
    usleep(300 * 1000);
    EXPECT_EQ(count_signal(brevin, AT_SIG_SMS), 2u);
    EXPECT_EQ(sms_signals_to_us, 0);

    // While idle, reports other than the flow report are not looked at.
    write_file("/var/at/brevin.pid", std::to_string(brevin.pid) + "\n");
    stick.inject("\r\n+CMTI: \"SM\",6\r\n");
    usleep(500 * 1000);
    EXPECT_EQ(count_signal(brevin, AT_SIG_SMS), 2u);

    // Malformed and oversized lines are bounded and do not stop the server.
    stick.reply("AT+CSQ", at_answer({"^CEND:", "^CONN:1,0,7,8,9,10,11", "+CLIP: \"" + std::string(300, '9') + "\"",
                                     "+CSQ: " + std::string(3000, 'x'), "RING" + std::string(2500, 'R')}));
    a = csq();
    EXPECT_EQ(a.field("result"), "2") << a.text;
    EXPECT_LE(a.field("data").size(), 2048u);
    EXPECT_TRUE(server.alive());

    // An answer that arrives in pieces, a line end split between them.
    sim_reply pieces{at_answer({"+CSQ: 17,99"})};
    pieces.splits = {3, 14, 15, 18};
    pieces.gap_ms = 30;
    stick.reply("AT+CSQ", pieces);
    a = csq();
    EXPECT_EQ(a.field("result"), "2") << a.text;
    EXPECT_EQ(a.field("data"), "+CSQ: 17,99");
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
