// traceroute: the IPv4 routers on the path to a host, found with UDP
// datagrams (or ICMP echo requests) of rising TTL and the ICMP messages they
// provoke; one line per hop. With -D it publishes its pid in /var/TRPid and
// keeps /var/TRStats, one block per hop, for the gateway's management
// software, which starts it, follows it and may stop it.
//
// Every probe waits at most the wait time in all, whatever else arrives on
// the ICMP socket. SIGINT, SIGTERM and SIGHUP are only recorded; the waits
// notice them, remove /var/TRPid and end the run by the same signal.
#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"
#include "result_file.h"
#include "traceroute.h"
#include "../transfer/transfer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

const char tr_pid_path[] = "/var/TRPid";
const char tr_route_path[] = "/proc/net/route";

enum {
    OPT_F = 1 << 0,
    OPT_I = 1 << 1,
    OPT_l = 1 << 2,
    OPT_n = 1 << 3,
    OPT_r = 1 << 4,
    OPT_d = 1 << 5,
    OPT_v = 1 << 6,
    OPT_x = 1 << 7,
    OPT_t = 1 << 8,
    OPT_i = 1 << 9,
    OPT_m = 1 << 10,
    OPT_p = 1 << 11,
    OPT_q = 1 << 12,
    OPT_s = 1 << 13,
    OPT_w = 1 << 14,
    OPT_z = 1 << 15,
    OPT_f = 1 << 16,
    OPT_D = 1 << 17,
    OPT_g = 1 << 18,
};

enum {
    IFCONF_BUFFER = 32768,
    MAX_HOST_ADDRESSES = 16,
};

struct tr_interface {
    struct in_addr addr;
    char name[IFNAMSIZ + 1];
};

// A resolved host: its printed name and its addresses.
struct tr_host {
    char *name;
    int count;
    struct in_addr addr[MAX_HOST_ADDRESSES];
};

// What the answers of one hop have shown so far.
struct tr_hop_state {
    int reached;
    int unreachable;
    bool have_previous;
    struct in_addr previous;
    char host[sizeof(((tr_hop_result *)0)->host)];
    char address[sizeof(((tr_hop_result *)0)->address)];
};

struct tr_run {
    tr_probe probe;
    int rcv_sock;
    int snd_sock;
    unsigned opts;
    const char *hostname;
    uint32_t wait_s;
    uint32_t pause_ms;
    uint32_t probes;
    int first_ttl;
    int max_ttl;
    uint32_t seq;
    uint32_t response_total;
    tr_hop_result hop;
    bool result_files;
    sigset_t wait_mask; // the signal mask while waiting: the stop signals let through
    uint8_t received[TR_RECEIVE_SIZE];
};
tr_run G;

volatile sig_atomic_t stop_signal;

void on_stop_signal(int sig)
{
    stop_signal = sig;
}

void remove_pid_file()
{
    if (G.result_files)
        unlink(tr_pid_path);
}

void write_pid_file()
{
    char text[16];
    int len = snprintf(text, sizeof(text), "%d\n", (int)getpid());
    publish_result_file(tr_pid_path, text, len);
}

// The stop signals are held back except while waiting, where they end the
// run: no stale pid file stays behind.
void catch_stop_signals()
{
    static const int stops[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t block;
    sigemptyset(&block);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    for (int sig : stops) {
        sigaddset(&block, sig);
        sigaction(sig, &sa, nullptr);
    }
    sigprocmask(SIG_BLOCK, &block, &G.wait_mask);
    for (int sig : stops)
        sigdelset(&G.wait_mask, sig);
}

void act_on_stop_signal()
{
    int sig = stop_signal;
    if (!sig)
        return;
    fflush(stdout);
    remove_pid_file();
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Waits until fd is readable (fd -1: just the time) or timeout_us passed;
// the poll result.
int wait_for(int fd, uint64_t timeout_us)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    struct timespec ts = {(time_t)(timeout_us / 1000000), (long)(timeout_us % 1000000) * 1000};
    int n = ppoll(fd < 0 ? nullptr : &pfd, fd < 0 ? 0 : 1, &ts, &G.wait_mask);
    act_on_stop_signal();
    return n;
}

void pause_us(uint64_t us)
{
    uint64_t end = monotonic_us() + us;
    for (uint64_t now = monotonic_us(); now < end; now = monotonic_us())
        wait_for(-1, end - now);
}

// A dotted literal, or a name the resolver knows with IPv4 addresses.
void resolve_host(const char *text, tr_host *host)
{
    memset(host, 0, sizeof(*host));
    if (inet_aton(text, &host->addr[0])) {
        host->name = xstrdup(text);
        host->count = 1;
        return;
    }
    struct hostent *entry = VESK_GPL_Gethostbyname(text, AF_INET, nullptr);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list[0])
        zv_perror_msg_and_die("bad host %s", text);
    host->name = xstrdup(entry->h_name ? entry->h_name : text);
    for (; host->count < MAX_HOST_ADDRESSES && entry->h_addr_list[host->count]; host->count++)
        memcpy(&host->addr[host->count], entry->h_addr_list[host->count], 4);
}

