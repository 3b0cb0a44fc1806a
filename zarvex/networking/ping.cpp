// ping and ping6: ICMP and ICMPv6 echo with per-reply lines, statistics, and
// with -w the result files the gateway's management software watches:
// /var/pingPid (our pid) and /var/pingStats (rewritten after every reply and
// once more, final, at the end; always replaced whole by a rename).
//
// Timing is driven from one loop: probes go out once a second on the
// monotonic clock, the final wait follows the last probe, and SIGINT only
// sets a flag that the loop acts on.
#include "ping.h"
#include "result_file.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"
#include "../transfer/transfer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

const char ping_pid_path[] = "/var/pingPid";
const char ping_stats_path[] = "/var/pingStats";

// The bits follow the order of the letters in the option string that ping_main hands to getopt32:
// q is bit 0, v bit 1, and so on to t. A letter added or moved there must be added or moved here
// as well.
enum {
    OPT_q = 1 << 0,
    OPT_v = 1 << 1,
    OPT_c = 1 << 2,
    OPT_W = 1 << 3,
    OPT_i = 1 << 4,
    OPT_w = 1 << 5,
    OPT_s = 1 << 6,
    OPT_I = 1 << 7,
    OPT_t = 1 << 8,
};

// TIME_SIZE is the send time carried at the start of the payload. SEQ_BITMAP_BITS must stay a
// multiple of 8, as seq_seen and seq_mark split a number into byte and bit, and a divisor of
// 65536, so that the 16-bit number in a packet finds the same bit as the full counter.
enum {
    ICMP_HEADER = 8,
    TIME_SIZE = 4,
    RECV_EXTRA = 136, // room for the IP header and options around the ICMP message
    RCVBUF_SIZE = 49152,
    SEQ_BITMAP_BITS = 1024,
};

// All state of the single run. ping_main clears it and fills it from the options before any socket
// exists; the loop and the packet handlers then work on it without passing it around.
struct ping_run {
    int sock;
    unsigned if_index;
    const char *device;
    sized_sockaddr *source;
    uint32_t datalen;
    uint32_t count;
    uint32_t final_wait;
    uint16_t ident;
    ping_figures f;
    const char *hostname;
    char *dotted;
    sized_sockaddr target;
    uint8_t seen[SEQ_BITMAP_BITS / 8];
    uint8_t *out_packet;
    uint8_t *in_packet;
    unsigned opts;
    // Set by -i, when iface_addr holds an address that ping4 has yet to bind to.
    bool bind_pending;
    struct sockaddr_in iface_addr;
    // True while the files of -w are in use. It is cleared once the pid file has been removed on
    // purpose, which turns the later exit handler into a no-op.
    bool result_files;
    char host_numeric[INET6_ADDRSTRLEN];
    uint32_t rx_time; // arrival of the packet being handled, low 32 bits of monotonic_us
};
ping_run G;

// Written by the signal handlers and read by run_loop. The handlers do nothing else, because
// printing or writing files from a handler could interrupt the same work half done.
volatile sig_atomic_t interrupted;
volatile sig_atomic_t terminated_by; // SIGTERM or SIGHUP: end without statistics

void on_sigint(int)
{
    interrupted = 1;
}

void on_terminate(int sig)
{
    terminated_by = sig;
}

// Does nothing without -w, so every way out may call it, including the exit handler.
void remove_pid_file()
{
    if (G.result_files)
        unlink(ping_pid_path);
}

// Interim and final files have the same lines but differ in the meaning of some figures; see
// format_ping_stats.
void write_stats_file(bool final)
{
    char text[512];
    int len = format_ping_stats(text, sizeof(text), G.host_numeric, &G.f, final);
    publish_result_file(ping_stats_path, text, len);
}

void write_pid_file()
{
    char text[16];
    int len = snprintf(text, sizeof(text), "%d\n", (int)getpid());
    publish_result_file(ping_pid_path, text, len);
}

// Sequence numbers 1024 apart share a bit. For 1030 the remainder is 6, which is byte 0, bit 6.
// Taking the bit from seq itself gives the same result, since 1024 is a multiple of 8.
bool seq_seen(unsigned seq)
{
    return G.seen[(seq % SEQ_BITMAP_BITS) / 8] & (1 << (seq % 8));
}

