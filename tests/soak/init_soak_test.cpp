// init respawning crashing services for a long time: 1000 respawns must
// leave init as it was, with the same descriptors, no more memory, every
// dead child reaped and noted. init pauses a second between its passes by
// design, so 100 services that crash at once stand for one service that
// crashes 1000 times: each pass respawns all of them.
#include "init_rig.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace {

enum { SERVICES = 100, RESPAWNS = 1000 };

struct process_figures {
    long rss_kib = -1, data_kib = -1;
    int fds = -1;
    int children = 0, zombies = 0;
};

long status_field(const std::string &status, const char *name)
{
    for (const std::string &line : lines_of(status))
        if (line.rfind(name, 0) == 0)
            return atol(line.c_str() + strlen(name));
    return -1;
}

process_figures figures_of(int pid)
{
    process_figures f;
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    f.rss_kib = status_field(status, "VmRSS:");
    f.data_kib = status_field(status, "VmData:");
    f.fds = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            f.fds += e->d_name[0] != '.';
        closedir(d);
    }
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state;
            int ppid;
            if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid) {
                f.children++;
                f.zombies += state == 'Z';
            }
        }
        closedir(d);
    }
    return f;
}

std::string crashing_services()
{
    std::string tab;
    for (int i = 0; i < SERVICES; i++)
        tab += "::respawn:/bin/sh -c ': service " + std::to_string(i) +
               "; echo x >> /var/rig/respawns; kill -SEGV $$'\n";
    return tab;
}

}  // namespace

TEST(InitSoak, ThousandRespawnsOfCrashingServicesLeaveInitUnchanged)
{
    init_rig rig(crashing_services());
    rig.options.timeout_seconds = 120;
    rig.start();
    // The first pass and a second one: everything init touches once is touched.
    ASSERT_TRUE(rig.wait_for_lines("respawns", 2 * SERVICES, 20000)) << rig.file("respawns").size();
    process_figures before = figures_of(rig.pid());
    size_t start = rig.lines("respawns");

    ASSERT_TRUE(rig.wait_for_lines("respawns", start + RESPAWNS, 90000))
        << "respawns so far: " << rig.lines("respawns") - start;
    process_figures after = figures_of(rig.pid());
    size_t respawns = rig.lines("respawns") - start;
    size_t noted = count_of(rig.log(), "Scheduling it for restart.");

    printf("init soak: %zu respawns of %d crashing services (%zu exits noted in the log)\n"
           "  init before: VmRSS %ld KiB, VmData %ld KiB, %d descriptors, %d children (%d zombies)\n"
           "  init after:  VmRSS %ld KiB, VmData %ld KiB, %d descriptors, %d children (%d zombies)\n",
           respawns, SERVICES, noted, before.rss_kib, before.data_kib, before.fds, before.children,
           before.zombies, after.rss_kib, after.data_kib, after.fds, after.children, after.zombies);

    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.data_kib, before.data_kib);
    EXPECT_LE(after.rss_kib, before.rss_kib + 64);  // page-cache noise of a few pages at most
    // Children are reaped every pass: never more than one per service.
    EXPECT_LE(after.children, SERVICES);
    EXPECT_GE(noted + SERVICES, start + respawns);
    EXPECT_TRUE(rig.box().host_pid() > 0 && !rig.box().finished());
}