void warn_multiple(const char *text, const tr_host *host)
{
    if (host->count > 1)
        zv_error_msg("warning: %s has multiple addresses; using %s", text, inet_ntoa(host->addr[0]));
}

// False for an interface that is down or gone meanwhile.
bool interface_up(int fd, struct ifreq *req)
{
    if (ioctl(fd, SIOCGIFFLAGS, req) < 0) {
        if (errno == ENXIO)
            return false;
        zv_perror_msg_and_die("SIOCGIFFLAGS: %.*s", (int)IFNAMSIZ, req->ifr_name);
    }
    return req->ifr_flags & IFF_UP;
}

// Every interface that is up, one entry per IPv4 address.
int list_interfaces(tr_interface **list)
{
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    struct ifconf ifc;
    ifc.ifc_len = IFCONF_BUFFER;
    ifc.ifc_buf = (char *)xmalloc(IFCONF_BUFFER);
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        if (errno == EINVAL)
            zv_error_msg_and_die("SIOCGIFCONF: ifreq struct too small (%u bytes)", (unsigned)IFCONF_BUFFER);
        zv_perror_msg_and_die("SIOCGIFCONF");
    }
    int entries = ifc.ifc_len / (int)sizeof(struct ifreq);
    *list = (tr_interface *)xzalloc((entries + 1) * sizeof(tr_interface));
    int count = 0;
    // The entries of one interface follow each other: one flags request each.
    char checked[IFNAMSIZ + 1] = "";
    bool up = false;
    for (int i = 0; i < entries; i++) {
        struct ifreq req;
        memcpy(&req, ifc.ifc_buf + i * sizeof(struct ifreq), sizeof(req));
        // The entry's own address: asking the interface by name would give
        // its primary address for every secondary one too.
        struct sockaddr_in sin;
        memcpy(&sin, &req.ifr_addr, sizeof(sin));
        tr_interface *e = &(*list)[count];
        memcpy(e->name, req.ifr_name, IFNAMSIZ);
        e->name[IFNAMSIZ] = '\0';
        if (strcmp(checked, e->name) != 0) {
            memcpy(checked, e->name, sizeof(checked));
            up = interface_up(fd, &req);
        }
        if (!up)
            continue;
        e->addr = sin.sin_addr;
        count++;
    }
    free(ifc.ifc_buf);
    close(fd);
    if (!count)
        zv_error_msg_and_die("can't find any network interfaces");
    return count;
}

const tr_interface *find_interface(const tr_interface *list, int count, const char *name)
{
    for (int i = 0; i < count; i++)
        if (strcmp(list[i].name, name) == 0)
            return &list[i];
    return nullptr;
}

// The first address of host that the named interface has (one entry of the
// list per address), in *found.
bool address_on_interface(const tr_interface *list, int count, const char *name, const tr_host *host,
                          struct in_addr *found)
{
    for (int i = 0; i < host->count; i++)
        for (int j = 0; j < count; j++)
            if (strcmp(list[j].name, name) == 0 && list[j].addr.s_addr == host->addr[i].s_addr) {
                *found = host->addr[i];
                return true;
            }
    return false;
}

