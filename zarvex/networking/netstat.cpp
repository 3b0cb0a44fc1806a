// netstat: the Internet and UNIX-domain sockets of the kernel's /proc/net
// tables, or with -r the IPv4 routing table.
#include "netconfig.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Prints the kernel's socket tables as columns, leaving out the sockets that the options do not
// ask for. netstat_main turns the options into the bits of selection, and do_info then feeds the
// lines of each table to a handler, which parses a line, sorts the socket into listening or
// connected and prints it if that group is selected. Handlers receive nothing but the line, so
// selection and net_conn_line must be final before the first table is read. The OPT_ bits follow
// the order of the letters in the getopt32 string, and the two have to change together.
enum {
    OPT_l = 1 << 0,
    OPT_a = 1 << 1,
    OPT_e = 1 << 2,
    OPT_n = 1 << 3,
    OPT_t = 1 << 4,
    OPT_u = 1 << 5,
    OPT_w = 1 << 6,
    OPT_x = 1 << 7,
    OPT_r = 1 << 8,
    OPT_W = 1 << 9,
};

// The four kind bits must stay equal to OPT_t, OPT_u, OPT_w and OPT_x, because netstat_main copies
// those option bits straight into selection. The values also have to fit its eight bits.
enum {
    NETSTAT_CONNECTED = 0x01,
    NETSTAT_LISTENING = 0x02,
    NETSTAT_NUMERIC = 0x04,
    NETSTAT_TCP = 0x10,
    NETSTAT_UDP = 0x20,
    NETSTAT_RAW = 0x40,
    NETSTAT_UNIX = 0x80,
    NETSTAT_ALLPROTO = 0xf0,
};

// What is shown: the NETSTAT_* bits.
uint8_t selection = NETSTAT_CONNECTED | NETSTAT_ALLPROTO;
// The arguments are protocol, receive queue, send queue, local address, remote address and state.
// With -W it is replaced by a wider form, and the column heading has to be widened with it.
const char *net_conn_line = "%s   %6ld %6ld %-23s %-23s %-12s\n";

// __SO_ACCEPTCON and the other socket flags of the unix table.
enum { SO_ACCEPTCON = 0x10000, SO_WAITDATA = 0x20000, SO_NOSPACE = 0x40000 };

// Indexed by the state number of the kernel's table: a line with state 0A is entry 10, LISTEN. The
// empty entry 0 keeps the numbering aligned.
const char *const tcp_states[] = {
    "", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING",
};

enum proto_kind { KIND_TCP, KIND_UDP, KIND_RAW };
// Indexed by proto_kind, so the orders must match. The same text goes to getservbyport as the
// protocol name.
const char *const proto_names[] = {"tcp", "udp", "raw"};

bool all_zero(const struct sockaddr_storage *ss)
{
    // A family other than AF_INET is read as IPv6, which holds because set_endpoint stores one of
    // these two.
    if (ss->ss_family == AF_INET)
        return ((const struct sockaddr_in *)ss)->sin_addr.s_addr == 0;
    return IN6_IS_ADDR_UNSPECIFIED(&((const struct sockaddr_in6 *)ss)->sin6_addr);
}

unsigned port_of(const struct sockaddr_storage *ss)
{
    if (ss->ss_family == AF_INET)
        return ntohs(((const struct sockaddr_in *)ss)->sin_port);
    return ntohs(((const struct sockaddr_in6 *)ss)->sin6_port);
}

// "host:port" as netstat shows it.
char *address_text(const struct sockaddr_storage *ss, const char *proto)
{
    const struct sockaddr *sa = (const struct sockaddr *)ss;
    // Numeric output skips the name look-up altogether, and with it the wait for a name server.
    char *host = (selection & NETSTAT_NUMERIC) ? nullptr : xmalloc_sockaddr2host_noport(sa);
    if (!host) // numeric, or the name service could not be asked
        host = xmalloc_sockaddr2dotted_noport(sa);
    unsigned port = port_of(ss);
    // Room for the 15 characters that "%.15s" lets through and the terminator.
    char port_text[16];
    // getservbyport expects the port in network order, hence the htons, and returns storage that a
    // later call may overwrite, so the name is copied at once.
    const struct servent *se;
    if (port == 0)
        strcpy(port_text, "*");
    else if (!(selection & NETSTAT_NUMERIC) && (se = getservbyport(htons(port), proto)) != nullptr)
        snprintf(port_text, sizeof(port_text), "%.15s", se->s_name);
    else
        snprintf(port_text, sizeof(port_text), "%u", port);
    // The text is newly allocated and the caller frees it, as inet_line does for both ends.
    char *text = xasprintf("%s:%s", host ? host : "?", port_text);
    free(host);
    return text;
}

