// traceroute6: the IPv6 path to a host, with UDP probes of rising hop limit
// sent from a UDP socket and the ICMPv6 answers read on a raw socket. Its
// own option parser, messages ("traceroute: ...") and exit codes; the header
// goes to standard error, the hop lines to standard output.
//
// The probes carry the monotonic clock, so a clock set during the run does
// not distort the times.
#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "traceroute.h"
#include "../transfer/transfer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The two SOCKOPT values are bits kept in G6.options and are not passed to setsockopt;
// apply_socket_options turns them into SO_DEBUG and SO_DONTROUTE. PAYLOAD_LIMIT is exclusive, so
// the largest accepted data size is 65534.
enum {
    SOCKOPT_DEBUG = 0x1,
    SOCKOPT_DONTROUTE = 0x10,
    RECEIVE_SIZE = 512,
    PAYLOAD_LIMIT = 65535,
    SOURCE_PROBE_PORT = 1025,
};

// Exit statuses of three setup steps in open_sockets; the other failures exit with 1.
enum {
    EXIT_CHECKSUM_OPTION = 2,
    EXIT_UDP_SOCKET = 5,
    EXIT_SEND_BUFFER = 6,
};

struct tr6_run {
    // Opened before the privileges are dropped; -1 until open_sockets reports the failure.
    int icmp_sock;
    int sndsock;
    uint32_t ident;
    // datalen bytes, zeroed once; send_probe rewrites only the first 16.
    uint8_t *sendbuff;
    int datalen;
    struct sockaddr_in6 whereto;
    // Copy of whereto for find_source, which overwrites its port; the probes go to whereto.
    struct sockaddr_in6 firsthop;
    // Filled by -s or by find_source. Its port is 0 either way, so bind picks a free one.
    struct sockaddr_in6 saddr;
    const char *hostname;
    uint8_t packet[RECEIVE_SIZE];
    unsigned options;
    int verbose;
    int nflag;
    int nprobes;
    int max_hops;
    int waittime;
    int port;
    const char *device;
    bool have_source;
};
tr6_run G6;

// perror reads errno, so call this before anything else can change it.
[[noreturn]] void fail(const char *what, int status)
{
    perror(what);
    exit(status);
}

[[noreturn]] void usage()
{
    fprintf(stderr, "Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
                    "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n");
    exit(1);
}

[[noreturn]] void refuse(const char *text)
{
    fputs(text, stderr);
    exit(1);
}

// Needs the defaults already in G6. On return argv[optind] is the host, and argv[optind + 1] is
// the data size or the null that ends argv.
void parse_options(int argc, char **argv)
{
    int c;
    optind = 0; // a fresh scan with the C library's parser
    while ((c = getopt(argc, argv, "dm:np:q:rs:t:w:vi:g:V")) != -1) {
        switch (c) {
        case 'd':
            G6.options |= SOCKOPT_DEBUG;
            break;
        case 'm':
            // atoi gives 0 for text that is no number, so the range check refuses that too.
            G6.max_hops = atoi(optarg);
            if (G6.max_hops < 2)
                refuse("traceroute: max ttl must be >1.\n");
            break;
        case 'n':
            G6.nflag++;
            break;
        case 'p':
            G6.port = atoi(optarg);
            // Only the low 16 bits count, as in the cast in resolve_target: 65536 is refused
            // because they are 0, while 65537 passes and becomes port 1.
            if ((G6.port & 0xFFFF) == 0)
                refuse("traceroute: port must be >0.\n");
            break;
        case 'q':
            G6.nprobes = atoi(optarg);
            if (G6.nprobes < 1)
                refuse("traceroute: nprobes must be >0.\n");
            break;
        case 'r':
            G6.options |= SOCKOPT_DONTROUTE;
            break;
        case 's':
            if (inet_pton(AF_INET6, optarg, &G6.saddr.sin6_addr) != 1) {
                printf("traceroute: unknown addr %s\n", optarg);
                exit(1);
            }
            G6.saddr.sin6_family = AF_INET6;
            G6.have_source = true;
            break;
        case 'w':
            G6.waittime = atoi(optarg);
            if (G6.waittime < 2)
                refuse("traceroute: wait must be >1 sec.\n");
            break;
        case 'v':
            G6.verbose++;
            break;
        case 'i':
            G6.device = optarg;
            break;
        // Prints the message and goes on; the argument is otherwise ignored.
        case 'g':
            fputs("Sorry, rthdr is not yet supported\n", stderr);
            break;
        case 'V':
            printf("traceroute6 utility, quorvil-ss020927");
            exit(0);
        default: // -t and everything unknown
            usage();
        }
    }
    if (argc - optind < 1 || argc - optind > 2)
        usage();
}