void seq_mark(unsigned seq, bool on)
{
    uint8_t bit = 1 << (seq % 8);
    uint8_t *byte = &G.seen[(seq % SEQ_BITMAP_BITS) / 8];
    *byte = on ? (*byte | bit) : (*byte & ~bit);
}

// Ends every run that is not killed by a signal. SIGINT is ignored first, so that a second Ctrl-C
// can't cut the statistics short. The exit status is 0 if at least one reply was counted, else 1.
[[noreturn]] void finish()
{
    signal(SIGINT, SIG_IGN);
    printf("\n--- %s ping statistics ---\n", G.hostname);
    printf("%lu packets transmitted, ", (unsigned long)G.f.transmitted);
    printf("%lu packets received, ", (unsigned long)G.f.received);
    if (G.f.duplicates)
        printf("%lu duplicates, ", (unsigned long)G.f.duplicates);
    printf("%lu%% packet loss\n", (unsigned long)ping_loss_percent(&G.f));
    // PING_NO_RTT means that no reply carried a send time, and then there is no round-trip line.
    // Otherwise at least one reply was counted, so the division below can't be by zero.
    if (G.f.min_rtt != PING_NO_RTT) {
        // Duplicates are in the divisor because record_reply adds their times to the sum too.
        // Replies of 1000 and 2000 us and a duplicate of 3000 us give 6000 / 3 = 2000, printed as
        // 2.000 ms.
        uint32_t avg = (uint32_t)(G.f.rtt_sum / (G.f.received + G.f.duplicates));
        printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", G.f.min_rtt / 1000,
               G.f.min_rtt % 1000, avg / 1000, avg % 1000, G.f.max_rtt / 1000, G.f.max_rtt % 1000);
    }
    if (G.result_files) {
        write_stats_file(true);
        remove_pid_file();
        G.result_files = false;
    }
    fflush_stdout_and_exit(G.f.received ? 0 : 1);
}

