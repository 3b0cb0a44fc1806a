// zcip: claims an IPv4 link-local address (169.254.0.0/16) with ARP probes and
// announcements, defends it, and tells a user script about every change
// ("init", "config", "deconfig"). One loop waits on the link-layer socket with
// the state's time-out; nothing happens in signal context.
#include "netconfig.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The bits follow the order of the letters in the getopt32 string "fqr:v", so both must change
// together.
enum {
    OPT_f = 1 << 0,
    OPT_q = 1 << 1,
    OPT_r = 1 << 2,
    OPT_v = 1 << 3,
};

// The address and mask are in host order; values from packets or inet_aton need ntohl before they
// are compared with them.
enum {
    LINKLOCAL_ADDR = 0xa9fe0000, // 169.254.0.0
    LINKLOCAL_MASK = 0xffff0000,
    PROBE_NUM = 3,
    PROBE_MIN_MS = 1000,
    PROBE_SPREAD_MS = 1000,
    ANNOUNCE_MORE = 2,           // announcements after the first one
    ANNOUNCE_INTERVAL_MS = 2000,
    MAX_CONFLICTS = 10,
    RATE_LIMIT_INTERVAL_MS = 60000,
    DEFEND_INTERVAL_MS = 10000,
    // The socket is moved to this fixed number at start, so the helpers use it without being
    // passed a descriptor.
    SOCKET_FD = 3,
};

// The usual path is PROBE, ANNOUNCE, MONITOR. A conflict while monitoring leads to DEFEND, which
// ends either back in MONITOR or, on another conflict, in PROBE with a new address.
enum zcip_state { PROBE, RATE_LIMIT_PROBE, ANNOUNCE, MONITOR, DEFEND };

// Packed so that the fields lie exactly where they do on the wire and a received buffer can be
// read through this type.
struct arp_frame {
    struct ether_header eth;
    struct ether_arp arp;
} __attribute__((packed));
static_assert(sizeof(arp_frame) == ZCIP_FRAME_SIZE, "Ethernet header and ARP message");

struct zcip_run {
    const char *intf;
    const char *script;
    uint8_t own_mac[ETH_ALEN];
    uint32_t ip; // candidate, network order
    zcip_state state;
    unsigned nprobes, nclaims, nconflicts;
    // Milliseconds for the next poll. The main loop reduces it when frames arrive early, so it
    // holds the time left, not the full interval.
    int timeout_ms; // 0: choose a random one; -1: none
    // Set once "config" has run. It decides whether losing the interface calls for a "deconfig".
    bool configured;
    struct sockaddr link; // family 0, interface name
};
zcip_run G;

// 169.254.1.0 to 169.254.254.255: the first and last 256 addresses are reserved.
uint32_t pick_address()
{
    unsigned r;
    do
        r = (unsigned)random() & 0xffff;
    while (r > 0xFDFF);
    return htonl(LINKLOCAL_ADDR + 0x0100 + r);
}

// The text lives in inet_ntoa's static buffer, so the next call overwrites it.
const char *dotted(uint32_t ip)
{
    struct in_addr a;
    a.s_addr = ip;
    return inet_ntoa(a);
}

// Runs the script with the action; ip (non-zero) is given in "ip". Returns
// the exit status, or -1 when the run could not be waited for.
int run_script(const char *action, uint32_t ip)
{
    if (ip) {
        const char *addr = dotted(ip);
        // The variable stays in this process's environment, so later script runs inherit it until
        // it is replaced.
        setenv("ip", addr, 1);
        zv_info_msg("%s %s %s", action, G.intf, addr);
    } else {
        zv_info_msg("%s %s", action, G.intf);
    }
    char *argv[] = {(char *)G.script, (char *)action, nullptr};
    pid_t pid = spawn(argv);
    int status = pid < 0 ? -1 : wait4pid(pid);
    if (status < 0) {
        zv_perror_msg("%s %s", action, G.intf);
        return -1;
    }
    if (status != 0)
        zv_error_msg("script %s %s failed, exitcode=%d", G.script, action, status);
    return status;
}

// A failed send is only logged. The state machine goes on as if the frame had left.
void send_frame(bool announcement)
{
    uint8_t frame[ZCIP_FRAME_SIZE];
    zcip_build_frame(frame, G.own_mac, G.ip, announcement);
    if (sendto(SOCKET_FD, frame, sizeof(frame), 0, &G.link, sizeof(G.link)) < 0)
        zv_perror_msg("sendto");
}

// Leaves nconflicts alone: conflicts must add up across candidates for the MAX_CONFLICTS limit to
// be reached.
void start_over(zcip_state state, int timeout_ms)
{
    G.ip = pick_address();
    G.state = state;
    G.timeout_ms = timeout_ms;
    G.nprobes = 0;
    G.nclaims = 0;
}