// Runs after parse_options because it takes the port from G6. A numeric address is tried first and
// needs no lookup; hostname then points into argv, otherwise to a private copy of the name found.
void resolve_target(const char *text)
{
    G6.whereto.sin6_family = AF_INET6;
    G6.whereto.sin6_port = htons((uint16_t)G6.port);
    if (inet_pton(AF_INET6, text, &G6.whereto.sin6_addr) == 1) {
        G6.hostname = text;
    } else {
        struct hostent *entry = VESK_GPL_Gethostbyname(text, AF_INET6, nullptr);
        // The length must be 16 before the memcpy into sin6_addr, and the first list entry may be
        // null.
        if (!entry || entry->h_addrtype != AF_INET6 || entry->h_length != 16 || !entry->h_addr_list[0]) {
            fprintf(stderr, "traceroute: unknown host %s\n", text);
            exit(1);
        }
        memcpy(&G6.whereto.sin6_addr, entry->h_addr_list[0], 16);
        G6.hostname = xstrdup(entry->h_name ? entry->h_name : text);
    }
    G6.firsthop = G6.whereto;
}

void apply_socket_options(int fd)
{
    int on = 1;
    if (G6.options & SOCKOPT_DEBUG)
        setsockopt(fd, SOL_SOCKET, SO_DEBUG, &on, sizeof(on));
    if (G6.options & SOCKOPT_DONTROUTE)
        setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof(on));
}

// The address the kernel would send from to the target (on the -i device
// when one is named).
void find_source()
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        fail("socket", 1);
    // Only this temporary socket is tied to the device, so -i affects the choice of source address
    // and has no effect together with -s. A failure is a warning, and the routing table then
    // decides alone.
    if (G6.device && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, G6.device, strlen(G6.device) + 1) < 0)
        perror("WARNING: interface is ignored");
    G6.firsthop.sin6_port = htons(SOURCE_PROBE_PORT);
    // Connecting a UDP socket sends no packet; it makes the kernel choose a route and a local
    // address, which getsockname then reads.
    if (connect(fd, (struct sockaddr *)&G6.firsthop, sizeof(G6.firsthop)) < 0)
        fail("connect", 1);
    socklen_t len = sizeof(G6.saddr);
    if (getsockname(fd, (struct sockaddr *)&G6.saddr, &len) < 0)
        fail("getsockname", 1);
    // getsockname also returned the port of this temporary socket. Clearing it lets the later bind
    // of the sending socket choose its own.
    G6.saddr.sin6_port = 0;
    close(fd);
}