// Builds and sends one echo request. The sequence number is the count of probes sent so far, so
// the first is 0, and it wraps in the packet after 65535.
void send_probe(bool v6)
{
    size_t len = G.datalen + ICMP_HEADER;
    uint8_t *p = G.out_packet;
    memset(p, 0, len);
    p[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    uint16_t id = htons(G.ident);
    uint16_t seq = htons((uint16_t)G.f.transmitted);
    memcpy(p + 4, &id, 2);
    memcpy(p + 6, &seq, 2);
    // The send time travels in the payload and comes back in the reply, so no table of send times
    // is needed. It stays in host byte order, as only this process reads it. A payload below four
    // bytes has no room for it, and such replies show no time.
    if (G.datalen >= TIME_SIZE) {
        uint32_t now = (uint32_t)monotonic_us();
        memcpy(p + ICMP_HEADER, &now, TIME_SIZE);
    }
    // The checksum field must still be zero while the sum is taken, and the sum must come last,
    // after every other byte is in place. For ICMPv6 it stays zero here: that checksum also covers
    // the IPv6 addresses, and the kernel fills it in.
    if (!v6) {
        uint16_t sum = inet_checksum(p, len);
        memcpy(p + 2, &sum, 2);
    }
    // Clears the mark that the probe 1024 earlier may have left, or the reply to this one would
    // count as a duplicate. It has to happen before the counter moves on.
    seq_mark(G.f.transmitted, false);
    G.f.transmitted++;
    ssize_t sent = xsendto(G.sock, p, len, &G.target.u.sa, G.target.len);
    if ((size_t)sent != len)
        zv_error_msg_and_die("%s", zv_msg_write_error);
}

// Counts one matching reply for both protocols, updates the times, then the result file, and
// prints the line unless -q is given. time_field may be null when the reply is too short to hold a
// send time.
void record_reply(int icmp_len, const uint8_t *time_field, const char *from, unsigned seq, int ttl)
{
    G.f.received++;
    uint32_t rtt = 0;
    if (time_field) {
        uint32_t sent;
        memcpy(&sent, time_field, TIME_SIZE);
        // Unsigned 32-bit subtraction stays right when the clock's low half wraps, about every 71
        // minutes: sent at FFFFFF00 and received at 00000100 gives 512 us.
        rtt = G.rx_time - sent;
        G.f.rtt_sum += rtt;
        if (rtt < G.f.min_rtt)
            G.f.min_rtt = rtt;
        if (rtt > G.f.max_rtt)
            G.f.max_rtt = rtt;
    }
    // A sequence number already marked moves the reply from received to duplicates. Duplicates
    // therefore neither lower the loss nor count towards the -c limit. This must be settled before
    // the stats file is written.
    bool dup = seq_seen(seq);
    if (dup) {
        G.f.received--;
        G.f.duplicates++;
    } else {
        seq_mark(seq, true);
    }
    if (G.result_files) {
        write_stats_file(false);
        usleep(1);
    }
    if (G.opts & OPT_q)
        return;
    printf("%d bytes from %s: seq=%u ttl=%d", icmp_len, from, seq, ttl);
    if (time_field)
        printf(" time=%u.%03u ms", rtt / 1000, rtt % 1000);
    if (dup)
        printf(" (DUP!)");
    putchar('\n');
    // Shows each line at once even when the output is a pipe, where stdio would otherwise hold it
    // back.
    fflush(stdout);
}

// Falls back to a fixed text for types it doesn't know, so the result can go straight to a %s.
const char *icmp_type_name(int type)
{
    switch (type) {
    case ICMP_DEST_UNREACH: return "Destination Unreachable";
    case ICMP_SOURCE_QUENCH: return "Source Quench";
    case ICMP_REDIRECT: return "Redirect (change route)";
    case ICMP_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP_PARAMETERPROB: return "Parameter Problem";
    case ICMP_TIMESTAMP: return "Timestamp Request";
    case ICMP_TIMESTAMPREPLY: return "Timestamp Reply";
    case ICMP_INFO_REQUEST: return "Information Request";
    case ICMP_INFO_REPLY: return "Information Reply";
    case ICMP_ADDRESS: return "Address Mask Request";
    case ICMP_ADDRESSREPLY: return "Address Mask Reply";
    default: return "unknown ICMP type";
    }
}

// ICMPv6 numbers its types separately, so the two tables can't be shared: type 3 is Destination
// Unreachable in ICMP but Time Exceeded in ICMPv6.
const char *icmp6_type_name(int type)
{
    switch (type) {
    case ICMP6_DST_UNREACH: return "Destination Unreachable";
    case ICMP6_PACKET_TOO_BIG: return "Packet too big";
    case ICMP6_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP6_PARAM_PROB: return "Parameter Problem";
    case MLD_LISTENER_QUERY: return "Listener Query";
    case MLD_LISTENER_REPORT: return "Listener Report";
    case MLD_LISTENER_REDUCTION: return "Listener Reduction";
    default: return "unknown ICMP type";
    }
}

// One received IPv4 packet (IP header included).
void handle_packet4(int len, const struct sockaddr_in *from)
{
    const uint8_t *p = G.in_packet;
    if (len < (int)(G.datalen + ICMP_HEADER))
        return;
    // The low half of the first byte is the header length in 32-bit words: 0x45 gives 5 * 4 = 20
    // bytes. With the default payload an 84-byte packet leaves a 64-byte ICMP message.
    int ihl = (p[0] & 0x0F) * 4;
    if (len < ihl + ICMP_HEADER)
        return; // the header claims more than arrived
    const uint8_t *icmp = p + ihl;
    int icmp_len = len - ihl;
    uint16_t id;
    memcpy(&id, icmp + 4, 2);
    // A raw socket also sees ICMP traffic of other processes. The identifier, taken from our pid,
    // picks out the replies to this run.
    if (ntohs(id) != G.ident)
        return;
    if (icmp[0] == ICMP_ECHOREPLY) {
        uint16_t seq;
        memcpy(&seq, icmp + 6, 2);
        const uint8_t *time_field = icmp_len >= ICMP_HEADER + TIME_SIZE ? icmp + ICMP_HEADER : nullptr;
        // Byte 8 of the IPv4 header is its TTL. inet_ntoa returns a static buffer, which is used
        // up before the next packet is handled.
        record_reply(icmp_len, time_field, inet_ntoa(from->sin_addr), ntohs(seq), p[8]);
    } else if (icmp[0] != ICMP_ECHO) {
        // Echo requests are passed over in silence, because pinging one of our own addresses makes
        // the socket receive the probes themselves.
        zv_error_msg("warning: got ICMP %d (%s)", icmp[0], icmp_type_name(icmp[0]));
    }
}

// One received ICMPv6 message; hop limit -1 when none came with it.
void handle_packet6(int len, int hoplimit)
{
    // Raw ICMPv6 sockets deliver the message without its IPv6 header, so the ICMP fields start at
    // byte 0 and the hop limit has to come from the caller.
    const uint8_t *icmp = G.in_packet;
    if (len < (int)(G.datalen + ICMP_HEADER))
        return;
    uint16_t id;
    memcpy(&id, icmp + 4, 2);
    if (ntohs(id) != G.ident)
        return;
    if (icmp[0] == ICMP6_ECHO_REPLY) {
        uint16_t seq;
        memcpy(&seq, icmp + 6, 2);
        const uint8_t *time_field = len >= ICMP_HEADER + TIME_SIZE ? icmp + ICMP_HEADER : nullptr;
        record_reply(len, time_field, G.dotted, ntohs(seq), hoplimit);
    } else if (icmp[0] != ICMP6_ECHO_REQUEST) {
        zv_error_msg("warning: got ICMP %d (%s)", icmp[0], icmp6_type_name(icmp[0]));
    }
}

// The packet's arrival on the monotonic clock: the kernel's receive stamp
// (wall clock) taken back from now, so that the time the process needed to
// wake up is not counted; now itself when there is no stamp or the clock
// was set meanwhile.
uint32_t arrival_time(struct msghdr *msg)
{
    // Both clocks are read together, so that an age measured on the wall clock can be taken off
    // the monotonic one. A stamp 300 us old gives now - 300.
    uint64_t now = monotonic_us();
    struct timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(struct timespec)))
            continue;
        struct timespec stamp;
        memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        int64_t ago = (int64_t)(real.tv_sec - stamp.tv_sec) * 1000000 +
                      (real.tv_nsec - stamp.tv_nsec) / 1000;
        // A negative age or one of a second or more is not believed, and the current time is used
        // instead.
        if (ago >= 0 && ago < 1000000)
            return (uint32_t)(now - ago);
    }
    return (uint32_t)now;
}

