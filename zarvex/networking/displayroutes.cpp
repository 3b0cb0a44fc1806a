// The kernel routing tables as text: IPv4 (shared by route and netstat -r)
// and IPv6 (route -A inet6).
#include "netconfig.h"

#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/route.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Reads a proc table line by line, skips routes that are not up, and prints the rest in fixed
// columns. The IPv4 path cuts a line into eleven text fields and converts them to numbers, while
// the IPv6 path scans a line with one format. Both build their flag column through
// append_flag_letters and end the program on a line that does not parse. The printing functions
// take open streams, and the two display functions supply the proc file and stdout.
const char path_route[] = "/proc/net/route";
const char path_route6[] = "/proc/net/ipv6_route";

// Table order is also print order, since the letters are appended in the order in which the
// entries stand.
struct flag_letter {
    unsigned bit;
    char letter;
};

void die_malformed_table()
{
    errno = 0; // a line that does not parse has no system error to show
    zv_simple_perror_msg_and_die("fscanf");
}

void append_flag_letters(char *buf, unsigned flags, const flag_letter *letters, size_t count)
{
    // Appending starts at the existing terminator, so buf must already hold a string and have room
    // for one more character per table entry.
    size_t n = strlen(buf);
    for (size_t i = 0; i < count; i++)
        if (flags & letters[i].bit)
            buf[n++] = letters[i].letter;
    buf[n] = '\0';
}

// Blank lines carry nothing; any other line must parse.
bool blank(const char *line)
{
    return *skip_whitespace(line) == '\0';
}

}  // namespace

void ipv4_route_flags_text(char *buf, unsigned flags)
{
    // At most five letters follow the first character, so a caller's buffer needs seven bytes.
    // Flags with RTF_UP and RTF_GATEWAY set give "UG".
    static const flag_letter letters[] = {
        {RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'}, {RTF_REINSTATE, 'R'}, {RTF_DYNAMIC, 'D'}, {RTF_MODIFIED, 'M'},
    };
    strcpy(buf, (flags & RTF_REJECT) ? "!" : "U");
    append_flag_letters(buf, flags, letters, sizeof(letters) / sizeof(letters[0]));
}

namespace {

// Splits line at white space into at most max fields; returns how many.
int split_fields(char *line, char **fields, int max)
{
    int n = 0;
    char *save;
    // strtok_r treats a run of separators as one, so no field is empty. Text after the last wanted
    // field is ignored, and the pointers point into line, which is modified.
    for (char *f = strtok_r(line, " \t\n", &save); f && n < max; f = strtok_r(nullptr, " \t\n", &save))
        fields[n++] = f;
    return n;
}

// A whole field as a number of the base; false when it is not one.
bool number_field(const char *text, int base, unsigned long *value)
{
    char *end;
    // strtol and strtoul report overflow through errno and leave it alone on success, so it has to
    // be cleared first.
    errno = 0;
    *value = base == 10 ? (unsigned long)strtol(text, &end, 10) : strtoul(text, &end, base);
    // Rejects text without digits, text with trailing characters such as "12x", and values out of
    // range.
    return end != text && !*end && !errno;
}

struct ipv4_route {
    const char *iface;
    unsigned long dest, gateway, flags, refcnt, use, metric, mask, mtu, window, irtt;
};

// The eleven fields of a /proc/net/route line.
bool parse_ipv4_route(char *line, ipv4_route *r)
{
    char *f[11];
    if (split_fields(line, f, 11) != 11)
        return false;
    // The name is not copied: it stays valid until the line buffer is read into again or freed.
    r->iface = f[0];
    // Addresses, flags and mask are hexadecimal in the table, the counters decimal. Reading "10"
    // with the wrong base would still succeed and give 16 in place of 10.
    struct {
        const char *text;
        int base;
        unsigned long *value;
    } const numbers[] = {
        {f[1], 16, &r->dest},  {f[2], 16, &r->gateway}, {f[3], 16, &r->flags}, {f[4], 10, &r->refcnt},
        {f[5], 10, &r->use},   {f[6], 10, &r->metric},  {f[7], 16, &r->mask},  {f[8], 10, &r->mtu},
        {f[9], 10, &r->window}, {f[10], 10, &r->irtt},
    };
    for (const auto &n : numbers)
        if (!number_field(n.text, n.base, n.value))
            return false;
    return true;
}

}  // namespace

void print_ipv4_routes(FILE *in, FILE *out, int noresolve, int extended)
{
    fprintf(out, "Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
            extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    char *line = nullptr;
    size_t size = 0;
    // The first line holds the column titles and is dropped; input without even that line is an
    // error.
    if (getline(&line, &size, in) < 0)
        die_malformed_table();
    while (getline(&line, &size, in) >= 0) {
        if (blank(line))
            continue;
        ipv4_route r;
        if (!parse_ipv4_route(line, &r))
            die_malformed_table();
        if (!(r.flags & RTF_UP))
            continue;

        char flag_text[16];
        ipv4_route_flags_text(flag_text, (unsigned)r.flags);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        // The kernel prints the network-order word as a plain number, so it is stored without byte
        // swapping. On a little-endian machine 000200C0 becomes the bytes C0 00 02 00, which is
        // 192.0.2.0.
        sin.sin_addr.s_addr = (in_addr_t)r.dest;
        char *dest_text = INET_rresolve(&sin, noresolve | INET_RR_DEFAULT, (uint32_t)r.mask);
        sin.sin_addr.s_addr = (in_addr_t)r.gateway;
        char *gw_text = INET_rresolve(&sin, noresolve | INET_RR_HOST, (uint32_t)r.mask);
        struct in_addr mask_addr;
        mask_addr.s_addr = (in_addr_t)r.mask;
        if (extended)
            fprintf(out, "%-15.15s %-15.15s %-16s%-6s%5d %-5d %6d %.63s\n", dest_text, gw_text,
                    inet_ntoa(mask_addr), flag_text, (int)r.mtu, (int)r.window, (int)r.irtt, r.iface);
        else
            fprintf(out, "%-15.15s %-15.15s %-16s%-6s%-6d %-2d %7d %.63s\n", dest_text, gw_text,
                    inet_ntoa(mask_addr), flag_text, (int)r.metric, (int)r.refcnt, (int)r.use, r.iface);
        free(dest_text);
        free(gw_text);
    }
    free(line);
}

void zv_displayroutes(int noresolve, int extended)
{
    FILE *fp = xfopen(path_route, "r");
    print_ipv4_routes(fp, stdout, noresolve, extended);
    fclose(fp);
}

namespace {

// 32 hexadecimal digits as an IPv6 socket address.
void hex_to_sin6(const char *hex, struct sockaddr_in6 *sin6)
{
    // The length check comes first because the loop below copies 32 characters whatever the string
    // holds.
    if (strlen(hex) != 32)
        die_malformed_table();
    // Eight groups of four digits, seven colons and the terminator fill exactly 40 bytes.
    char text[40];
    char *p = text;
    for (int i = 0; i < 8; i++) {
        memcpy(p, hex + 4 * i, 4);
        p += 4;
        *p++ = i < 7 ? ':' : '\0';
    }
    memset(sin6, 0, sizeof(*sin6));
    sin6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text, &sin6->sin6_addr) != 1)
        die_malformed_table();
}

}  // namespace