// Returns either a constant or buf, so buf must live until the text has been printed. Raw sockets
// have their state shown as a plain number.
const char *state_text(proto_kind kind, unsigned state, char *buf)
{
    switch (kind) {
    case KIND_TCP:
        return state < sizeof(tcp_states) / sizeof(tcp_states[0]) ? tcp_states[state] : "UNKNOWN";
    case KIND_UDP:
        // State 7 is what the kernel reports for a UDP socket without a peer; it is shown as
        // blank, not as a closed connection.
        return state == 1 ? "ESTABLISHED" : state == 7 ? "" : "UNKNOWN";
    default:
        sprintf(buf, "%u", state);
        return buf;
    }
}

void inet_line(proto_kind kind, const char *line)
{
    netstat_inet_line rec;
    if (!parse_netstat_inet_line(line, &rec)) {
        zv_error_msg("warning, got bogus %s line", proto_names[kind]);
        return;
    }
    // A TCP socket counts as listening when its remote port is 0, the others when their remote
    // address is zero. A UDP line with remote 00000000:0000 is thus a server and hidden unless -l
    // or -a is given.
    bool listening = kind == KIND_TCP ? port_of(&rec.remote) == 0 : all_zero(&rec.remote);
    if (!(selection & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED)))
        return;
    char *local = address_text(&rec.local, proto_names[kind]);
    char *remote = address_text(&rec.remote, proto_names[kind]);
    char buf[16];
    // The table gives the send queue first, but the columns show the receive queue first, so the
    // two are swapped here.
    printf(net_conn_line, proto_names[kind], (long)rec.rxq, (long)rec.txq, local, remote,
           state_text(kind, rec.state, buf));
    free(local);
    free(remote);
}

// Gives inet_line the signature that do_info calls. It serves the IPv4 and IPv6 tables alike,
// since the parser tells them apart by the length of the address.
void tcp_line(char *line)
{
    inet_line(KIND_TCP, line);
}

void udp_line(char *line)
{
    inet_line(KIND_UDP, line);
}

void raw_line(char *line)
{
    inet_line(KIND_RAW, line);
}

void unix_line(char *line)
{
    size_t len = strlen(line);
    // The path of the record runs to the end of the line, so a newline left here would be printed
    // in addition to the one of the output format.
    if (len && line[len - 1] == '\n')
        line[--len] = '\0';
    if (len == 0)
        return;
    netstat_unix_line rec;
    if (!parse_netstat_unix_line(line, &rec)) {
        zv_error_msg("got bogus unix line '%s'", line);
        return;
    }
    // State 1 is also that of a socket that is simply not connected; the accept flag is what makes
    // it a server.
    bool listening = rec.state == 1 && (rec.flags & SO_ACCEPTCON);
    if (selection & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED))
        print_netstat_unix_line(stdout, &rec);
}

// Each line but the header goes to the handler. A missing table means the
// kernel lacks that protocol; the other tables are still shown.
void do_info(const char *path, const char *label, void (*handler)(char *))
{
    FILE *fp = fopen(path, "r");
    if (!fp) {
        // ENOENT is told apart from other errors, such as missing permission, which are reported
        // with their system message.
        if (errno == ENOENT)
            zv_error_msg("no support for '%s' on this system", label);
        else
            zv_perror_msg("%s", path);
        return;
    }
    // getline allocates this buffer and reuses it for the next line, so a handler must not keep
    // pointers into it, the path of a unix record included. One free after the loop is enough.
    char *line = nullptr;
    size_t size = 0;
    for (int index = 0; getline(&line, &size, fp) >= 0; index++)
        if (index)
            handler(line);
    free(line);
    fclose(fp);
}

const char *selection_text()
{
    // Both bits have to be tested first, or -a would be announced as "only servers".
    if ((selection & (NETSTAT_LISTENING | NETSTAT_CONNECTED)) == (NETSTAT_LISTENING | NETSTAT_CONNECTED))
        return "(servers and established)";
    if (selection & NETSTAT_LISTENING)
        return "(only servers)";
    return "(w/o servers)";
}

}  // namespace