// Takes one packet off the socket and hands it to the handler of its protocol. Errors are reported
// but don't end the run.
void receive_one(bool v6)
{
    size_t size = G.datalen + RECV_EXTRA;
    sized_sockaddr from;
    memset(&from, 0, sizeof(from));
    struct iovec iov = {G.in_packet, size};
    // The union gives the byte buffer the alignment that the control message macros need.
    union {
        char buf[128]; // hop limit and arrival time
        struct cmsghdr align;
    } control;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from.u;
    msg.msg_namelen = sizeof(from.u);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    // Doesn't block even if the packet that woke the poll is gone by now; otherwise the loop would
    // hang here and miss its next probe.
    ssize_t n = recvmsg(G.sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            zv_perror_msg("recvfrom");
        return;
    }
    // Must be set before a handler runs, since record_reply works out the round trip from it.
    G.rx_time = arrival_time(&msg);
    if (!v6) {
        handle_packet4(n, &from.u.sin);
        return;
    }
    int hoplimit = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
            memcpy(&hoplimit, CMSG_DATA(c), sizeof(int));
    handle_packet6(n, hoplimit);
}

// Probes once a second, replies as they come, the final wait after the last
// probe; returns when enough replies were counted, ends the run on SIGINT or
// at the end of the final wait.
void run_loop(bool v6)
{
    const uint64_t second = 1000000;
    sigset_t block, during_wait;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // The three signals stay blocked except inside ppoll, which swaps in during_wait for the
    // length of the wait. A signal that comes between the flag checks and the wait is thus kept
    // pending and wakes ppoll at once, instead of being noticed only after the full timeout.
    sigprocmask(SIG_BLOCK, &block, &during_wait);
    sigdelset(&during_wait, SIGINT);
    sigdelset(&during_wait, SIGTERM);
    sigdelset(&during_wait, SIGHUP);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_terminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    uint64_t next_event = monotonic_us();
    bool sending = true;
    for (;;) {
        uint64_t now = monotonic_us();
        if (now >= next_event) {
            if (!sending)
                finish();
            send_probe(v6);
            if (G.count == 0 || G.f.transmitted < G.count) {
                // Counts on from the planned time and not from now, so that small delays don't add
                // up. A count of 0 sends without end.
                next_event += second;
            } else {
                sending = false;
                // The final wait starts when the last probe has gone out. The cast keeps the
                // product in 64 bits: 10000 seconds are 10000000000 us, too many for 32.
                next_event = monotonic_us() + (uint64_t)G.final_wait * second;
            }
            continue;
        }
        uint64_t wait = next_event - now;
        // Splits microseconds into seconds and nanoseconds: 250000 us become 0 s and 250000000 ns.
        struct timespec ts = {(time_t)(wait / second), (long)(wait % second) * 1000};
        struct pollfd pfd = {G.sock, POLLIN, 0};
        int n = ppoll(&pfd, 1, &ts, &during_wait);
        if (terminated_by) {
            // Stopped by the management software: no stale pid file stays.
            remove_pid_file();
            // The default action is restored and the signal unblocked before it is raised again,
            // so the process really dies of it and its parent sees that. Such a death runs no exit
            // handlers, which is why the pid file is removed by hand first.
            signal(terminated_by, SIG_DFL);
            sigprocmask(SIG_UNBLOCK, &block, nullptr);
            raise(terminated_by);
        }
        if (interrupted)
            finish();
        if (n > 0) {
            receive_one(v6);
            // Only distinct replies count, and returning here skips the rest of the final wait.
            // ping_main then calls finish.
            if (G.count && G.f.received >= G.count)
                return;
        }
    }
}