void print_ipv6_routes(FILE *in, FILE *out)
{
    static const flag_letter letters[] = {
        {RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'}, {RTF_DEFAULT, 'D'}, {RTF_ADDRCONF, 'A'}, {RTF_CACHE, 'C'},
    };
    fprintf(out, "Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n", "Destination",
            "Next Hop");
    char *line = nullptr;
    size_t size = 0;
    // This table has no title line, so the first line read is already a route and an empty file
    // prints just the headings.
    while (getline(&line, &size, in) >= 0) {
        char dest_hex[33], next_hex[33], iface[IFNAMSIZ];
        unsigned prefix_len, source_len, metric, refcnt, use, flags;
        // The kernel writes the reference count before the use count.
        int n = sscanf(line, "%32s%x%*s%x%32s%x%x%x%x%15s", dest_hex, &prefix_len, &source_len, next_hex,
                       &metric, &refcnt, &use, &flags, iface);
        // A blank line leaves the scanned variables unset, so it must be skipped before the count
        // is tested and the flags are read.
        if (blank(line))
            continue;
        // The source address is matched by %*s, which is not counted, so a full line gives nine
        // conversions.
        if (n != 9)
            die_malformed_table();
        if (!(flags & RTF_UP))
            continue;

        // "U", up to five letters and the terminator need seven of the eight bytes.
        char flag_text[8] = "U";
        append_flag_letters(flag_text, flags, letters, sizeof(letters) / sizeof(letters[0]));
        struct sockaddr_in6 dest, next_hop;
        hex_to_sin6(dest_hex, &dest);
        hex_to_sin6(next_hex, &next_hop);
        char *dest_text = INET6_rresolve(&dest, 1);
        char *next_text = INET6_rresolve(&next_hop, 1);
        char dest_column[64];
        // The prefix length was scanned as hexadecimal, so "40" in the table is shown as /64.
        snprintf(dest_column, sizeof(dest_column), "%s/%d", dest_text, prefix_len);
        fprintf(out, "%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", dest_column, next_text, flag_text,
                (int)metric, (int)refcnt, (int)use, iface);
        free(dest_text);
        free(next_text);
    }
    free(line);
}

void display_ipv6_routes()
{
    FILE *fp = xfopen(path_route6, "r");
    print_ipv6_routes(fp, stdout);
    fclose(fp);
}
