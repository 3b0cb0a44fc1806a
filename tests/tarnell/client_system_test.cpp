// The client protocol over the System V queues: our client, and a Perl client
// that shares no code with the server, against the real server and the
// simulated stick.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "at_msg.h"
#include "sandbox.h"
#include "stick_sim.h"
#include "world.h"

namespace {

volatile sig_atomic_t usr2_to_us;

void count_usr2(int)
{
    usr2_to_us = usr2_to_us + 1;
}

client_answer perl_client(const std::vector<std::string> &args)
{
    std::string command = "/usr/bin/perl " + perl_client_path();
    for (const std::string &a : args) {
        std::string quoted = "'";
        for (char c : a)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    client_answer answer;
    answer.text = shell_output(command + " 2>&1", &answer.status);
    return answer;
}

// Messages waiting on a queue.
int waiting(char proj)
{
    int id = msgget(ftok("/bin", proj), 0);
    struct msqid_ds ds;
    if (id < 0 || msgctl(id, IPC_STAT, &ds) < 0)
        return -1;
    return (int)ds.msg_qnum;
}

class Client : public testing::Test {
protected:
    stick_sim stick;
    tarnell_run server;

    void bring_up()
    {
        stick.plug({});
        ASSERT_TRUE(server.start()) << server.err();
        ASSERT_TRUE(wait_idle_after_bring_up(stick)) << server.out();
    }

    // Commands the stick got after log index from.
    std::vector<std::string> sent_since(size_t from)
    {
        std::vector<std::string> all = stick.command_texts();
        return std::vector<std::string>(all.begin() + (long)std::min(from, all.size()), all.end());
    }
};

TEST_F(Client, RequestTable)
{
    TARNELL_SANDBOXED(200);
    bring_up();
    stick.reply("AT+CPIN=\"0000\"", "\r\n+CME ERROR: 16\r\n");
    stick.reply("AT+COPS?", at_answer({"+COPS: 0,2,\"26201\",2"}));
    stick.reply("AT+BAD", at_answer({"partial"}, "ERROR"));
    stick.silent("AT+SLOW");

    struct row {
        const char *name;
        std::vector<std::string> args;
        int status;                // atclient: 0 answered, 2 no answer
        const char *result;
        const char *data;
        std::vector<std::string> sent; // what reaches the stick
    } rows[] = {
        {"answer", {"-s", "77", "-e", "+COPS", "AT+COPS?"}, 0, "2", "+COPS: 0,2,\"26201\",2", {"AT+COPS?"}},
        {"cme error", {"-e", "+CPIN", "AT+CPIN=\"0000\""}, 0, "5", "+CME ERROR: 16", {"AT+CPIN=\"0000\""}},
        {"plain error", {"AT+BAD"}, 0, "5", "partial", {"AT+BAD"}},
        {"drop matches", {"-d", "-e", "+COPS", "AT+COPS?"}, 0, "2", "", {"AT+COPS?"}},
        {"other kind", {"-k", "2", "AT+COPS?"}, 0, "8", "", {}},
        {"kind 1 unanswered", {"-k", "1", "-w", "2", "AT+COPS?"}, 2, "(none)", "(none)", {}},
        {"kind 3 unanswered", {"-k", "3", "-w", "2", "AT+COPS?"}, 2, "(none)", "(none)", {}},
        {"listing refused", {"AT+CMGL=\"ALL\""}, 0, "8", "", {}},
        {"two commands refused", {"AT+CSQ\rATD123;"}, 0, "8", "", {}},
        {"line feed refused", {"AT+CSQ\nAT"}, 0, "8", "", {}},
        {"type 8 unanswered", {"-t", "8", "-w", "2", "AT+CSQ"}, 2, "(none)", "(none)", {"AT+CSQ"}},
        {"type 9 dropped", {"-t", "9", "-w", "2", "AT+CSQ"}, 2, "(none)", "(none)", {}},
        {"message text", {"-e", "+CMGS", "AT+CMGS=\"+4930123\"\rSee you\x1a"}, 0, "2", "+CMGS: 7",
         {"AT+CMGS=\"+4930123\"", "TEXT:See you"}},
        {"time-out", {"-T", "1", "-w", "40", "AT+SLOW"}, 0, "5", "", {"AT+SLOW"}},
    };
    for (const row &r : rows) {
        size_t before = stick.log_size();
        client_answer a = run_atclient(r.args);
        EXPECT_EQ(a.status, r.status) << r.name << "\n" << a.text;
        EXPECT_EQ(a.field("result"), r.result) << r.name << "\n" << a.text;
        EXPECT_EQ(a.field("data"), r.data) << r.name;
        if (r.status == 0)
            EXPECT_EQ(a.field("end_word"), "0") << r.name;
        usleep(100 * 1000);
        EXPECT_EQ(sent_since(before), r.sent) << r.name;
        EXPECT_EQ(waiting('r'), 0) << r.name;
    }
    EXPECT_EQ(run_atclient({"-s", "77", "AT+CSQ"}).field("seq"), "77");

    // Answers of type-4 clients go to pid + 9, whoever is waiting.
    client_answer other = run_atclient({"-p", "100", "AT+CSQ"});
    EXPECT_EQ(other.field("type"), "109") << other.text;

    // Only the first 510 characters of a long command reach the stick.
    std::string long_command = "AT+LONG=" + std::string(592, '7');
    size_t before = stick.log_size();
    EXPECT_EQ(run_atclient({long_command}).field("result"), "5");
    EXPECT_EQ(sent_since(before), std::vector<std::string>{long_command.substr(0, 510)});

    // Without signal 41 the request is found at the next tick.
    client_answer quiet = run_atclient({"-n", "-w", "25", "AT+CSQ"});
    EXPECT_EQ(quiet.field("result"), "2") << quiet.text;
    EXPECT_EQ(server.stop(), 0);
}

// Hostile records and the independent client.
TEST_F(Client, HostileRecordsManyClientsAndThePerlPeer)
{
    TARNELL_SANDBOXED(200);
    signal(SIGUSR2, count_usr2);
    bring_up();
    recorder bystander;
    bystander.start("bystander", {});

    // A pid that is no client gets no signal; the answer still comes.
    for (const std::string &pid : std::vector<std::string>{"-1", "1", std::to_string(server.daemon)}) {
        client_answer a = run_atclient({"-t", "5", "-p", pid, "-w", "3", "AT+CSQ"});
        EXPECT_EQ(a.field("result"), "2") << pid << "\n" << a.text;
        EXPECT_EQ(a.field("pid"), pid);
    }
    // Type 4 needs a real pid to route the answer to.
    for (const char *pid : {"-1", "1", "0"})
        EXPECT_EQ(run_atclient({"-t", "4", "-p", pid, "-w", "2", "AT+CSQ"}).status, 2) << pid;
    usleep(300 * 1000);
    EXPECT_EQ(usr2_to_us, 0);
    EXPECT_TRUE(bystander.lines().empty());
    EXPECT_EQ(server.out().find("receive the siguser signal"), std::string::npos) << server.out();

    // Messages of a wrong size are taken off the queue and refused.
    int request_queue = msgget(ftok("/bin", 'r'), 0);
    struct {
        long mtype;
        char text[3000];
    } big{5, {0}};
    strcpy(big.text + 32, "AT+CSQ");
    ASSERT_EQ(msgsnd(request_queue, &big, 3000, 0), 0);
    ASSERT_EQ(msgsnd(request_queue, &big, 100, 0), 0);
    size_t before = stick.log_size();
    EXPECT_EQ(run_atclient({"AT+CSQ"}).field("result"), "2");
    EXPECT_EQ(stick.log_size(), before + 1);
    EXPECT_EQ(waiting('r'), 0);
    EXPECT_NE(server.err().find("wrong size"), std::string::npos) << server.err();

    // Records without terminating zeros: the command is cut, nothing overruns.
    before = stick.log_size();
    client_answer raw = perl_client({"5", "0", "0", "3", std::string(512, 'B'), std::string(1648, 'C')});
    EXPECT_EQ(raw.field("result"), "5") << raw.text;
    EXPECT_EQ(sent_since(before), std::vector<std::string>{std::string(510, 'B')});

    // The Perl client: the record layout and type routing as another
    // program reads them.
    client_answer ok = perl_client({"4", "self", "0", "4242", "AT+CSQ", "+CSQ"});
    EXPECT_EQ(ok.field("result"), "2") << ok.text;
    EXPECT_EQ(ok.field("data"), "+CSQ: 20,99");
    EXPECT_EQ(ok.field("expect"), "+CSQ");
    EXPECT_EQ(ok.field("seq"), "4242");
    EXPECT_EQ(ok.field("type"), ok.field("mtype"));
    EXPECT_EQ(atoi(ok.field("mtype").c_str()), atoi(ok.field("pid").c_str()) + 9);
    client_answer refused = perl_client({"6", "0", "2", "5", "AT+CSQ", ""});
    EXPECT_EQ(refused.field("mtype"), "6") << refused.text;
    EXPECT_EQ(refused.field("result"), "8");
    client_answer error = perl_client({"6", "0", "0", "6", "AT+NOSUCH", ""});
    EXPECT_EQ(error.field("result"), "5") << error.text;

    // Many clients at once each get their own answers.
    std::vector<std::thread> threads;
    std::vector<client_answer> answers(8);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] { answers[(size_t)i] = run_atclient({"-s", std::to_string(1000 + i), "-e", "+CSQ", "AT+CSQ"}); });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(answers[(size_t)i].field("result"), "2") << answers[(size_t)i].text;
        EXPECT_EQ(answers[(size_t)i].field("seq"), std::to_string(1000 + i));
    }
    EXPECT_EQ(waiting('s'), 0);

    // The request queue removed under the server: it ends.
    ASSERT_EQ(msgctl(request_queue, IPC_RMID, nullptr), 0);
    kill(server.daemon, AT_SIG_CLIENT);
    EXPECT_EQ(server.wait_exit(15000), 0) << server.err();
    EXPECT_FALSE(file_exists("/var/at/tarnell.pid"));
    EXPECT_EQ(read_file("/var/at/tarnell_status"), "0\n");
}

} // namespace
