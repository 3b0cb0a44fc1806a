// The server's process frame and its view of the stick, run for real in a
// sandbox against the simulated stick.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <sstream>

#include "sandbox.h"
#include "stick_sim.h"
#include "world.h"

namespace {

// Runs the server as a real process and judges it from outside: by its status files, pid files,
// output, exit code and the System V queues. Queue state is read from ipcs text into rows, so the
// checks do not depend on what the server says about itself. Each test enters the sandbox before
// anything else, because the queue keys and the paths under /var/at are fixed. Tests with a stick
// start the server first and plug the stick in later, so they cover the change from waiting to
// working.
struct queue_row {
    key_t key;
    std::string perms;
    int messages;
};

// The queues as ipcs lists them.
std::vector<queue_row> ipcs_queues()
{
    std::vector<queue_row> rows;
    std::istringstream in(shell_output("ipcs -q"));
    for (std::string line; std::getline(in, line);) {
        // Only queue rows begin with a hexadecimal key; this skips the headings and blank lines.
        if (line.compare(0, 2, "0x") != 0)
            continue;
        std::istringstream f(line);
        // The columns are read in order, so id, owner and bytes are taken only to reach the ones
        // after them.
        std::string key, id, owner, perms, bytes, messages;
        f >> key >> id >> owner >> perms >> bytes >> messages;
        rows.push_back({(key_t)strtoul(key.c_str(), nullptr, 16), perms, atoi(messages.c_str())});
    }
    return rows;
}

// The result points into rows and is null when the queue is absent. With a temporary vector it may
// be used only within the same full expression.
const queue_row *find_queue(const std::vector<queue_row> &rows, char proj)
{
    key_t key = ftok("/bin", proj);
    for (const queue_row &r : rows)
        if (r.key == key)
            return &r;
    return nullptr;
}

TEST(Frame, VeskvDoesNothing)
{
    TARNELL_SANDBOXED(30);
    int status;
    shell_output(tarnell_path() + " veskv", &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(file_exists("/var/at"));
    // An empty list also relies on the sandbox starting without queues of its own.
    EXPECT_TRUE(ipcs_queues().empty());
}

TEST(Frame, StartFilesQueuesSecondInstanceAndShutdown)
{
    TARNELL_SANDBOXED(60);
    tarnell_run server;
    // An argument other than "veskv" does not prevent a normal start.
    ASSERT_TRUE(server.start({"other"})) << server.err();
    EXPECT_TRUE(wait_file("/var/at/umts_state", "2\n", 5000));
    EXPECT_EQ(read_file("/var/at/hspa_sim_info"), blank_sim_info);
    EXPECT_EQ(read_file("/var/at/datastatics"), zero_datastatics);
    EXPECT_TRUE(wait_file("/var/at/tarnell_status", "0\n", 5000));
    EXPECT_TRUE(wait_file("/var/at/tdconnstatus", "0\n", 5000));
    std::string pid_line = std::to_string(server.daemon) + "\n";
    EXPECT_EQ(read_file("/var/at/tarnell.pid"), pid_line);
    EXPECT_EQ(read_file("/proc/proc_user_tarnell.pid"), pid_line);

    std::vector<queue_row> queues = ipcs_queues();
    ASSERT_EQ(queues.size(), 3u);
    for (char proj : {'r', 's', 't'}) {
        const queue_row *q = find_queue(queues, proj);
        // This stops the test on a missing queue, before q is dereferenced below.
        ASSERT_NE(q, nullptr) << proj;
        EXPECT_EQ(q->perms, "660") << proj;
    }

    // No stick: the server waits, and leaves requests waiting.
    client_answer waiting = run_atclient({"-t", "5", "-w", "1", "AT+CSQ"});
    EXPECT_EQ(waiting.status, 2) << waiting.text;
    // The unanswered request stays on the queue. The same count is checked again after the second
    // start, to show that the second server did not read it.
    EXPECT_EQ(find_queue(ipcs_queues(), 'r')->messages, 1);
    EXPECT_EQ(read_file("/var/at/tarnell_status"), "0\n");

    // A second server started in error touches nothing of the first.
    write_file("/var/at/datastatics", "marker\n");
    int status;
    std::string out = shell_output(tarnell_path() + " 2>&1", &status);
    // Refusing to start also exits with 0, so only the printed message tells it from a normal
    // start.
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("held by a running server"), std::string::npos) << out;
    // The first server wrote zero_datastatics when it started; a second one getting that far would
    // have replaced the marker.
    EXPECT_EQ(read_file("/var/at/datastatics"), "marker\n");
    EXPECT_EQ(read_file("/var/at/tarnell.pid"), pid_line);
    EXPECT_EQ(find_queue(ipcs_queues(), 'r')->messages, 1);
    EXPECT_TRUE(server.alive());

    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_FALSE(file_exists("/var/at/tarnell.pid"));
    // Only the pid file under /var/at goes at shutdown; the copy under /proc keeps the old pid.
    // Likewise queue 't' outlives the server while 'r' and 's' are removed.
    EXPECT_EQ(read_file("/proc/proc_user_tarnell.pid"), pid_line);
    queues = ipcs_queues();
    EXPECT_EQ(find_queue(queues, 'r'), nullptr);
    EXPECT_EQ(find_queue(queues, 's'), nullptr);
    EXPECT_NE(find_queue(queues, 't'), nullptr);
}

TEST(Frame, DebugSignalFileAndFatalSignals)
{
    TARNELL_SANDBOXED(60);
    tarnell_run server;
    // A link planted at the fixed path is not followed.
    write_file("/tmp/victim", "keep\n");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/rx700_reset"), 0);
    ASSERT_TRUE(server.start()) << server.err();
    kill(server.daemon, SIGUSR1);
    // There is no event to wait for when nothing should be written, so the test gives the handler
    // half a second before looking.
    usleep(500 * 1000);
    EXPECT_EQ(read_file("/tmp/victim"), "keep\n");
    // This removes the link and not its target, so the next signal finds the path free and can
    // create a regular file.
    unlink("/tmp/rx700_reset");
    kill(server.daemon, SIGUSR1);
    // The length is given explicitly because a plain literal would end at its first zero byte.
    EXPECT_TRUE(wait_file("/tmp/rx700_reset", std::string(32, '\0'), 5000));
    EXPECT_TRUE(server.alive());

    // The first fatal signal shuts down in order.
    kill(server.daemon, SIGSEGV);
    // Exit status 0 shows that the signal was caught and led to the normal cleanup, not to death
    // by SIGSEGV.
    EXPECT_EQ(server.wait_exit(10000), 0) << server.err();
    EXPECT_FALSE(file_exists("/var/at/tarnell.pid"));
    std::vector<queue_row> queues = ipcs_queues();
    EXPECT_EQ(find_queue(queues, 'r'), nullptr);
    EXPECT_EQ(find_queue(queues, 's'), nullptr);

    // A second one while the shutdown runs (its "rm" made slow) ends the
    // process at once.
    write_file("/tmp/slow/rm", "#!/bin/sh\nsleep 1\nexec /bin/rm \"$@\"\n", 0755);
    // The slow script comes first in PATH, so an "rm" run by name during shutdown takes at least a
    // second. The second signal, 300 ms after the first, therefore lands inside the shutdown, and
    // status 127 tells the abrupt end from the orderly 0.
    ASSERT_TRUE(server.start({}, {"PATH=/tmp/slow:/usr/bin:/bin"})) << server.err();
    kill(server.daemon, SIGSEGV);
    usleep(300 * 1000);
    kill(server.daemon, SIGSEGV);
    EXPECT_EQ(server.wait_exit(10000), 127);
}

// The stick comes, is brought up, goes with its ports hung up before the
// driver notices (reads give end of file while /proc still lists it), and
// comes back. The server resets instead of shutting down or spinning, and
// stops the data and SMS daemons.
TEST(Frame, StickAppearsVanishesAndReturns)
{
    TARNELL_SANDBOXED(200);
    stick_sim stick;
    tarnell_run server;
    ASSERT_TRUE(server.start()) << server.err();
    // Time for the server to go round its waiting loop without a stick; the status must still be 0
    // afterwards.
    usleep(1500 * 1000);
    EXPECT_EQ(read_file("/var/at/tarnell_status"), "0\n");
    stick.plug({});
    ASSERT_TRUE(wait_idle_after_bring_up(stick)) << server.out();
    EXPECT_EQ(read_file("/var/at/hspa_sim_info"),
              "CardKind=0x14\nSimPinPukStatus=0\nPinPukTimes=0\nBoardNum=353142030000000\n");
    EXPECT_EQ(read_file("/var/at/umts_state"), "1\n");

    recorder pppd, brevin;
    // The server looks for brevin's pid here when stopping it, but in /var/at/brevin.pid when
    // passing on SMS reports, so the directory has to exist for this recorder.
    mkdir("/var/run", 0755);
    pppd.start("pppd", {"/var/at/pppd.pid"});
    brevin.start("brevin", {"/var/run/brevin.pid"});

    // Taken before the unplugging, so the cost of the reset itself counts towards the limit too.
    long cpu_before = server.cpu_ticks();
    stick.unplug(false);
    EXPECT_TRUE(wait_file("/var/at/hspa_sim_info", blank_sim_info, 10000));
    EXPECT_TRUE(pppd.wait_signal(SIGTERM, 10000));
    EXPECT_TRUE(brevin.wait_signal(SIGTERM, 10000));
    // These three files are read once, without waiting: they must already be reset by the time
    // both daemons have been signalled. umts_state may follow later and is therefore waited for.
    EXPECT_EQ(read_file("/var/at/datastatics"), zero_datastatics);
    EXPECT_EQ(read_file("/var/at/tarnell_status"), "0\n");
    EXPECT_EQ(read_file("/var/at/tdconnstatus"), "0\n");
    EXPECT_TRUE(wait_file("/var/at/umts_state", "2\n", 10000));
    EXPECT_NE(server.out().find("\n SIM card down. "), std::string::npos) << server.out();
    usleep(2000 * 1000);
    // At the usual 100 ticks a second, a busy loop would use about 200 in the two seconds slept
    // above, well over the limit of 50.
    EXPECT_LT(server.cpu_ticks() - cpu_before, 50) << "the server spins on the hung-up port";
    EXPECT_TRUE(server.alive());

    // The same server process has to bring the stick up again; nothing restarts it.
    stick.plug({});
    EXPECT_TRUE(wait_file("/var/at/tarnell_status", "1\n", bring_up_ms)) << server.out();
    EXPECT_EQ(server.stop(), 0);
}

TEST(Frame, UnknownStickIsProbedForItsPorts)
{
    TARNELL_SANDBOXED(150);
    stick_sim stick;
    tarnell_run server;
    ASSERT_TRUE(server.start()) << server.err();
    stick_config unknown;
    unknown.known = false;
    // A dead port in the middle of the range checks that probing goes on to the ports after it.
    unknown.ports[1] = port_kind::hung_up;
    stick.plug(unknown);
    // The numbers agree with the port-mode answer checked below: MDM:0 gives ttyUSB0 and PCUI:3
    // gives ttyUSB3.
    EXPECT_TRUE(wait_file("/proc/proc_user_umts", "modem:ttyUSB0\nvoice:ttyUSB2\npcui:ttyUSB3\n", 20000));
    EXPECT_TRUE(wait_file("/var/at/tarnell_status", "1\n", bring_up_ms)) << server.out();
    // The whole list is compared, so port 0 must get nothing more once it has answered the
    // port-mode query. Later commands go to port 3.
    EXPECT_EQ(stick.command_texts(0), (std::vector<std::string>{"ATE0", "AT", "AT^GETPORTMODE"}));
    std::vector<std::string> pcui = stick.command_texts(3);
    // Guards the index below; with fewer commands the test stops here.
    ASSERT_GE(pcui.size(), 3u);
    EXPECT_EQ(pcui[0], "ATE0");
    EXPECT_TRUE(stick.command_texts(1).empty());
    std::string out = server.out();
    EXPECT_NE(out.find("\nfile:tarnell,tarnell receive the siguser signal\n"), std::string::npos) << out;
    // The first "OK" is the answer to "AT", met by the port-mode step.
    EXPECT_NE(out.find("\nfile:tarnell,get report result is OK^GETPORTMODE: TYPE: WCDMA: Tolvan,MDM:0,NDIS:1,DIAG:2,"
                       "PCUI:3\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nfile:tarnell,parse the unknow datacard success\n"), std::string::npos) << out;
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