void enter_announce()
{
    G.nclaims = 0;
    G.state = ANNOUNCE;
    send_frame(true);
    G.timeout_ms = ANNOUNCE_INTERVAL_MS;
}

void on_timeout()
{
    switch (G.state) {
    case PROBE:
        // Three probes go out, each followed by a wait of 1000 to 1999 ms. The fourth time-out
        // finds nprobes at 3 and starts announcing, so the last probe gets its full wait for an
        // answer too.
        if (G.nprobes < PROBE_NUM) {
            G.nprobes++;
            send_frame(false);
            G.timeout_ms = PROBE_MIN_MS + (int)(random() % PROBE_SPREAD_MS);
        } else {
            enter_announce();
        }
        break;
    case RATE_LIMIT_PROBE:
        enter_announce();
        break;
    case ANNOUNCE:
        // enter_announce sent the first announcement, and two time-outs here send two more. The
        // third time-out configures the address, about 6 seconds after the first announcement.
        if (G.nclaims < ANNOUNCE_MORE) {
            G.nclaims++;
            send_frame(true);
            G.timeout_ms = ANNOUNCE_INTERVAL_MS;
            break;
        }
        run_script("config", G.ip);
        // With -q the process ends here, leaving the address configured and no longer defended.
        if (option_mask32 & OPT_q)
            exit(0);
        G.configured = true;
        G.timeout_ms = -1;
        // Conflicts are forgotten only once an address is held, so a later search starts with a
        // full allowance.
        G.nconflicts = 0;
        G.state = MONITOR;
        break;
    // No further conflict for the whole defence interval: the address is kept.
    case DEFEND:
        G.timeout_ms = -1;
        G.nconflicts = 0;
        G.state = MONITOR;
        break;
    default:
        start_over(PROBE, 0);
        break;
    }
}

void on_frame(const arp_frame *p)
{
    if (p->eth.ether_type != htons(ETHERTYPE_ARP))
        return;
    unsigned op = ntohs(p->arp.arp_op);
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
        return;
    // Another host sends from our address. The hardware address test keeps our own frames from
    // counting.
    bool source_conflict =
        memcmp(p->arp.arp_spa, &G.ip, 4) == 0 && memcmp(p->arp.arp_sha, G.own_mac, ETH_ALEN) != 0;
    // Another host asks for our address, as a rival's probe does. Only PROBE and ANNOUNCE act on
    // this, because once the address is in use such requests are ordinary traffic.
    bool target_conflict = op == ARPOP_REQUEST && memcmp(p->arp.arp_tpa, &G.ip, 4) == 0 &&
                           memcmp(p->arp.arp_tha, G.own_mac, ETH_ALEN) != 0;

    switch (G.state) {
    case PROBE:
    case ANNOUNCE:
        if (source_conflict || target_conflict) {
            G.nconflicts++;
            // The tenth conflict makes the next candidate wait 60 seconds; the nine before it
            // restart probing after a short random delay.
            if (G.nconflicts >= MAX_CONFLICTS)
                start_over(RATE_LIMIT_PROBE, RATE_LIMIT_INTERVAL_MS);
            else
                start_over(PROBE, 0);
        }
        break;
    case MONITOR:
        // The first conflict is answered with one announcement and opens a 10 second window. A
        // second one inside that window gives the address up.
        if (source_conflict) {
            send_frame(true);
            G.timeout_ms = DEFEND_INTERVAL_MS;
            G.state = DEFEND;
        }
        break;
    case DEFEND:
        if (source_conflict) {
            G.configured = false;
            // Must come before start_over, which replaces G.ip: the script has to be told the
            // address being dropped.
            run_script("deconfig", G.ip);
            start_over(PROBE, 0);
        }
        break;
    case RATE_LIMIT_PROBE:
        start_over(PROBE, 0);
        break;
    }
}

}  // namespace

// address is in network order and is copied as it stands. A probe leaves the sender address zero,
// so that other hosts do not store a mapping for an unconfirmed claim. An announcement carries the
// address as both sender and target.
void zcip_build_frame(uint8_t frame[ZCIP_FRAME_SIZE], const uint8_t own_mac[6], uint32_t address,
                      bool announcement)
{
    arp_frame p;
    memset(&p, 0, sizeof(p));
    memset(p.eth.ether_dhost, 0xff, ETH_ALEN);
    memcpy(p.eth.ether_shost, own_mac, ETH_ALEN);
    p.eth.ether_type = htons(ETHERTYPE_ARP);
    p.arp.arp_hrd = htons(ARPHRD_ETHER);
    p.arp.arp_pro = htons(ETHERTYPE_IP);
    p.arp.arp_hln = ETH_ALEN;
    p.arp.arp_pln = 4;
    p.arp.arp_op = htons(ARPOP_REQUEST);
    memcpy(p.arp.arp_sha, own_mac, ETH_ALEN);
    if (announcement) {
        memcpy(p.arp.arp_spa, &address, 4);
        memcpy(p.arp.arp_tha, own_mac, ETH_ALEN);
    }
    memcpy(p.arp.arp_tpa, &address, 4);
    memcpy(frame, &p, sizeof(p));
}

