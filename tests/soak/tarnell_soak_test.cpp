// The modem server through 100 vanish-and-return cycles of the simulated
// stick, with client requests in flight each time: sent just before the
// stick goes, while it is away and while it comes back. Every request must
// be answered (with the stick's answer or a failure result), the server must
// not leave zombies and must hold the same descriptors afterwards; its
// memory is shown before and after.
//
// A real stick reports its signal strength on its own every few seconds;
// this one does so ten times a second. The server drains the port at each
// bring-up until it is quiet or a few reads came, so the reports keep the
// bring-ups short (a quiet stick makes each one last about half a minute).
// Every fifth cycle waits until the stick is up again and the requests sent
// so far are answered; the others pull the stick at any point, bring-up
// included.
#include "stick_sim.h"
#include "world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <map>
#include <mutex>
#include <random>
#include <stdio.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum { CYCLES = 100, CLIENTS_PER_CYCLE = 2, CLIENT_WAIT_SECONDS = 150 };

const char procfs[] = "/.procfs";

int descriptors_of(pid_t pid)
{
    int n = 0;
    if (DIR *d = opendir((std::string(procfs) + "/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Children of pid: all, and those that ended without being reaped.
void children_of(pid_t pid, int *all, int *zombies)
{
    *all = *zombies = 0;
    DIR *d = opendir(procfs);
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string stat = read_file(std::string(procfs) + "/" + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        char state;
        int ppid;
        if (close != std::string::npos && sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
            ppid == pid) {
            ++*all;
            *zombies += state == 'Z';
        }
    }
    if (d)
        closedir(d);
}

struct requests {
    std::mutex lock;
    std::vector<std::thread> threads;
    std::map<std::string, int> outcomes;  // "answered result=N" or "no answer"
    int sent = 0, done = 0, unanswered = 0;

    void send()
    {
        std::lock_guard<std::mutex> g(lock);
        sent++;
        threads.emplace_back([this] {
            client_answer a = run_atclient(
                {"-w", std::to_string(CLIENT_WAIT_SECONDS), "-e", "+CSQ", "AT+CSQ"});
            std::lock_guard<std::mutex> g2(lock);
            done++;
            if (a.status == 0) {
                outcomes["answered result=" + a.field("result")]++;
            } else {
                unanswered++;
                outcomes["no answer: " + a.text]++;
            }
        });
    }
    bool all_done()
    {
        std::lock_guard<std::mutex> g(lock);
        return done == sent;
    }
    void join()
    {
        for (std::thread &t : threads)
            t.join();
    }
};

}  // namespace

TEST(TarnellSoak, HundredVanishAndReturnCyclesWithRequestsInFlight)
{
    TARNELL_SANDBOXED(900);
    stick_sim stick;
    stick.reply("AT+CSQ", at_answer({"+CSQ: 20,99"}));
    tarnell_run server;
    ASSERT_TRUE(server.start()) << server.err();
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        while (!stop) {
            if (stick.plugged())
                stick.inject("\r\n^RSSI:17\r\n");
            usleep(100 * 1000);
        }
    });
    stick.plug({});
    ASSERT_TRUE(wait_file("/var/at/tarnell_status", "1\n", bring_up_ms)) << server.out();
    ASSERT_TRUE(run_atclient({"-e", "+CSQ", "AT+CSQ"}).field("result") == "2");
    // Shell children of the status files come and go: the figures are taken
    // when none is running.
    int children, zombies;
    wait_until([&] { children_of(server.daemon, &children, &zombies); return children == 0; }, 5000);
    int fds_before = descriptors_of(server.daemon);
    long rss_before = server.rss_kib();

    std::mt19937 rng(17);
    requests reqs;
    int waited_cycles = 0;
    for (int cycle = 0; cycle < CYCLES; cycle++) {
        for (int i = 0; i < CLIENTS_PER_CYCLE; i++)
            reqs.send();
        usleep(std::uniform_int_distribution<int>(0, 600)(rng) * 1000);
        stick.unplug(std::uniform_int_distribution<int>(0, 1)(rng) == 1);
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0)
            reqs.send();  // one more while the stick is away
        usleep(std::uniform_int_distribution<int>(0, 300)(rng) * 1000);
        stick.plug({});
        if (cycle % 5 == 4) {
            waited_cycles++;
            ASSERT_TRUE(wait_until([&] { return reqs.all_done(); }, bring_up_ms))
                << "cycle " << cycle << ": requests still waiting\n" << server.out();
        }
    }
    ASSERT_TRUE(wait_file("/var/at/tarnell_status", "1\n", bring_up_ms)) << server.out();
    reqs.join();
    EXPECT_TRUE(server.alive());
    wait_until([&] { children_of(server.daemon, &children, &zombies); return children == 0; }, 5000);
    int fds_after = descriptors_of(server.daemon);
    long rss_after = server.rss_kib();
    children_of(server.daemon, &children, &zombies);

    std::string outcomes;
    for (const auto &o : reqs.outcomes)
        outcomes += "    " + o.first + ": " + std::to_string(o.second) + "\n";
    printf("tarnell soak: %d vanish-and-return cycles (%d waited for the stick), %d requests, %d unanswered\n%s"
           "  server before: VmRSS %ld KiB, %d descriptors\n"
           "  server after:  VmRSS %ld KiB, %d descriptors, %d children (%d zombies)\n",
           CYCLES, waited_cycles, reqs.sent, reqs.unanswered, outcomes.c_str(), rss_before, fds_before, rss_after,
           fds_after, children, zombies);
    EXPECT_EQ(reqs.unanswered, 0) << outcomes;
    EXPECT_EQ(fds_after, fds_before);
    EXPECT_EQ(zombies, 0);
    EXPECT_LE(rss_after, rss_before + 64);
    stop = true;
    chatter.join();
    EXPECT_EQ(server.stop(), 0);
}