// Takes the errno of the earlier socket call as a parameter, since the calls made in between may
// have overwritten it. Needs datalen and the options set, and leaves saddr filled for the header
// line.
void open_sockets(int icmp_errno)
{
    if (G6.icmp_sock < 0) {
        errno = icmp_errno;
        fail("traceroute6: icmp socket", 1);
    }
    apply_socket_options(G6.icmp_sock);
    // Byte offset of the checksum in an ICMPv6 message, after the type and code bytes.
    int offset = 2;
    if (setsockopt(G6.icmp_sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof(offset)) < 0)
        fail("setsockopt(RAW_CHECKSUM)", EXIT_CHECKSUM_OPTION);
    G6.sndsock = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (G6.sndsock < 0)
        fail("traceroute: UDP socket", EXIT_UDP_SOCKET);
    int size = G6.datalen;
    if (setsockopt(G6.sndsock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0)
        fail("traceroute: SO_SNDBUF", EXIT_SEND_BUFFER);
    apply_socket_options(G6.sndsock);
    if (!G6.have_source)
        find_source();
    // Both sockets are bound to the same address: the probes leave from it, so the answers come
    // back to it, and the raw socket receives only what is sent there.
    if (bind(G6.sndsock, (struct sockaddr *)&G6.saddr, sizeof(G6.saddr)) < 0)
        fail("traceroute: bind sending socket", 1);
    if (bind(G6.icmp_sock, (struct sockaddr *)&G6.saddr, sizeof(G6.saddr)) < 0)
        fail("traceroute: bind icmp6 socket", 1);
}

void now_stamp(uint32_t *sec, uint32_t *usec)
{
    uint64_t us = monotonic_us();
    *sec = (uint32_t)(us / 1000000);
    *usec = (uint32_t)(us % 1000000);
}

// The send time travels in the probe itself and comes back in the quoted part of the ICMPv6 error,
// so no table of outstanding probes is kept.
void send_probe(uint32_t seq, int hops)
{
    tr6_payload payload;
    payload.ident = G6.ident;
    payload.seq = seq;
    now_stamp(&payload.sec, &payload.usec);
    memcpy(G6.sendbuff, &payload, sizeof(payload));
    if (setsockopt(G6.sndsock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops)) < 0)
        fail("setsockopt", 1);
    ssize_t n;
    // A refusal reported here belongs to an earlier probe. Reporting it clears the pending error,
    // so the repeated call can send the present one.
    do
        n = sendto(G6.sndsock, G6.sendbuff, G6.datalen, 0, (struct sockaddr *)&G6.whereto, sizeof(G6.whereto));
    while (n < 0 && errno == ECONNREFUSED);
    // A failed or short send is only reported, with ret=-1 for a failure; the caller still waits
    // for an answer as usual.
    if (n != G6.datalen) {
        if (n < 0)
            perror("sendto");
        printf("traceroute: wrote %s %d chars, ret=%d\n", G6.hostname, G6.datalen, (int)n);
        fflush(stdout);
    }
}

// The next message on the ICMPv6 socket within what is left of *remaining_us
// (reduced by the time spent): its length, 0 when the time ran out, -1 when
// the receive failed.
int wait_for_reply(struct sockaddr_in6 *from, uint64_t *remaining_us)
{
    uint64_t start = monotonic_us();
    struct pollfd pfd = {G6.icmp_sock, POLLIN, 0};
    // Rounded up to whole milliseconds: 1500 us gives 2 ms. Rounding down would turn a rest below
    // 1000 us into a poll that does not wait.
    int ms = (int)((*remaining_us + 999) / 1000);
    int ready = safe_poll(&pfd, 1, ms);
    // The time is charged on every call, so a stream of foreign messages cannot prolong the wait
    // for one probe. The comparison keeps the unsigned subtraction from wrapping.
    uint64_t spent = monotonic_us() - start;
    *remaining_us = spent < *remaining_us ? *remaining_us - spent : 0;
    // A poll error counts as -1 only while time is left, which makes the caller try again; with no
    // time left it ends the wait like a timeout.
    if (ready <= 0)
        return ready < 0 && *remaining_us ? -1 : 0;
    socklen_t len = sizeof(*from);
    // A raw ICMPv6 socket delivers no IPv6 header, so packet[0] is the ICMPv6 type. Anything
    // beyond 512 bytes is cut off.
    ssize_t n = recvfrom(G6.icmp_sock, G6.packet, sizeof(G6.packet), 0, (struct sockaddr *)from, &len);
    return n < 0 ? -1 : (int)n;
}