// The source address written into the probes: -s (on the -i interface when
// given), else the address of the interface the route to the target uses.
struct in_addr choose_source(const char *source_text, const char *iface_text, struct in_addr target)
{
    tr_interface *list;
    int count = list_interfaces(&list);
    const tr_interface *iface = nullptr;
    if (iface_text) {
        iface = find_interface(list, count, iface_text);
        if (!iface)
            zv_error_msg_and_die("can't find interface %s", iface_text);
    }
    struct in_addr chosen;
    if (source_text) {
        tr_host src;
        resolve_host(source_text, &src);
        if (!iface) {
            warn_multiple(source_text, &src);
            chosen = src.addr[0];
        } else if (!address_on_interface(list, count, iface_text, &src, &chosen)) {
            zv_error_msg_and_die("%s is not on interface %s", source_text, iface_text);
        }
        free(src.name);
    } else {
        FILE *routes = xfopen(tr_route_path, "r");
        char name[256];
        int rc = tr_route_interface(routes, target, name, sizeof(name));
        fclose(routes);
        if (rc == -2)
            zv_error_msg_and_die("junk in buffer");
        if (rc < 0)
            zv_error_msg_and_die("can't find interface");
        const tr_interface *route_if = find_interface(list, count, name);
        if (!route_if)
            zv_error_msg_and_die("can't find interface %s", name);
        chosen = route_if->addr;
    }
    free(list);
    return chosen;
}

void open_sockets()
{
    zv_sanitize_stdio();
    int on = 1;
    G.rcv_sock = xsocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (G.opts & OPT_r)
        setsockopt(G.rcv_sock, SOL_SOCKET, SO_DONTROUTE, &on, sizeof(on));
    G.snd_sock = xsocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int size = (int)G.probe.length;
    if (setsockopt(G.snd_sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0)
        zv_perror_msg_and_die("SO_SNDBUF");
    if (setsockopt(G.snd_sock, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) < 0 && errno != ENOPROTOOPT)
        zv_perror_msg_and_die("IP_HDRINCL");
    if (G.opts & OPT_r)
        setsockopt(G.snd_sock, SOL_SOCKET, SO_DONTROUTE, &on, sizeof(on));
    xsetgid(getgid());
    xsetuid(getuid());
}

void send_probe()
{
    if (G.opts & OPT_v)
        tr_dump_probe(stdout, G.probe.packet, (int)G.probe.length);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr = G.probe.first_hop;
    ssize_t n = xsendto(G.snd_sock, G.probe.packet, G.probe.length, (struct sockaddr *)&to, sizeof(to));
    if (n != (ssize_t)G.probe.length)
        zv_info_msg("wrote %s %d chars, ret=%d", G.hostname, (int)G.probe.length, (int)n);
}

void print_unmatched(const tr_reply *r, const struct sockaddr_in *from)
{
    char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, src, sizeof(src));
    inet_ntop(AF_INET, &r->dst, dst, sizeof(dst));
    printf("\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", r->icmp_len, src, dst, r->type,
           tr_icmp_type_name(r->type), r->code);
    tr_dump_words(stdout, G.received + r->ip_hlen, r->icmp_len, 4);
}

// Waits for the answer to the probe just sent, at most the wait time in
// all; false when none came. The answer's arrival time in *arrival.
bool await_answer(tr_reply *r, struct sockaddr_in *from, uint32_t *arrival)
{
    uint64_t deadline = monotonic_us() + (uint64_t)G.wait_s * 1000000;
    for (uint64_t now = monotonic_us(); now < deadline; now = monotonic_us()) {
        if (wait_for(G.rcv_sock, deadline - now) <= 0)
            continue;
        memset(from, 0, sizeof(*from));
        socklen_t from_len = sizeof(*from);
        ssize_t n = recvfrom(G.rcv_sock, G.received, sizeof(G.received), 0, (struct sockaddr *)from, &from_len);
        *arrival = (uint32_t)monotonic_us();
        if (n == 0)
            return false;
        tr_read_reply(G.received, (int)n, &G.probe, G.seq, r);
        if (r->kind == TR_SHORT) {
            if (G.opts & OPT_v)
                printf("packet too short (%d bytes) from %s\n", (int)n, inet_ntoa(from->sin_addr));
        } else if (r->kind == TR_OTHER) {
            if (G.opts & OPT_v)
                print_unmatched(r, from);
        } else {
            return true;
        }
    }
    return false;
}

