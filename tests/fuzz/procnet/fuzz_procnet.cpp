// /proc/net tables of any content through the readers of ifconfig, route
// and netstat: net/dev (both header layouts and none), if_inet6, the IPv4
// and IPv6 routing tables (a malformed line ends the applet, caught here),
// and the socket tables tcp/udp/raw (both families) and unix. The first
// byte picks the table and the printing flags; the rest is the file. Names
// must stay terminated within their fields; printing must not fail.
#include "fuzz_support.h"
#include "libzv.h"
#include "netaddr.h"
#include "netconfig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

FILE *sink;

int no_reverse_lookup(const struct sockaddr_in *, char *, size_t)
{
    return -1;
}

void each_line(const std::string &text, void (*fn)(char *line))
{
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
        fn(line.data());
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
}

int dev_layout;
int dev_lines;

void dev_line(char *line)
{
    if (dev_lines++ < 2) {
        if (dev_lines == 2)
            dev_layout = procnetdev_layout(line);
        return;
    }
    char name[IFNAMSIZ];
    memset(name, 0x55, sizeof name);
    const char *text = procnetdev_name(name, line);
    if (strnlen(name, sizeof name) == sizeof name || text < line || text > line + strlen(line))
        abort();
    interface_stats stats;
    procnetdev_stats(&stats, text, dev_layout);
}

void inet6_line(char *line)
{
    inet6_entry e;
    if (!parse_if_inet6_line(line, &e))
        return;
    if (strnlen(e.device, sizeof e.device) == sizeof e.device)
        abort();
    interface_info ife;
    memset(&ife, 0, sizeof ife);
    strcpy(ife.name, e.device);
    ife.tx_queue_len = -1;
    print_interface(sink, &ife, &e, 1);
}

void socket_line(char *line)
{
    netstat_inet_line rec;
    parse_netstat_inet_line(line, &rec);
    size_t len = strlen(line);
    if (len && line[len - 1] == '\n')
        line[len - 1] = '\0';
    netstat_unix_line u;
    if (parse_netstat_unix_line(line, &u)) {
        if (u.path && (u.path < line || u.path > line + strlen(line)))
            abort();
        print_netstat_unix_line(sink, &u);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Name lookups must not leave this process's own network.
    fuzz_isolate(FUZZ_NET);
    zv_inet_reverse_lookup = no_reverse_lookup;
    logmode = LOGMODE_NONE;
    die_sleep = 0;
    applet_name = "route";
    sink = fopen("/dev/null", "we");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const int which = data[0] % 6;
    if (which == 0) {
        dev_lines = 0;
        dev_layout = 0;
        each_line(text, dev_line);
    } else if (which == 1) {
        each_line(text, inet6_line);
    } else if (which == 2 || which == 3) {
        FILE *in = fmemopen(text.data(), text.size(), "r");
        if (!in)
            return 0;
        fuzz_catch_exit([&] {
            if (which == 2)
                print_ipv4_routes(in, sink, data[0] & 0x10 ? 1 : 0, data[0] & 0x20);
            else
                print_ipv6_routes(in, sink);
        });
        fclose(in);
    } else {
        each_line(text, socket_line);
    }
    fflush(sink);
    return 0;
}