void set_common_socket_options()
{
    setsockopt_broadcast(G.sock);
    int rcvbuf = RCVBUF_SIZE;
    setsockopt(G.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    int on = 1;
    // The result is not checked: without stamps arrival_time falls back to the current time.
    setsockopt(G.sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    if (G.device && setsockopt(G.sock, SOL_SOCKET, SO_BINDTODEVICE, G.device, strlen(G.device) + 1))
        zv_perror_msg_and_die("setsockopt(SO_BINDTODEVICE)");
}

void ping4()
{
    G.sock = create_icmp_socket();
    if (G.source) {
        // Sends multicast probes out through the interface that owns the source address, which the
        // bind alone would not ensure.
        if (setsockopt(G.sock, IPPROTO_IP, IP_MULTICAST_IF, &G.source->u.sin.sin_addr,
                       sizeof(G.source->u.sin.sin_addr)))
            zv_error_msg_and_die("can't set multicast source interface");
        xbind(G.sock, &G.source->u.sa, G.source->len);
    }
    set_common_socket_options();
    if (G.bind_pending) {
        G.bind_pending = false;
        // If the address can't be bound, no probe is sent. ping_main goes on to finish, which
        // reports 0 packets transmitted and exits with 1.
        if (bind(G.sock, (struct sockaddr *)&G.iface_addr, sizeof(G.iface_addr)) < 0)
            return;
    }
    run_loop(false);
}

void ping6()
{
    G.sock = create_icmp6_socket();
    if (G.source)
        xbind(G.sock, &G.source->u.sa, G.source->len);
    set_common_socket_options();
    // ICMPv6 sockets also receive neighbour discovery and the like. The kernel drops all but echo
    // replies, so the warnings in handle_packet6 can appear only with -v.
    struct icmp6_filter filter;
    if (G.opts & OPT_v) {
        ICMP6_FILTER_SETPASSALL(&filter);
    } else {
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    }
    if (setsockopt(G.sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter)) < 0)
        zv_perror_msg_and_die("setsockopt(ICMP6_FILTER)");
    // The offset of the checksum field within the ICMPv6 header, which send_probe left at zero.
    int offset = 2;
    setsockopt(G.sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof(offset)); // the kernel may do it anyway
    int on = 1;
    setsockopt(G.sock, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on));
    // A link-local address says nothing about its link, so the interface given with -I is needed
    // to reach it.
    if (G.if_index)
        G.target.u.sin6.sin6_scope_id = G.if_index;
    run_loop(true);
}

