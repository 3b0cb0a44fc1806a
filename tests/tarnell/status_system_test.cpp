// Status queries, the flow report, answering calls, and recovery after the
// stick was lost or held by a data connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "at_msg.h"
#include "stick_sim.h"
#include "world.h"

namespace {

volatile sig_atomic_t terms_to_us;

void count_term(int)
{
    terms_to_us = terms_to_us + 1;
}

size_t count_text(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

// Asks for a status query and waits until it is over and the port drained.
bool query_now(stick_sim &stick, tarnell_run &server)
{
    size_t from = stick.log_size();
    kill(server.daemon, AT_SIG_QUERY);
    int query = stick.wait_command("AT^SYSINFO", 3000, from);
    if (query < 0 || stick.wait_command("ATE0", 10000, (size_t)query) < 0)
        return false;
    usleep(4500 * 1000);
    return true;
}

class Status : public testing::Test {
protected:
    stick_sim stick;
    tarnell_run server;

    void bring_up()
    {
        stick.plug({});
        ASSERT_TRUE(server.start()) << server.err();
        ASSERT_TRUE(wait_idle_after_bring_up(stick)) << server.out();
    }
};

TEST_F(Status, QueriesSimTransitionsAndFlowReports)
{
    TARNELL_SANDBOXED(200);
    bring_up();
    EXPECT_EQ(count_text(server.out(), "\n SIM card ready. "), 1u);

    // Registered, but the SIM is gone: announced as ready-then-down only
    // once it had been ready.
    stick.reply("AT^SYSINFO", at_answer({"^SYSINFO:2,3,0,5,255,,4"}));
    size_t from = stick.log_size();
    ASSERT_TRUE(query_now(stick, server));
    EXPECT_EQ(read_file("/var/at/umts_state"), "0\n");
    EXPECT_EQ(count_text(server.out(), "\n SIM card down. "), 1u);
    // No operator format while the SIM is not usable.
    EXPECT_EQ(stick.command_texts()[from], "AT^SYSINFO");
    EXPECT_EQ(stick.command_texts()[from + 1], "ATE0");

    stick.reply("AT^SYSINFO", at_answer({"^SYSINFO:2,3,0,5,1,,4"}));
    from = stick.log_size();
    ASSERT_TRUE(query_now(stick, server));
    EXPECT_EQ(read_file("/var/at/umts_state"), "1\n");
    EXPECT_EQ(count_text(server.out(), "\n SIM card ready. "), 2u);
    EXPECT_EQ(stick.command_texts()[from + 1], "AT+COPS=3,2,,");
    EXPECT_EQ(read_file("/var/kelp/monitor.log"), "wakeup\nwakeup\nwakeup\nwakeup\n");

    // A garbled answer changes nothing.
    stick.reply("AT^SYSINFO", at_answer({"^SYSINFO:"}));
    ASSERT_TRUE(query_now(stick, server));
    EXPECT_EQ(read_file("/var/at/umts_state"), "1\n");

    // Flow reports read while idle update the traffic figures; one cut off
    // by the end of the read does not.
    stick.inject("\r\n^DSFLOWRPT:0000001A,000003FF,00000400,0000000100000000,000000003FFFFFFF,00000000,00000000\r\n");
    EXPECT_TRUE(wait_file("/var/at/datastatics",
                          "CurrentUpstreamRate=1023bps\nCurrentDownstreamRate=1.0Kbps\nUpLoadData=4.0GB\n"
                          "DownLoadData=1024.0MB\n",
                          5000))
        << read_file("/var/at/datastatics");
    stick.inject("\r\n^DSFLOWRPT:0000001A,00000001,00000001,000000000000");
    usleep(1000 * 1000);
    EXPECT_EQ(read_file("/var/at/datastatics"),
              "CurrentUpstreamRate=1023bps\nCurrentDownstreamRate=1.0Kbps\nUpLoadData=4.0GB\nDownLoadData=1024.0MB\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Status, AnsweringCalls)
{
    TARNELL_SANDBOXED(200);
    bring_up();
    mkdir("/var/voice", 0755);
    size_t from = stick.log_size();
    kill(server.daemon, AT_SIG_ANSWER);
    EXPECT_TRUE(wait_file("/var/voice/cmdResult", "OK", 5000));
    EXPECT_EQ(stick.command_texts().at(from), "ATA");

    stick.reply("ATA", "\r\nNO CARRIER\r\n");
    kill(server.daemon, AT_SIG_ANSWER);
    EXPECT_TRUE(wait_file("/var/voice/cmdResult", "ERROR", 5000));
    EXPECT_TRUE(wait_until(
        [&] { return server.err().find("[at_ata_handle: 1004]:at_ata_handle tarn_set_ata fail\n") != std::string::npos; },
        3000));
    EXPECT_NE(server.err().find("[tarn_set_ata:  978]:tarn_set_ata send msg fail\n"), std::string::npos);

    // A call answered while a slow request is on the line waits for it.
    stick.reply("ATA", at_answer({}));
    sim_reply slow{at_answer({"+CSQ: 20,99"})};
    slow.latency_ms = 1500;
    stick.reply("AT+CSQ", slow);
    from = stick.log_size();
    client_answer answer;
    std::thread client([&] { answer = run_atclient({"-e", "+CSQ", "AT+CSQ"}); });
    int csq = stick.wait_command("AT+CSQ", 5000, from);
    ASSERT_GE(csq, 0);
    kill(server.daemon, AT_SIG_ANSWER);
    client.join();
    EXPECT_EQ(answer.field("data"), "+CSQ: 20,99") << answer.text;
    int ata = stick.wait_command("ATA", 5000, (size_t)csq);
    ASSERT_GE(ata, 0);
    std::vector<sim_command> log = stick.commands();
    EXPECT_GE(log[(size_t)ata].at_us, log[(size_t)csq].at_us + 1500 * 1000);

    unlink("/var/voice/cmdResult");
    rmdir("/var/voice");
    kill(server.daemon, AT_SIG_ANSWER);
    EXPECT_TRUE(wait_until(
        [&] { return server.err().find("[tarn_report_ata_result:  943]:Open /var/voice/cmdResult file fail\n") != std::string::npos; },
        5000))
        << server.err();
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Status, StickVanishesDuringARequestAndReturns)
{
    TARNELL_SANDBOXED(200);
    bring_up();
    recorder pppd;
    pppd.start("pppd", {"/var/at/pppd.pid"});
    // The port goes in the middle of an answer line.
    stick.reply("AT+SLOW", "\r\n+SLOW: a line cut o");
    size_t from = stick.log_size();
    client_answer answer;
    std::thread client([&] { answer = run_atclient({"-w", "30", "AT+SLOW"}); });
    ASSERT_GE(stick.wait_command("AT+SLOW", 5000, from), 0);
    stick.unplug();
    client.join();
    EXPECT_EQ(answer.field("result"), "5") << answer.text;
    EXPECT_TRUE(wait_file("/var/at/hspa_sim_info", blank_sim_info, 10000));
    EXPECT_TRUE(pppd.wait_signal(SIGTERM, 10000));
    EXPECT_TRUE(wait_file("/var/at/umts_state", "2\n", 10000));
    EXPECT_EQ(read_file("/var/at/tarnell_status"), "0\n");

    stick.plug({});
    ASSERT_TRUE(wait_idle_after_bring_up(stick)) << server.out();
    EXPECT_EQ(run_atclient({"AT+CSQ"}).field("data"), "");
    EXPECT_EQ(run_atclient({"-e", "+CSQ", "AT+CSQ"}).field("data"), "+CSQ: 20,99");
    EXPECT_EQ(server.stop(), 0);
}

// While a TD-SCDMA data connection holds the port (tdconnstatus 1) the
// server lets go of the stick and sends it nothing; waiting requests are
// answered with failure.
TEST_F(Status, DataConnectionHoldsThePort)
{
    TARNELL_SANDBOXED(200);
    signal(SIGTERM, count_term);
    bring_up();
    // Pid files that name no daemon: nobody is sent SIGTERM by the reset.
    recorder bystander;
    bystander.start("bystander", {});
    write_file("/var/at/pppd.pid", "1\n");
    write_file("/var/run/brevin.pid", "-1\n");
    sim_reply slow{at_answer({"+CSQ: 20,99"})};
    slow.latency_ms = 3000;
    stick.reply("AT+CSQ", slow);
    size_t from = stick.log_size();
    client_answer first, second;
    std::thread a([&] { first = run_atclient({"-w", "20", "AT+CSQ"}); });
    ASSERT_GE(stick.wait_command("AT+CSQ", 5000, from), 0);
    std::thread b([&] { second = run_atclient({"-w", "20", "AT+COPS?"}); });
    usleep(500 * 1000);
    write_file("/var/at/tdconnstatus", "1\n");
    a.join();
    b.join();
    EXPECT_EQ(first.field("result"), "5") << first.text;
    EXPECT_EQ(second.field("result"), "5") << second.text;
    EXPECT_TRUE(wait_file("/var/at/tarnell_status", "0\n", 5000));
    EXPECT_EQ(read_file("/var/at/datastatics"), zero_datastatics);
    EXPECT_NE(read_file("/var/at/hspa_sim_info"), blank_sim_info);
    size_t quiet = stick.log_size();
    usleep(12 * 1000 * 1000);
    EXPECT_EQ(stick.log_size(), quiet) << "the stick was spoken to";
    EXPECT_EQ(stick.count("AT+COPS?"), 0u);
    EXPECT_EQ(terms_to_us, 0);
    EXPECT_TRUE(bystander.lines().empty());

    write_file("/var/at/tdconnstatus", "0\n");
    EXPECT_TRUE(wait_file("/var/at/tarnell_status", "1\n", bring_up_ms)) << server.out();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