// The router's name for the console and the result file; its dotted
// address when it has none.
char *router_name(const struct sockaddr_in *from)
{
    if (from->sin_addr.s_addr == INADDR_ANY)
        return xstrdup(inet_ntoa(from->sin_addr));
    return INET_rresolve(from, INET_RR_HOST, 0xFFFFFFFF);
}

void print_address_part(const tr_reply *r, const struct sockaddr_in *from, tr_hop_state *hs)
{
    safe_strncpy(hs->address, inet_ntoa(from->sin_addr), sizeof(hs->address));
    if (G.opts & OPT_n) {
        hs->host[0] = '\0';
        printf(" %s", hs->address);
    } else {
        char *name = router_name(from);
        safe_strncpy(hs->host, name, sizeof(hs->host));
        printf(" %s (%s)", name, hs->address);
        free(name);
    }
    if (G.opts & OPT_v)
        printf(" %d bytes to %s", r->icmp_len, inet_ntoa(r->dst));
    hs->previous = from->sin_addr;
    hs->have_previous = true;
}

void report_answer(const tr_reply *r, const struct sockaddr_in *from, uint32_t rtt_us, uint32_t probe,
                   tr_hop_state *hs)
{
    if (!hs->have_previous || hs->previous.s_addr != from->sin_addr.s_addr)
        print_address_part(r, from, hs);
    // The result file describes the hop's last probe.
    memcpy(G.hop.host, hs->host, sizeof(G.hop.host));
    memcpy(G.hop.address, hs->address, sizeof(G.hop.address));
    printf("  %u.%03u ms", rtt_us / 1000, rtt_us % 1000);
    G.response_total += rtt_us / 1000;
    if (probe < 3)
        G.hop.rtt[probe] = rtt_us / 1000;
    if (G.opts & OPT_l)
        printf(" (%d)", r->ttl);
    char note[24];
    int counts = tr_annotation(r, note, sizeof(note));
    fputs(note, stdout);
    if (r->kind == TR_UNREACHABLE)
        G.hop.error_code = (uint32_t)r->code;
    if (counts == TR_COUNTS_REACHED)
        hs->reached++;
    else if (counts == TR_COUNTS_UNREACHABLE)
        hs->unreachable++;
}

void write_stats(int hop, int probes)
{
    traceroute_write_stats(&tr_default_stats_files, hop, probes, G.response_total, &G.hop);
    pause_us(1);
}

// One line: the probes of one TTL. True when the trace ends with it.
bool trace_hop(int ttl)
{
    tr_hop_state hs;
    memset(&hs, 0, sizeof(hs));
    memset(&G.hop, 0, sizeof(G.hop));
    printf("%2d ", ttl);
    for (uint32_t probe = 0; probe < G.probes; probe++) {
        if (probe && G.pause_ms)
            pause_us((uint64_t)G.pause_ms * 1000);
        uint32_t sent_at = (uint32_t)monotonic_us();
        G.seq++;
        tr_stamp_probe(&G.probe, G.seq, ttl);
        send_probe();
        tr_reply r;
        struct sockaddr_in from;
        uint32_t arrival;
        if (await_answer(&r, &from, &arrival)) {
            report_answer(&r, &from, arrival - sent_at, probe, &hs);
        } else {
            printf(" *");
            G.response_total += G.wait_s;
            strcpy(G.hop.host, "*");
            strcpy(G.hop.address, "*");
        }
        fflush(stdout);
    }
    putchar('\n');
    fflush(stdout);
    if (G.result_files)
        write_stats(ttl, (int)G.probes);
    return hs.reached || (hs.unreachable > 0 && (uint32_t)hs.unreachable >= G.probes - 1) || ttl >= G.max_ttl;
}