int zcip_main(int, char **argv)
{
    const char *r_opt = nullptr;
    int verbose = 0;
    opt_complementary = "=2:vv:vf";
    unsigned opts = getopt32(argv, "fqr:v", &r_opt, &verbose);
    G.intf = argv[optind];
    G.script = argv[optind + 1];

    // The obsolete packet socket kind: bound and addressed by interface name.
    xmove_fd(xsocket(AF_PACKET, SOCK_PACKET, htons(ETH_P_ARP)), SOCKET_FD);
    close_on_exec_on(SOCKET_FD); // the script has no use for it
    if (!(opts & OPT_f)) {
        openlog(applet_name, 0, LOG_DAEMON);
        logmode |= LOGMODE_SYSLOG;
    }

    uint32_t first_ip = 0;
    if (opts & OPT_r) {
        struct in_addr a;
        if (!inet_aton(r_opt, &a) || (ntohl(a.s_addr) & LINKLOCAL_MASK) != LINKLOCAL_ADDR)
            zv_error_msg_and_die("invalid link address");
        first_ip = a.s_addr;
    }
    setenv("interface", G.intf, 1);
    // A failing "init" ends the run before any frame is sent and, since this precedes daemonizing,
    // the caller sees the exit status.
    if (run_script("init", 0) != 0)
        return 1;

    G.link.sa_family = 0;
    safe_strncpy(G.link.sa_data, G.intf, sizeof(G.link.sa_data));
    xbind(SOCKET_FD, &G.link, sizeof(G.link));
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, G.intf, IFNAMSIZ);
    zv_xioctl(SOCKET_FD, SIOCGIFHWADDR, &ifr, "SIOCGIFHWADDR");
    memcpy(G.own_mac, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
    // The same hardware gets the same sequence of addresses on every start.
    srandom(((unsigned)G.own_mac[2] << 24) | (G.own_mac[3] << 16) | (G.own_mac[4] << 8) | G.own_mac[5]);
    // Has to follow srandom, or the choice would not depend on the hardware address.
    G.ip = first_ip ? first_ip : pick_address();

    if (!(opts & OPT_f)) {
        zv_daemonize_or_rexec(DAEMON_CHDIR_ROOT);
        zv_info_msg("start, interface %s", G.intf);
    }

    G.state = PROBE;
    for (;;) {
        // 0 asks for a random delay of 0 to 999 ms, so that hosts powered on together do not probe
        // in step.
        if (G.timeout_ms == 0)
            G.timeout_ms = (int)(random() % 1000);
        uint64_t started = monotonic_us();
        struct pollfd fds;
        fds.fd = SOCKET_FD;
        fds.events = POLLIN;
        fds.revents = 0;
        // In MONITOR the time-out is -1, and poll waits until a frame or an error arrives.
        int n = safe_poll(&fds, 1, G.timeout_ms);
        if (n < 0)
            return 1;
        if (n == 0) {
            on_timeout();
            continue;
        }
        // Carries the remaining time over to the next poll; otherwise steady ARP traffic would
        // keep restarting the wait and the time-out would never come. "| 1" keeps a remainder
        // below one millisecond from becoming 0, which would ask for a random delay: 0.4 ms left
        // becomes 1, 1500 becomes 1501.
        if (G.timeout_ms > 0) {
            uint64_t deadline = started + (uint64_t)G.timeout_ms * 1000;
            uint64_t now = monotonic_us();
            G.timeout_ms = now < deadline ? (int)((deadline - now) / 1000) | 1 : 0;
        }
        if (!(fds.revents & POLLIN)) {
            if (fds.revents & POLLERR) {
                zv_error_msg("iface %s is down", G.intf);
                // Also true in DEFEND, where the address is still configured.
                if (G.configured)
                    run_script("deconfig", G.ip);
                return 1;
            }
            continue;
        }
        // 1514 bytes hold a full Ethernet frame: a 14 byte header and 1500 bytes of payload.
        union {
            arp_frame p;
            uint8_t bytes[1514];
        } in;
        ssize_t got = safe_read(SOCKET_FD, &in, sizeof(in));
        if (got < 0)
            zv_perror_msg_and_die("%s", zv_msg_read_error);
        // A short frame would leave the rest of the record stale.
        if (got < (ssize_t)sizeof(arp_frame))
            continue;
        on_frame(&in.p);
    }
}