namespace {

// Pieces of a socket-table line, read the way the scanf conversions of the
// kernel's format would read them (a number may follow white space; the
// characters between fields must be there).
bool take_number(const char **p, int base, unsigned long *value)
{
    char *end;
    // strtoul sets errno on overflow but does not clear it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    *value = strtoul(*p, &end, base);
    // No digits leave end at the start. On failure the position stays where it was, though *value
    // has already been written.
    if (end == *p || errno)
        return false;
    *p = end;
    return true;
}

bool take_char(const char **p, char c)
{
    if (**p != c)
        return false;
    (*p)++;
    return true;
}

// Up to 64 hexadecimal digits after white space.
bool take_hex_address(const char **p, char out[65])
{
    *p = skip_whitespace(*p);
    // Stops at 64 digits so that the terminator fits into out[65]. A longer run leaves a digit
    // where the caller expects ':' and the line is rejected.
    size_t n = 0;
    while (n < 64 && isxdigit((unsigned char)**p))
        out[n++] = *(*p)++;
    out[n] = '\0';
    return n > 0;
}

// The next up to eight digits of hex as a number.
uint32_t hex_word(const char **hex)
{
    // Moves the caller's pointer along, so repeated calls read consecutive words. The digits must
    // already be known to be hexadecimal, as take_hex_address ensures; the letter arithmetic does
    // not check them.
    uint32_t value = 0;
    for (int i = 0; i < 8 && **hex; i++, (*hex)++)
        value = value * 16 + (uint32_t)(isdigit((unsigned char)**hex) ? **hex - '0' : (tolower(**hex) - 'a' + 10));
    return value;
}

void set_endpoint(const char *hex, unsigned long port, struct sockaddr_storage *ss, bool *ipv6)
{
    // The kernel prints each 32-bit word of the address as a host-order number.
    if (strlen(hex) < 9) {
        struct sockaddr_in *sin = (struct sockaddr_in *)ss;
        sin->sin_family = AF_INET;
        // Stored without byte swapping, because the printed number is already the host's view of
        // the network-order bytes. On a little-endian machine "0100007F" becomes the bytes 7F 00
        // 00 01, which is 127.0.0.1. The port is printed as an ordinary number and does need
        // htons.
        sin->sin_addr.s_addr = hex_word(&hex);
        sin->sin_port = htons((uint16_t)port);
        return;
    }
    struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)ss;
    sin6->sin6_family = AF_INET6;
    // Four words of eight digits make up the 32 digits of an IPv6 address; if digits run out
    // early, the remaining words are zero.
    uint32_t words[4];
    for (uint32_t &w : words)
        w = hex_word(&hex);
    memcpy(&sin6->sin6_addr, words, sizeof(words));
    sin6->sin6_port = htons((uint16_t)port);
    *ipv6 = true;
}

}  // namespace

bool parse_netstat_inet_line(const char *line, netstat_inet_line *rec)
{
    // Zeroing matters beyond tidiness: set_endpoint fills in just family, address and port, and
    // sets ipv6 to true but never to false.
    memset(rec, 0, sizeof(*rec));
    char local_hex[65], remote_hex[65];
    // The two timer fields are read to confirm the form of the line and then dropped.
    unsigned long slot, local_port, remote_port, state, timer_run, time_len;
    const char *p = line;
    // "%d: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX ...": the first ten fields
    if (!take_number(&p, 10, &slot) || !take_char(&p, ':') || !take_hex_address(&p, local_hex) ||
        !take_char(&p, ':') || !take_number(&p, 16, &local_port) || !take_hex_address(&p, remote_hex) ||
        !take_char(&p, ':') || !take_number(&p, 16, &remote_port) || !take_number(&p, 16, &state) ||
        !take_number(&p, 16, &rec->txq) || !take_char(&p, ':') || !take_number(&p, 16, &rec->rxq) ||
        !take_number(&p, 16, &timer_run) || !take_char(&p, ':') || !take_number(&p, 16, &time_len))
        return false;
    rec->slot = (int)slot;
    rec->state = (unsigned)state;
    set_endpoint(local_hex, local_port, &rec->local, &rec->ipv6);
    set_endpoint(remote_hex, remote_port, &rec->remote, &rec->ipv6);
    return true;
}

bool parse_netstat_unix_line(const char *line, netstat_unix_line *rec)
{
    void *address;
    // Stays -1 if sscanf does not get as far as %n. That conversion is not counted in the result,
    // so a complete line yields 7, not 8.
    int path_offset = -1;
    memset(rec, 0, sizeof(*rec));
    int n = sscanf(line, "%p: %lX %lX %lX %X %X %lu %n", &address, &rec->refcnt, &rec->proto, &rec->flags,
                   &rec->type, &rec->state, &rec->inode, &path_offset);
    if (n < 7)
        return false;
    // An unnamed socket gets an empty string at the end of the line instead of a null pointer, so
    // the path can be printed directly.
    rec->path = path_offset >= 0 ? line + path_offset : line + strlen(line);
    return true;
}