const char *icmp6_type_name(int type)
{
    switch (type) {
    case 0: return "Error";
    case ICMP6_DST_UNREACH: return "Destination Unreachable";
    case ICMP6_PACKET_TOO_BIG: return "Packet Too Big";
    case ICMP6_TIME_EXCEEDED: return "Time Exceeded in Transit";
    case ICMP6_PARAM_PROB: return "Parameter Problem";
    case ICMP6_ECHO_REQUEST: return "Echo Request";
    case ICMP6_ECHO_REPLY: return "Echo Reply";
    case MLD_LISTENER_QUERY: return "Membership Query";
    case MLD_LISTENER_REPORT: return "Membership Report";
    case MLD_LISTENER_REDUCTION: return "Membership Reduction";
    default: return "OUT-OF-RANGE";
    }
}

// A message that answers nothing of ours. The addresses are those of the
// quoted IPv6 header; a message too short to quote one shows its sender
// and our own address instead.
void print_unmatched(int len, const struct sockaddr_in6 *from)
{
    // The quoted IPv6 header follows the 8 bytes of ICMPv6 header and has its source at 8, its
    // destination at 24 and its end at 40, giving 16, 32 and 48 here.
    enum { QUOTED_SOURCE = 8 + 8, QUOTED_DEST = 8 + 24, QUOTED_END = 8 + 40 };
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    if (len >= QUOTED_END) {
        inet_ntop(AF_INET6, G6.packet + QUOTED_SOURCE, src, sizeof(src));
        inet_ntop(AF_INET6, G6.packet + QUOTED_DEST, dst, sizeof(dst));
    } else {
        inet_ntop(AF_INET6, &from->sin6_addr, src, sizeof(src));
        inet_ntop(AF_INET6, &G6.saddr.sin6_addr, dst, sizeof(dst));
    }
    int type = len > 0 ? G6.packet[0] : 0, code = len > 1 ? G6.packet[1] : 0;
    printf("\n%d bytes from %s to %s", len, src, dst);
    printf(": icmp type %d (%s) code %d\n", type, icmp6_type_name(type), code);
    tr_dump_words(stdout, G6.packet, len, 40);
}

void print_address(const struct sockaddr_in6 *from)
{
    char numeric[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &from->sin6_addr, numeric, sizeof(numeric));
    if (G6.nflag) {
        printf(" %s", numeric);
        return;
    }
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when there is no name; the numeric address then stands in
    // both places. With -n no lookup is made.
    if (getnameinfo((const struct sockaddr *)from, sizeof(*from), name, sizeof(name), nullptr, 0, NI_NAMEREQD))
        snprintf(name, sizeof(name), "%s", numeric);
    printf(" %s (%s)", name, numeric);
}

// The differences are signed because the microseconds may go down: sent at 10 s 900000 us and read
// at 11 s 100000 us gives 1000 - 800 = 200 ms.
double elapsed_ms(const tr6_payload *sent)
{
    uint32_t sec, usec;
    now_stamp(&sec, &usec);
    return (double)((int64_t)sec - sent->sec) * 1000.0 + (double)((int64_t)usec - sent->usec) / 1000.0;
}

} // namespace