// The interface's IPv4 address for -i; false when it has none.
bool get_interface_address(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    int rc = ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    if (rc < 0 || ifr.ifr_addr.sa_family != AF_INET)
        return false;
    memcpy(&G.iface_addr, &ifr.ifr_addr, sizeof(G.iface_addr));
    return true;
}

// Literal addresses first, then the resolver, IPv6 before IPv4.
bool resolve_target(const char *host)
{
    // Clearing first leaves port and scope at zero. Each successful branch sets family and length
    // together, and the family later decides between ping4 and ping6.
    memset(&G.target, 0, sizeof(G.target));
    if (inet_pton(AF_INET6, host, &G.target.u.sin6.sin6_addr) == 1) {
        G.target.u.sin6.sin6_family = AF_INET6;
        G.target.len = sizeof(G.target.u.sin6);
        return true;
    }
    if (inet_pton(AF_INET, host, &G.target.u.sin.sin_addr) == 1) {
        G.target.u.sin.sin_family = AF_INET;
        G.target.len = sizeof(G.target.u.sin);
        return true;
    }
    struct hostent *entry = VESK_GPL_Gethostbyname(host, AF_INET6, nullptr);
    if (entry) {
        G.target.u.sin6.sin6_family = AF_INET6;
        G.target.len = sizeof(G.target.u.sin6);
        // Only the first address found is used; the others are not tried if it doesn't answer.
        memcpy(&G.target.u.sin6.sin6_addr, entry->h_addr_list[0], 16);
        return true;
    }
    entry = VESK_GPL_Gethostbyname(host, AF_INET, nullptr);
    if (entry) {
        G.target.u.sin.sin_family = AF_INET;
        G.target.len = sizeof(G.target.u.sin);
        memcpy(&G.target.u.sin.sin_addr, entry->h_addr_list[0], 4);
        return true;
    }
    return false;
}

} // namespace

// The ones' complement sum of 16-bit big-endian words, with a zero byte added to an odd end. The
// bytes 08 00 00 00 12 34 00 01 add up to 1A35, whose complement E5CA is returned in network
// order, ready to be copied into the packet.
uint16_t inet_checksum(const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2)
        sum += (uint32_t)p[0] << 8 | p[1];
    if (len)
        sum += (uint32_t)p[0] << 8;
    // Adds the carries above 16 bits back in; the loop repeats because that addition can carry
    // again.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons((uint16_t)~sum);
}

// Rounds down: 2 replies to 3 probes are 100 / 3 = 33 percent. The product is taken in 64 bits so
// that large counts don't overflow, and no probes at all means no loss.
uint32_t ping_loss_percent(const ping_figures *f)
{
    if (!f->transmitted)
        return 0;
    return (uint32_t)((uint64_t)(f->transmitted - f->received) * 100 / f->transmitted);
}

// The first line is 1 in the final file and 0 in an interim one. An interim file gives 0 as Sent
// and the number of probes as Lost; the final one gives the probes as Sent and the loss in percent
// as Lost.
int format_ping_stats(char *buf, size_t size, const char *host, const ping_figures *f, bool final)
{
    // Without a counted reply all three times show the starting value of min_rtt, which also
    // avoids a division by zero.
    uint32_t min = f->min_rtt, max = f->min_rtt, avg = f->min_rtt;
    if (f->received) {
        max = f->max_rtt;
        avg = (uint32_t)(f->rtt_sum / (f->received + f->duplicates));
    }
    long sent = final ? (long)f->transmitted : 0;
    long lost = final ? (long)ping_loss_percent(f) : (long)f->transmitted;
    int n = snprintf(buf, size,
                     "%d\nHost = %s\nSent = %ld\nReceive = %ld\nLost = %ld\n"
                     "Min = %lu.%03lu ms\nMax = %lu.%03lu ms\nAverage = %lu.%03lu ms\n",
                     final ? 1 : 0, host, sent, (long)f->received, lost, (unsigned long)min / 1000,
                     (unsigned long)min % 1000, (unsigned long)max / 1000, (unsigned long)max % 1000,
                     (unsigned long)avg / 1000, (unsigned long)avg % 1000);
    // snprintf returns the length the text would have had, so a cut text is reported as what
    // really is in buf, without its terminator.
    return n < (int)size ? n : (int)size - 1;
}