unsigned long option_value(unsigned bit, const char *text, unsigned long min, unsigned long max,
                           unsigned long default_value)
{
    return (G.opts & bit) ? xatoul_range(text, min, max) : default_value;
}

} // namespace

int traceroute_main(int argc, char **argv)
{
    const char *tos_text, *iface_text, *max_text, *port_text, *probes_text, *source_text, *wait_text,
        *pause_text, *first_text;
    llist_t *gateway_texts = nullptr;
    memset(&G, 0, sizeof(G));
    catch_stop_signals();

    opt_complementary = "x-x:g::";
    G.opts = getopt32(argv, "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:", &tos_text, &iface_text, &max_text, &port_text,
                      &probes_text, &source_text, &wait_text, &pause_text, &first_text, &gateway_texts);
    int operands = argc - optind;
    if (operands < 1 || operands > 2)
        zv_show_usage();
    int tos = (int)option_value(OPT_t, tos_text, 0, 255, 0);
    G.max_ttl = (int)option_value(OPT_m, max_text, 1, 255, 30);
    G.probe.base_port = (G.opts & OPT_p) ? xatou16(port_text) : 33434;
    G.probes = (uint32_t)option_value(OPT_q, probes_text, 1, 2147483647, 3);
    G.wait_s = (uint32_t)option_value(OPT_w, wait_text, 2, 86400, 5);
    G.pause_ms = (uint32_t)option_value(OPT_z, pause_text, 0, 3600000, 0);
    G.first_ttl = (int)option_value(OPT_f, first_text, 1, 255, 1);
    G.probe.checksums = !(G.opts & OPT_x);
    if (G.opts & OPT_x)
        zv_error_msg("warning: ip checksums disabled");
    if ((G.opts & OPT_s) && getuid() != 0)
        zv_error_msg_and_die("-s %s: permission denied", source_text);
    if (G.opts & OPT_D) {
        write_pid_file();
        G.result_files = true;
        atexit(remove_pid_file); // fatal errors leave no stale pid either
    }

    struct in_addr gateways[TR_MAX_GATEWAYS];
    int gateway_count = 0;
    while (gateway_texts) {
        if (gateway_count == TR_MAX_GATEWAYS)
            zv_error_msg_and_die("no more than %d gateways", TR_MAX_GATEWAYS);
        tr_host gw;
        resolve_host(gateway_texts->data, &gw);
        gateways[gateway_count++] = gw.addr[0];
        free(gw.name);
        llist_t *next = gateway_texts->link;
        free(gateway_texts);
        gateway_texts = next;
    }
    if (G.first_ttl > G.max_ttl)
        zv_error_msg_and_die("first ttl (%d) may not be greater than max ttl (%d)", G.first_ttl, G.max_ttl);
    uint32_t min_length = TR_MIN_PACKET + tr_option_length(gateway_count);
    G.probe.length = operands == 2 ? (uint32_t)xatoul_range(argv[optind + 1], min_length, TR_MAX_PACKET)
                                   : min_length;

    const char *target_text = argv[optind];
    tr_host target;
    resolve_host(target_text, &target);
    warn_multiple(target_text, &target);
    G.hostname = target.name;
    G.probe.target = target.addr[0];

    open_sockets();
    G.probe.icmp = G.opts & OPT_I;
    G.probe.ident = (uint16_t)(getpid() | 0x8000);
    G.probe.source = choose_source((G.opts & OPT_s) ? source_text : nullptr,
                                   (G.opts & OPT_i) ? iface_text : nullptr, G.probe.target);
    G.probe.packet = (uint8_t *)xmalloc(G.probe.length);
    tr_build_probe(&G.probe, tos, G.opts & OPT_F, gateways, gateway_count);

    printf("traceroute to %s (%s)", G.hostname, inet_ntoa(G.probe.target));
    if (G.opts & OPT_s)
        printf(" from %s", source_text);
    printf(", %d hops max, %d byte packets\n", G.max_ttl, (int)G.probe.length);
    fflush(stdout);

    for (int ttl = G.first_ttl; !trace_hop(ttl); ttl++)
        continue;
    if (G.result_files) {
        write_stats(0, 0);
        remove_pid_file();
        G.result_files = false;
    }
    return 0;
}
