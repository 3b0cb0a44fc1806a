// Benchmark of the modem server, run inside a sandbox by bench/tarnell-modem:
// request round trips through the queues against an instant simulated
// stick (1 and 8 clients), against the stick's own round trip on a spare
// port as the baseline; memory before and after many requests; idle CPU.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stick_sim.h"
#include "world.h"

namespace {

// Takes the monotonic clock, so a change of the system time during a run cannot distort a
// difference. Only differences of two values have a meaning.
int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct figures {
    double p50_us = 0, p99_us = 0, rps = 0;
};

// Reads the number behind the first "key=" in the text; atof stops at the first character that
// does not belong to it. A missing key gives -1, which through_server uses to notice a failed run.
double number_after(const std::string &text, const std::string &key)
{
    size_t pos = text.find(key + "=");
    return pos == std::string::npos ? -1 : atof(text.c_str() + pos + key.size() + 1);
}

// requests counts per client: main passes total / 8 for 8 clients. A failed run is reported on
// stderr, and its figures are still returned.
figures through_server(int clients, int requests)
{
    std::string out = shell_output(atclient_path() + " -b " + std::to_string(requests) + " -c " +
                                   std::to_string(clients) + " -e +CSQ AT+CSQ");
    figures f{number_after(out, "p50_us"), number_after(out, "p99_us"), number_after(out, "rps")};
    if (f.rps <= 0)
        fprintf(stderr, "bench: atclient failed: %s\n", out.c_str());
    return f;
}

// The stick answering on its spare port, without the server in between.
figures direct_to_stick(int requests)
{
    int fd = open("/dev/ttyUSB1", O_RDWR | O_NOCTTY);
    struct termios tio;
    tcgetattr(fd, &tio);
    // Raw mode hands over bytes as they arrive. With the usual terminal settings a CR could be
    // turned into a LF on input, and the search for OK CR LF below would not match.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSAFLUSH, &tio);
    std::vector<int64_t> times;
    int64_t start = now_us();
    for (int i = 0; i < requests; i++) {
        int64_t t0 = now_us();
        if (write(fd, "AT+CSQ\r", 7) != 7)
            break;
        std::string got;
        // An answer may arrive in several reads, so the pieces are collected until the final line
        // is there.
        while (got.find("OK\r\n") == std::string::npos) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        times.push_back(now_us() - t0);
    }
    int64_t elapsed = now_us() - start;
    close(fd);
    std::sort(times.begin(), times.end());
    // The sorted times are indexed directly: with 1000 requests the p50 is entry 500 and the p99
    // is entry 990.
    return {(double)times[times.size() / 2], (double)times[times.size() * 99 / 100],
            (double)times.size() * 1e6 / (double)elapsed};
}

// Takes a copy, so sorting leaves the caller's order alone. Five rounds give entry 2, and an even
// count gives the upper of the two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The fallback counts only for an unset variable; text that is not a number becomes 0.
int env_number(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v ? atoi(v) : fallback;
}

} // namespace

int main()
{
    mkdir("/.procfs", 0555);
    // rss_kib() and cpu_ticks() read the daemon's figures below /.procfs, so it must be mounted
    // before they are called.
    mount("proc", "/.procfs", "proc", 0, nullptr);
    int rounds = env_number("BENCH_ROUNDS", 5);
    int total = env_number("BENCH_REQUESTS", 100000);
    int idle_seconds = env_number("BENCH_IDLE_SECONDS", 60);

    stick_sim stick;
    stick.plug({});
    tarnell_run server;
    // Measuring starts after the bring-up and the first status query, whose traffic would
    // otherwise mix with the timed requests.
    if (!server.start() || !wait_idle_after_bring_up(stick)) {
        fprintf(stderr, "bench: the server did not come up\n%s%s", server.out().c_str(), server.err().c_str());
        return 1;
    }
    through_server(1, 200); // warm-up
    direct_to_stick(200);

    std::vector<double> base_p50, base_rps, one_p50, one_p99, one_rps, eight_p50, eight_p99, eight_rps;
    // Each round measures the baseline and both client counts one after the other, so a slow phase
    // of the machine touches all three. The medians then drop single odd rounds.
    for (int r = 0; r < rounds; r++) {
        figures b = direct_to_stick(1000);
        figures one = through_server(1, 2000);
        figures eight = through_server(8, 500);
        base_p50.push_back(b.p50_us);
        base_rps.push_back(b.rps);
        one_p50.push_back(one.p50_us);
        one_p99.push_back(one.p99_us);
        one_rps.push_back(one.rps);
        eight_p50.push_back(eight.p50_us);
        eight_p99.push_back(eight.p99_us);
        eight_rps.push_back(eight.rps);
    }
    printf("round trip, medians of %d rounds (stick alone = the simulated stick on a spare port)\n", rounds);
    printf("  stick alone      p50 %7.0f us              %8.0f req/s\n", median(base_p50), median(base_rps));
    printf("  tarnell 1 client p50 %7.0f us  p99 %7.0f us  %8.0f req/s  ratio p50 ours/stick %.2f\n",
           median(one_p50), median(one_p99), median(one_rps), median(one_p50) / median(base_p50));
    printf("  tarnell 8 client p50 %7.0f us  p99 %7.0f us  %8.0f req/s\n", median(eight_p50), median(eight_p99),
           median(eight_rps));

    long rss_before = server.rss_kib();
    // The division rounds down, so the line below prints total / 8 * 8, the number really sent.
    figures bulk = through_server(8, total / 8);
    long rss_after = server.rss_kib();
    printf("memory: VmRSS %ld KiB before, %ld KiB after %d more requests (%.0f req/s)\n", rss_before, rss_after,
           total / 8 * 8, bulk.rps);

    long hz = sysconf(_SC_CLK_TCK);
    long cpu_before = server.cpu_ticks();
    int64_t idle_start = now_us();
    sleep((unsigned)idle_seconds);
    long cpu_used = server.cpu_ticks() - cpu_before;
    // The time is measured because sleep may not last exactly as asked. For example, 6 ticks at
    // 100 ticks per second over 60 s are 0.1 % of a core.
    double wall = (double)(now_us() - idle_start) / 1e6;
    printf("idle: %ld ticks of CPU in %.0f s (%.3f %% of a core; the status query runs every 100 s)\n", cpu_used, wall,
           100.0 * (double)cpu_used / (double)hz / wall);
    server.stop();
    return 0;
}