int ping_main(int, char **argv)
{
    const char *count_text, *wait_text, *iface_text, *size_text, *bind_text, *ttl_text;
    memset(&G, 0, sizeof(G));
    G.sock = -1;
    G.datalen = 56;
    G.count = 3;
    G.final_wait = 10;
    // The starting value marks that no time has been measured; finish tests for it.
    G.f.min_rtt = PING_NO_RTT;

    opt_complementary = "=1:q--v:v--q";
    G.opts = getopt32(argv, "qvc:W:i:ws:I:t:46", &count_text, &wait_text, &iface_text, &size_text,
                      &bind_text, &ttl_text);
    if (G.opts & OPT_c)
        G.count = xatoul_range(count_text, 0, 0xFFFFFFFFul);
    if (G.opts & OPT_W)
        G.final_wait = xatoul_range(wait_text, 0, 0xFFFFFFFFul);
    if (G.opts & OPT_i) {
        if (!get_interface_address(iface_text)) {
            memset(&G.iface_addr, 0, sizeof(G.iface_addr));
            printf("Interface not get address yet");
            fflush_stdout_and_exit(1);
        }
        G.bind_pending = true;
    }
    if (G.opts & OPT_s)
        G.datalen = xatou16(size_text);
    if (G.opts & OPT_I) {
        // The argument of -I may be an interface name or an address. Index 0 means that no
        // interface has this name, and it is then read as a source address.
        G.if_index = if_nametoindex(bind_text);
        if (G.if_index)
            G.device = bind_text;
        else
            G.source = xdotted2sockaddr(bind_text, 0);
    }
    G.ident = (uint16_t)getpid();
    if (G.opts & OPT_w) {
        // Written before the name is resolved, so the pid can be read even while a slow lookup is
        // running.
        write_pid_file();
        G.result_files = true;
        atexit(remove_pid_file); // no stale pid on any way out
    }

    G.hostname = argv[optind];
    if (!resolve_target(G.hostname)) {
        zv_error_msg("bad address '%s'", G.hostname);
        remove_pid_file();
        G.result_files = false;
        return 1;
    }
    G.dotted = xmalloc_sockaddr2dotted_noport(&G.target.u.sa);
    inet_ntop(G.target.u.sa.sa_family,
              G.target.u.sa.sa_family == AF_INET6 ? (void *)&G.target.u.sin6.sin6_addr
                                                  : (void *)&G.target.u.sin.sin_addr,
              G.host_numeric, sizeof(G.host_numeric));
    // A source address of the other family can't be bound to the target's kind of socket, so it is
    // dropped and the kernel chooses one.
    if (G.source && G.source->u.sa.sa_family != G.target.u.sa.sa_family) {
        free(G.source);
        G.source = nullptr;
    }
    printf("PING %s (%s)", G.hostname, G.dotted);
    if (G.source) {
        char *src = xmalloc_sockaddr2dotted_noport(&G.source->u.sa);
        printf(" from %s", src);
        free(src);
    }
    printf(": %d data bytes\n", (int)G.datalen);
    fflush(stdout);

    G.out_packet = (uint8_t *)xmalloc(G.datalen + ICMP_HEADER);
    // The default payload of 56 makes this 192 bytes, enough for the longest IPv4 header of 60 and
    // a message of 64. receive_one passes the same size to the kernel, so the two must change
    // together.
    G.in_packet = (uint8_t *)xmalloc(G.datalen + RECV_EXTRA);
    if (G.target.u.sa.sa_family == AF_INET6)
        ping6();
    else
        ping4();
    // Reached when enough replies came in or when ping4 could not bind; an interrupt or the end of
    // the final wait calls finish from within the loop.
    finish();
}