void print_netstat_unix_line(FILE *out, const netstat_unix_line *rec)
{
    const char *type;
    switch (rec->type) {
    case SOCK_DGRAM:
        type = "DGRAM";
        break;
    case SOCK_STREAM:
        type = "STREAM";
        break;
    case SOCK_RAW:
        type = "RAW";
        break;
    case SOCK_RDM:
        type = "RDM";
        break;
    case SOCK_SEQPACKET:
        type = "SEQPACKET";
        break;
    default:
        type = "UNKNOWN";
        break;
    }
    static const char *const states[] = {"FREE", "LISTENING", "CONNECTING", "CONNECTED", "DISCONNECTING"};
    const char *state = rec->state < 5 ? states[rec->state] : "UNKNOWN";
    // State 1 without the accept flag means unconnected, and printing LISTENING for it would be
    // wrong. unix_line makes the same distinction when it selects lines.
    if (rec->state == 1 && !(rec->flags & SO_ACCEPTCON))
        state = "";
    // With all three flags the text is "[ ACC W N ]", 11 characters, which fits the buffer and
    // exactly fills its column.
    char flag_text[16] = "[ ";
    if (rec->flags & SO_ACCEPTCON)
        strcat(flag_text, "ACC ");
    if (rec->flags & SO_WAITDATA)
        strcat(flag_text, "W ");
    if (rec->flags & SO_NOSPACE)
        strcat(flag_text, "N ");
    strcat(flag_text, "]");
    fprintf(out, "%-5s %-6ld %-11s %-10s %-13s %6lu %s\n", rec->proto == 0 ? "unix" : "??",
            (long)rec->refcnt, flag_text, type, state, rec->inode, rec->path);
}

int netstat_main(int, char **argv)
{
    unsigned opt = getopt32(argv, "laentuwxrW");
    // -l replaces the connected sockets by the listening ones. -a is handled after it and sets
    // both bits, so -la shows everything.
    if (opt & OPT_l) {
        selection &= ~NETSTAT_CONNECTED;
        selection |= NETSTAT_LISTENING;
    }
    if (opt & OPT_a)
        selection |= NETSTAT_LISTENING | NETSTAT_CONNECTED;
    if (opt & OPT_n)
        selection |= NETSTAT_NUMERIC;
    unsigned kinds = opt & (OPT_t | OPT_u | OPT_w | OPT_x); // the option bits equal the kind bits
    // Naming a kind replaces the default of all four: -tu gives 0x30 in place of 0xf0. Without
    // such an option the default stays.
    if (kinds)
        selection = (selection & ~NETSTAT_ALLPROTO) | kinds;
    if (opt & OPT_r) {
        // The extended argument is the reverse of -e: plain -r asks for the MSS, Window and irtt
        // columns, and -re for Metric, Ref and Use.
        zv_displayroutes(selection & NETSTAT_NUMERIC, !(opt & OPT_e));
        fflush_stdout_and_exit(0);
    }
    // Starts with a newline because it ends the title line, which selection_text leaves open.
    const char *column_format = "\nProto Recv-Q Send-Q %-23s %-23s State\n";
    if (opt & OPT_W) {
        net_conn_line = "%s   %6ld %6ld %-51s %-51s %-12s\n";
        column_format = "\nProto Recv-Q Send-Q %-51s %-51s State\n";
    }
    if (selection & (NETSTAT_TCP | NETSTAT_UDP | NETSTAT_RAW)) {
        printf("Active Internet connections %s", selection_text());
        printf(column_format, "Local Address", "Foreign Address");
    }
    // The order here is the order of the output. The IPv4 and IPv6 tables of a protocol share a
    // handler and follow one another under the common heading.
    static const struct {
        uint8_t kind;
        const char *path;
        const char *label;
        void (*handler)(char *);
    } tables[] = {
        {NETSTAT_TCP, "/proc/net/tcp", "AF INET (tcp)", tcp_line},
        {NETSTAT_TCP, "/proc/net/tcp6", "AF INET6 (tcp)", tcp_line},
        {NETSTAT_UDP, "/proc/net/udp", "AF INET (udp)", udp_line},
        {NETSTAT_UDP, "/proc/net/udp6", "AF INET6 (udp)", udp_line},
        {NETSTAT_RAW, "/proc/net/raw", "AF INET (raw)", raw_line},
        {NETSTAT_RAW, "/proc/net/raw6", "AF INET6 (raw)", raw_line},
    };
    for (const auto &t : tables)
        if (selection & t.kind)
            do_info(t.path, t.label, t.handler);
    if (selection & NETSTAT_UNIX) {
        printf("Active UNIX domain sockets %s", selection_text());
        printf("\nProto RefCnt Flags       Type       State         I-Node Path\n");
        do_info("/proc/net/unix", "AF UNIX", unix_line);
    }
    fflush_stdout_and_exit(0);
}
