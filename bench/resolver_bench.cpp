// Look-up latency of the loopback resolver against the C library's
// getaddrinfo, in one process, alternating rounds: N look-ups of NAME each.
// Built and run by ping_bench.py inside its sandbox (dnsmasq on 127.0.0.1).
#include "transfer.h"

#include <algorithm>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vector>

// Each round function reads the monotonic clock before and after its n look-ups and returns the
// mean time of one in microseconds. main() first runs 20 look-ups on each side whose times are
// thrown away, then five alternating rounds, so that a change in machine load falls on both sides
// alike, and prints the medians. A failed look-up ends the process, with status 2 for ours and 3
// for libc, so failures never enter the figures.
static double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double round_ours(const char *name, int family, int n)
{
    double start = now_us();
    for (int i = 0; i < n; i++)
        if (!VESK_GPL_Gethostbyname(name, family, nullptr))
            exit(2);
    return (now_us() - start) / n;
}

static double round_libc(const char *name, int family, int n)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    // Without a socket type getaddrinfo returns each address once per type, which would add work
    // to the libc side.
    hints.ai_socktype = SOCK_STREAM;
    double start = now_us();
    for (int i = 0; i < n; i++) {
        struct addrinfo *res;
        if (getaddrinfo(name, nullptr, &hints, &res))
            exit(3);
        freeaddrinfo(res);
    }
    return (now_us() - start) / n;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // With five samples this is index 2, the third smallest, so one slow round cannot shift the
    // result.
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "bench.test";
    int n = argc > 2 ? atoi(argv[2]) : 200;
    struct {
        const char *label;
        int ours_family, libc_family;
    } cases[] = {{"IPv4 (A)", AF_INET, AF_INET}, {"IPv6 (AAAA)", AF_INET6, AF_INET6}};
    for (auto &c : cases) {
        round_ours(name, c.ours_family, 20);
        round_libc(name, c.libc_family, 20);
        std::vector<double> o, l;
        for (int r = 0; r < 5; r++) {
            o.push_back(round_ours(name, c.ours_family, n));
            l.push_back(round_libc(name, c.libc_family, n));
        }
        printf("  %-12s per look-up: ours %.0f us, getaddrinfo %.0f us, ratio %.2f\n", c.label,
               median(o), median(l), median(o) / median(l));
    }
    return 0;
}