int traceroute6_main(int argc, char **argv)
{
    memset(&G6, 0, sizeof(G6));
    // Raw sockets need privileges, so this comes before setuid. A failure is kept for
    // open_sockets, which lets wrong arguments be reported first.
    G6.icmp_sock = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    int icmp_errno = errno;
    if (setuid(getuid()) < 0)
        fail("setuid", 1);
    // Line buffering releases each finished hop line; the fflush after every probe shows the
    // unfinished one.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    G6.nprobes = 3;
    G6.max_hops = 30;
    G6.waittime = 5;
    G6.datalen = TR6_PAYLOAD_MIN;
    G6.port = 33434;

    parse_options(argc, argv);
    resolve_target(argv[optind]);
    if (argv[optind + 1]) {
        G6.datalen = atoi(argv[optind + 1]);
        if (G6.datalen < TR6_PAYLOAD_MIN || G6.datalen >= PAYLOAD_LIMIT) {
            fprintf(stderr, "traceroute: packet size must be %d <= s < %d.\n", (int)TR6_PAYLOAD_MIN,
                    (int)PAYLOAD_LIMIT);
            exit(1);
        }
    }
    // The raw socket also sees ICMPv6 traffic of other programs; the process id marks the probes
    // of this run.
    G6.ident = (uint32_t)getpid();
    G6.sendbuff = (uint8_t *)calloc(1, G6.datalen);
    if (!G6.sendbuff)
        refuse("malloc failed\n");
    open_sockets(icmp_errno);

    char target[INET6_ADDRSTRLEN], source[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &G6.whereto.sin6_addr, target, sizeof(target));
    inet_ntop(AF_INET6, &G6.saddr.sin6_addr, source, sizeof(source));
    fprintf(stderr, "traceroute to %s (%s)", G6.hostname, target);
    fprintf(stderr, " from %s", source);
    fprintf(stderr, ", %d hops max, %d byte packets\n", G6.max_hops, G6.datalen);
    fflush(stderr);

    uint32_t seq = 0;
    for (int hops = 1; hops <= G6.max_hops; hops++) {
        // Counted afresh for each hop, as the decision to stop looks at one hop only.
        int got_there = 0, unreachable = 0;
        bool have_last = false;
        struct in6_addr last;
        printf("%2d ", hops);
        for (int probe = 0; probe < G6.nprobes; probe++) {
            // The sequence runs on across hops: with 3 probes, hop 2 starts at 4. A late answer to
            // an earlier probe therefore does not pass for the current one.
            send_probe(++seq, hops);
            uint64_t remaining = (uint64_t)G6.waittime * 1000000;
            struct sockaddr_in6 from;
            int cc;
            // Ends at a timeout (0) or at the break after an answer. Failed receives and foreign
            // messages go round again with the time that is left.
            while ((cc = wait_for_reply(&from, &remaining)) != 0) {
                tr6_payload sent;
                // After a failed receive the packet buffer still holds older data, so it is not
                // read.
                int answer = cc < 0 ? TR6_NOT_ANSWER : tr6_read_answer(G6.packet, cc, G6.ident, seq, &sent);
                if (answer == TR6_NOT_ANSWER) {
                    if (G6.verbose && cc > 0)
                        print_unmatched(cc, &from);
                    continue;
                }
                // Within a hop the address is printed again only when a different router answers;
                // have_last guards the first comparison, when last is still unset.
                if (!have_last || memcmp(&last, &from.sin6_addr, sizeof(last)) != 0) {
                    print_address(&from);
                    last = from.sin6_addr;
                    have_last = true;
                }
                printf("  %g ms", elapsed_ms(&sent));
                // Undoes the code + 1 of tr6_read_answer: 5 becomes 4, port unreachable. Time
                // exceeded becomes -1, which matches no case and adds no mark.
                switch (answer == TR6_TIME_EXCEEDED ? -1 : answer - 1) {
                case ICMP6_DST_UNREACH_NOROUTE:
                    printf(" !N");
                    unreachable++;
                    break;
                case ICMP6_DST_UNREACH_ADMIN:
                    printf(" !S");
                    unreachable++;
                    break;
                case ICMP6_DST_UNREACH_ADDR:
                    printf(" !H");
                    unreachable++;
                    break;
                // The probe got as far as a host with nothing listening on the UDP port, which is
                // the normal end of the path.
                case ICMP6_DST_UNREACH_NOPORT:
                    got_there++;
                    break;
                }
                // Leaves the receive loop with cc above 0, so no star is printed below.
                break;
            }
            if (cc == 0)
                printf(" *");
            fflush(stdout);
        }
        putchar('\n');
        // One port-unreachable answer is enough, or unreachable marks for all probes but one: 2 of
        // 3. The test for more than 0 matters with -q 1, where nprobes - 1 is 0 and every hop
        // would otherwise end the run.
        if (got_there || (unreachable > 0 && unreachable >= G6.nprobes - 1))
            exit(0);
    }
    // Running out of hops without reaching the target also gives status 0.
    return 0;
}
