// The interface model: address-family and hardware-type tables with their text
// conversions, the sorted interface list filled from /proc/net/dev and the
// kernel's interface ioctls, and the per-interface report of ifconfig.
#include "netconfig.h"

#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <net/if_arp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Keeps one sorted list of interfaces for the whole process and prints reports from it. Names and
// counters come from /proc/net/dev, further names from the kernel's address list, and the settings
// are fetched by ioctl just before an interface is printed. The printing functions turn the stored
// record into text through the address-family and hardware-type tables. Several conversions return
// static or kept buffers, so their text has to be used before the next conversion.
bool interface_opt_a;

namespace {

const char none_set[] = "[NONE SET]";
const char path_procnet_dev[] = "/proc/net/dev";
const char path_procnet_if6[] = "/proc/net/if_inet6";

// if_fetch zeroes an address the kernel refuses to give, so its family is 0 and the report shows
// the "[NONE SET]" text.
bool address_unset(const struct sockaddr *sap)
{
    return sap->sa_family == 0 || sap->sa_family == 0xFFFF;
}

// Keeps the text of the latest conversion, as the table functions promise.
const char *keep_text(char *text)
{
    // Takes ownership of text and frees the previous one. A returned pointer therefore dies at the
    // next call, and two of these conversions must not be arguments of the same fprintf.
    static char *kept;
    free(kept);
    kept = text;
    return text ? text : "";
}

// The addresses come in records of the kernel's (struct sockaddr, 2-byte
// aligned): copied before their 32-bit fields are read.
const char *inet_sprint(const struct sockaddr *sap, int numeric)
{
    if (address_unset(sap))
        return none_set;
    struct sockaddr_in sin;
    memcpy(&sin, sap, sizeof(sin));
    return keep_text(INET_rresolve(&sin, numeric, 0xffffff00));
}

// Copies a full sockaddr_in6, which is larger than a plain sockaddr, so the caller must really
// pass an IPv6 address structure.
const char *inet6_sprint(const struct sockaddr *sap, int numeric)
{
    if (address_unset(sap))
        return none_set;
    struct sockaddr_in6 sin6;
    memcpy(&sin6, sap, sizeof(sin6));
    return keep_text(INET6_rresolve(&sin6, numeric));
}

int inet_input(const char *text, struct sockaddr_storage *sap)
{
    return INET_resolve(text, (struct sockaddr_in *)sap, 0);
}

int inet6_input(const char *text, struct sockaddr_storage *sap)
{
    return INET6_resolve(text, (struct sockaddr_in6 *)sap);
}

// 16 bytes as "%02X-", the last '-' dropped.
const char *unspec_print(const unsigned char *addr)
{
    // Sixteen groups of three characters plus the terminator. The last '-' is overwritten by a
    // second terminator.
    static char text[16 * 3 + 1];
    char *p = text;
    for (int i = 0; i < 16; i++)
        p += sprintf(p, "%02X-", addr[i]);
    p[-1] = '\0';
    return text;
}

const char *unspec_sprint(const struct sockaddr *sap, int)
{
    if (address_unset(sap))
        return none_set;
    // sa_data is shorter than the 16 bytes that unspec_print reads, so the rest of the array is
    // left at zero.
    unsigned char data[16] = {};
    memcpy(data, sap->sa_data, sizeof(sap->sa_data));
    return unspec_print(data);
}

const char *ether_print(const unsigned char *a)
{
    // Twelve digits, five colons and the terminator take 18 bytes.
    static char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Up to six bytes of one or two hexadecimal digits, each optionally followed
// by ':'; anything after the sixth byte is not looked at.
int ether_input(const char *text, struct sockaddr *sap)
{
    sap->sa_family = ARPHRD_ETHER;
    unsigned char *out = (unsigned char *)sap->sa_data;
    for (int i = 0; i < 6 && *text; i++) {
        int value = 0;
        // A group ends after two digits or at a colon, so "2:0:5e" and "02005e" give the same
        // three bytes. For "5e" the value goes from 5 to 5 * 16 + 14 = 94, which is 0x5e.
        for (int digits = 0; digits < 2 && *text && *text != ':'; digits++, text++) {
            int v = hex_value((unsigned char)*text);
            if (v < 0) {
                errno = EINVAL;
                return -1;
            }
            value = value * 16 + v;
        }
        out[i] = (unsigned char)value;
        if (*text == ':')
            text++;
    }
    return 0;
}

}  // namespace

// The entry with a null name ends the table, and get_aftype depends on it. The "unspec" family has
// no input function, so input must be tested before it is called.
const aftype aftype_list[] = {
    {"inet", "DARPA Internet", AF_INET, 4, inet_sprint, inet_input},
    {"inet6", "IPv6", AF_INET6, 16, inet6_sprint, inet6_input},
    {"unspec", "UNSPEC", AF_UNSPEC, 0, unspec_sprint, nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr},
};

// The type -1 of "unspec" serves as a key for the fallback that print_link_line looks up when the
// kernel's type is not listed. A null print function means that no hardware address is shown.
const hwtype hwtype_list[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, nullptr, false},
    {"ether", "Ethernet", ARPHRD_ETHER, 6, ether_print, ether_input, false},
    {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, nullptr, nullptr, false},
    {"unspec", "UNSPEC", -1, 0, unspec_print, nullptr, false},
    {"sit", "IPv6-in-IPv4", ARPHRD_SIT, 0, unspec_print, nullptr, true},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, false},
};

const aftype *get_aftype(const char *name)
{
    for (const aftype *af = aftype_list; af->name; af++)
        if (strcmp(af->name, name) == 0)
            return af;
    return nullptr;
}

const hwtype *get_hwtype(const char *name)
{
    for (const hwtype *hw = hwtype_list; hw->name; hw++)
        if (strcmp(hw->name, name) == 0)
            return hw;
    return nullptr;
}

// Returns null for a type that is not in the table. The closing entry has type 0 but is not
// matched, because the loop stops at its null name.
const hwtype *get_hwntype(int type)
{
    for (const hwtype *hw = hwtype_list; hw->name; hw++)
        if (hw->type == type)
            return hw;
    return nullptr;
}

// ---- the interface list -----------------------------------------------------------

namespace {
// Both ends of a doubly linked list, both null while it is empty. Entries are not freed, so
// pointers to them stay good for the life of the process.
interface_info *int_list, *int_last;
}

interface_info *interface_list_head()
{
    return int_list;
}

// Returns the existing entry for a known name, so the same interface may be reported by several
// sources. The order is that of strcmp, which puts "eth10" before "eth2".
interface_info *add_interface(const char *name)
{
    interface_info *after = nullptr;
    // The search runs backwards from the tail, so names arriving in sorted order are placed at
    // once. With eth0, lo and wlan0 in the list, ppp0 passes wlan0 and stops at lo.
    for (interface_info *ife = int_last; ife; ife = ife->prev) {
        int n = strcmp(ife->name, name);
        if (n == 0)
            return ife;
        if (n < 0) {
            after = ife;
            break;
        }
    }
    interface_info *ife = (interface_info *)xzalloc(sizeof(*ife));
    safe_strncpy(ife->name, name, IFNAMSIZ);
    ife->prev = after;
    // Without a smaller name the entry becomes the new head. The links of both neighbours, or the
    // list ends in their place, have to be updated together.
    ife->next = after ? after->next : int_list;
    if (ife->next)
        ife->next->prev = ife;
    else
        int_last = ife;
    if (after)
        after->next = ife;
    else
        int_list = ife;
    return ife;
}

int procnetdev_layout(const char *header_line)
{
    // "compressed" is tested first because a title line with that column also has "bytes" columns.
    // The results 2, 1 and 0 select 16, 13 and 11 counters in procnetdev_stats.
    if (strstr(header_line, "compressed"))
        return 2;
    if (strstr(header_line, "bytes"))
        return 1;
    return 0;
}

// Returns the text after the colon, where the counters start even if no space follows: "
// eth0:1500 3" gives "eth0" and "1500 3". Without a colon, or with a name too long for the buffer,
// the name is empty and the line itself is returned.
const char *procnetdev_name(char name[IFNAMSIZ], const char *line)
{
    line = skip_whitespace(line);
    const char *p = line;
    while (*p && *p != ':' && !isspace((unsigned char)*p))
        p++;
    if (*p != ':' || p - line > IFNAMSIZ - 1) {
        name[0] = '\0';
        return line;
    }
    memcpy(name, line, p - line);
    name[p - line] = '\0';
    return p + 1;
}

void procnetdev_stats(interface_stats *s, const char *text, int layout)
{
    // Counters that the layout lacks, or that the scan does not reach, stay zero.
    memset(s, 0, sizeof(*s));
    // The %llu conversions need unsigned long long, which may be a different type from the 64-bit
    // fields, hence the detour through locals.
    unsigned long long rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
    switch (layout) {
    case 2:
        sscanf(text, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &rx_bytes, &rx_packets, &s->rx_errors,
               &s->rx_dropped, &s->rx_fifo_errors, &s->rx_frame_errors, &s->rx_compressed,
               &s->rx_multicast, &tx_bytes, &tx_packets, &s->tx_errors, &s->tx_dropped,
               &s->tx_fifo_errors, &s->collisions, &s->tx_carrier_errors, &s->tx_compressed);
        break;
    case 1:
        sscanf(text, "%llu%llu%u%u%u%u%llu%llu%u%u%u%u%u", &rx_bytes, &rx_packets, &s->rx_errors,
               &s->rx_dropped, &s->rx_fifo_errors, &s->rx_frame_errors, &tx_bytes, &tx_packets,
               &s->tx_errors, &s->tx_dropped, &s->tx_fifo_errors, &s->collisions,
               &s->tx_carrier_errors);
        break;
    default:
        sscanf(text, "%llu%u%u%u%u%llu%u%u%u%u%u", &rx_packets, &s->rx_errors, &s->rx_dropped,
               &s->rx_fifo_errors, &s->rx_frame_errors, &tx_packets, &s->tx_errors, &s->tx_dropped,
               &s->tx_fifo_errors, &s->collisions, &s->tx_carrier_errors);
        break;
    }
    s->rx_bytes = rx_bytes;
    s->rx_packets = rx_packets;
    s->tx_bytes = tx_bytes;
    s->tx_packets = tx_packets;
}

namespace {

int inet_socket()
{
    // Opened on first use and kept open for the later requests of the process.
    static int fd = -1;
    if (fd < 0)
        fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    return fd;
}

// The kernel's list of interfaces with an IPv4 address (aliases included).
int if_readconf()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        zv_perror_msg("error: no inet socket available");
        return -1;
    }
    struct ifconf ifc;
    ifc.ifc_buf = nullptr;
    int entries = 30;
    int result = 0;
    // The kernel does not say that the list was cut short, so a completely filled buffer is taken
    // as possibly incomplete. With exactly 30 entries the first pass fills the buffer, and a
    // second pass with room for 40 ends the loop.
    for (;;) {
        // The request overwrites ifc_len with the length used, so it has to be set again on each
        // pass.
        ifc.ifc_len = entries * sizeof(struct ifreq);
        ifc.ifc_buf = (char *)xrealloc(ifc.ifc_buf, ifc.ifc_len);
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            zv_perror_msg("SIOCGIFCONF");
            result = -1;
            break;
        }
        if (ifc.ifc_len < entries * (int)sizeof(struct ifreq))
            break;
        entries += 10;
    }
    if (result == 0) {
        struct ifreq *ifr = ifc.ifc_req;
        for (int n = 0; n < ifc.ifc_len / (int)sizeof(struct ifreq); n++, ifr++) {
            char name[IFNAMSIZ];
            safe_strncpy(name, ifr->ifr_name, sizeof(name));
            add_interface(name);
        }
    }
    free(ifc.ifc_buf);
    close(fd);
    return result;
}

// Reads /proc/net/dev into the list (up to the line of target when given):
// 1. Without the file, the kernel's interface list: 0, or -1 on failure.
int if_readlist_proc(const char *target)
{
    FILE *fh = fopen(path_procnet_dev, "r");
    if (!fh) {
        zv_perror_msg("warning: cannot open %s, limiting output", path_procnet_dev);
        return if_readconf();
    }
    char *line = nullptr;
    size_t size = 0;
    int layout = 0;
    // Two title lines come first, and the second one names the columns.
    if (getline(&line, &size, fh) >= 0 && getline(&line, &size, fh) >= 0)
        layout = procnetdev_layout(line);
    while (getline(&line, &size, fh) >= 0) {
        char name[IFNAMSIZ];
        const char *text = procnetdev_name(name, line);
        interface_info *ife = add_interface(name);
        procnetdev_stats(&ife->stats, text, layout);
        // Tells print_interface that counters exist; entries known only from the kernel's list do
        // not get this mark here.
        ife->statistics_valid = true;
        // Names found before the target are added to the list too. A target that is missing from
        // the file is no error here: the result is still 1.
        if (target && strcmp(target, name) == 0)
            break;
    }
    free(line);
    fclose(fh);
    return 1;
}

// The whole list: /proc/net/dev and the aliases that only the kernel's list has.
int if_readlist()
{
    int r = if_readlist_proc(nullptr);
    // Aliases are absent from /proc/net/dev, so the second source is read as well. Its result
    // replaces the 1, which leaves 0 or -1.
    if (r == 1)
        r = if_readconf();
    return r;
}

void copy_name(struct ifreq *ifr, const char *name)
{
    // The members of a request share storage, so a reply overwrites what was there. Starting again
    // from zero keeps one answer out of the next question.
    memset(ifr, 0, sizeof(*ifr));
    safe_strncpy(ifr->ifr_name, name, IFNAMSIZ);
}

// Flags, hardware address, metric, MTU, device map, queue length and IPv4
// addresses of an interface; -1 (after the message) when it cannot be read.
int if_fetch(interface_info *ife)
{
    int fd = inet_socket();
    struct ifreq ifr;
    copy_name(&ifr, ife->name);
    // The flags request doubles as the test that the interface exists. The later requests may fail
    // one by one and then leave a default value.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        zv_error_msg("%s: error fetching interface information: %s", ife->name,
                     errno == ENODEV ? "Device not found" : strerror(errno));
        return -1;
    }
    // ifr_flags is a signed short; the cast keeps a set top bit from spreading into higher bits.
    ife->flags = (uint16_t)ifr.ifr_flags;

    copy_name(&ifr, ife->name);
    // Cleared beforehand, so a refused request leaves type 0, which is not in the table and is
    // printed as "UNSPEC".
    memset(ife->hwaddr, 0, sizeof(ife->hwaddr));
    ife->type = 0;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) >= 0) {
        memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, sizeof(ife->hwaddr));
        ife->type = ifr.ifr_hwaddr.sa_family;
    }

    copy_name(&ifr, ife->name);
    ife->metric = ioctl(fd, SIOCGIFMETRIC, &ifr) < 0 ? 0 : ifr.ifr_metric;
    copy_name(&ifr, ife->name);
    ife->mtu = ioctl(fd, SIOCGIFMTU, &ifr) < 0 ? 0 : ifr.ifr_mtu;
    copy_name(&ifr, ife->name);
    if (ioctl(fd, SIOCGIFMAP, &ifr) < 0)
        memset(&ife->map, 0, sizeof(ife->map));
    else
        ife->map = ifr.ifr_map;
    copy_name(&ifr, ife->name);
    // The value -1 stands for an unknown length and makes print_statistics leave the item out,
    // whereas a real 0 is printed.
    ife->tx_queue_len = ioctl(fd, SIOCGIFTXQLEN, &ifr) < 0 ? -1 : ifr.ifr_qlen;

    copy_name(&ifr, ife->name);
    ifr.ifr_addr.sa_family = AF_INET;
    // The other three addresses are requested only when this one exists, and print_interface skips
    // the IPv4 line when has_ip is false.
    ife->has_ip = ioctl(fd, SIOCGIFADDR, &ifr) == 0;
    if (ife->has_ip) {
        ife->addr = ifr.ifr_addr;
        struct {
            unsigned long request;
            struct sockaddr *dest;
        } const more[] = {
            {SIOCGIFDSTADDR, &ife->dstaddr},
            {SIOCGIFBRDADDR, &ife->broadaddr},
            {SIOCGIFNETMASK, &ife->netmask},
        };
        for (const auto &m : more) {
            copy_name(&ifr, ife->name);
            if (ioctl(fd, m.request, &ifr) < 0)
                memset(m.dest, 0, sizeof(*m.dest));
            else
                *m.dest = ifr.ifr_addr; // every address member shares this place
        }
    }
    return 0;
}

}  // namespace

bool parse_if_inet6_line(const char *line, inet6_entry *e)
{
    char group[8][5];
    unsigned index, plen, scope, flags;
    char device[21];
    // The address is 32 digits without colons, so it is cut into eight groups of four. The numbers
    // are hexadecimal: a prefix length of "40" means 64. The widths leave room for the terminator
    // in group and device.
    if (sscanf(line, "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s", group[0], group[1], group[2],
               group[3], group[4], group[5], group[6], group[7], &index, &plen, &scope, &flags,
               device) != 13)
        return false;
    char text[40];
    snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s:%s:%s", group[0], group[1], group[2], group[3],
             group[4], group[5], group[6], group[7]);
    // The remaining fields are filled in after this check, so a rejected line does not change
    // them.
    if (inet_pton(AF_INET6, text, &e->addr) != 1)
        return false;
    e->prefix_len = (int)plen;
    e->scope = (int)scope;
    safe_strncpy(e->device, device, sizeof(e->device));
    return true;
}

void print_bytes_scaled(FILE *out, uint64_t count, const char *trailer)
{
    static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
    uint64_t value = count;
    unsigned remainder = 0;
    int unit = 0;
    // Divides until the value is below 1024 or the unit is Ti, keeping the last remainder for one
    // decimal. For 1536 the value is 1 and the remainder 512, and 512 * 10 / 1024 = 5 gives "1.5
    // KiB". The decimal is cut off, not rounded.
    while (value >= 1024 && unit < 4) {
        remainder = (unsigned)(value % 1024);
        value /= 1024;
        unit++;
    }
    fprintf(out, "X bytes:%llu (%llu.%u %sB)%s", (unsigned long long)count,
            (unsigned long long)value, remainder * 10 / 1024, units[unit], trailer);
}

namespace {

const char *scope_name(int scope)
{
    // Just the upper four bits of the low byte choose the name, so lower bits do not disturb the
    // match.
    switch (scope & 0xf0) {
    case 0x00:
        return "Global";
    case 0x10:
        return "Host";
    case 0x20:
        return "Link";
    case 0x40:
        return "Site";
    case 0x80:
        return "Compat";
    }
    return "Unknown";
}

const char *media_name(unsigned port)
{
    static const char names[][10] = {"unknown", "10base2", "10baseT", "AUI",
                                     "100baseT", "100baseTX", "100baseFX"};
    // The port number comes from the driver, so one beyond the table falls back to "unknown".
    return port < sizeof(names) / sizeof(names[0]) ? names[port] : names[0];
}

struct flag_name {
    uint16_t bit;
    char name[12];
};
// The names are printed in table order, not in order of bit value.
const flag_name flag_names[] = {
    {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_NOTRAILERS, "NOTRAILERS"},
    {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},         {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"}, {IFF_SLAVE, "SLAVE"},       {IFF_MASTER, "MASTER"},
    {IFF_MULTICAST, "MULTICAST"},
};

bool compressing_type(int type)
{
    return type == ARPHRD_CSLIP || type == ARPHRD_CSLIP6;
}

void print_link_line(FILE *out, const interface_info *ife)
{
    const hwtype *hw = get_hwntype(ife->type);
    // The entry with type -1 exists in the table, so hw is not null after this.
    if (!hw)
        hw = get_hwntype(-1);
    fprintf(out, "%-9.16s Link encap:%s  ", ife->name, hw->title);
    // unspec_print reads 16 bytes, more than an Ethernet address has, so the copy is padded with
    // zeros.
    unsigned char addr[16] = {};
    memcpy(addr, ife->hwaddr, sizeof(ife->hwaddr));
    // An address length of 0 leaves this true, so "sit", which has that length and suppresses null
    // addresses, prints no hardware address.
    bool all_zero = true;
    for (int i = 0; i < hw->alen; i++)
        if (addr[i])
            all_zero = false;
    if (hw->print && !(hw->suppress_null_addr && all_zero))
        fprintf(out, "HWaddr %s  ", hw->print(addr));
    if (ife->flags & IFF_PORTSEL) {
        fprintf(out, "Media:%s", media_name(ife->map.port));
        if (ife->flags & IFF_AUTOMEDIA)
            fputs("(auto)", out);
    }
    fputc('\n', out);
}

void print_ipv4_line(FILE *out, const interface_info *ife)
{
    // Each conversion below gets its own fprintf, because inet_sprint returns text that the next
    // call frees.
    const aftype *inet = get_aftype("inet");
    fprintf(out, "          %s addr:%s ", inet->name, inet->sprint(&ife->addr, 1));
    if (ife->flags & IFF_POINTOPOINT)
        fprintf(out, " P-t-P:%s ", inet->sprint(&ife->dstaddr, 1));
    if (ife->flags & IFF_BROADCAST)
        fprintf(out, " Bcast:%s ", inet->sprint(&ife->broadaddr, 1));
    fprintf(out, " Mask:%s\n", inet->sprint(&ife->netmask, 1));
}

void print_ipv6_lines(FILE *out, const interface_info *ife, const inet6_entry *v6, size_t count)
{
    const aftype *inet6 = get_aftype("inet6");
    for (size_t i = 0; i < count; i++) {
        // The table holds the addresses of all interfaces, so those of other devices are passed
        // over.
        if (strcmp(v6[i].device, ife->name) != 0)
            continue;
        struct sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = v6[i].addr;
        fprintf(out, "          inet6 addr: %s/%d", inet6->sprint((struct sockaddr *)&sin6, 1),
                v6[i].prefix_len);
        fprintf(out, " Scope:%s\n", scope_name(v6[i].scope));
    }
}

void print_flags_line(FILE *out, const interface_info *ife)
{
    fputs("          ", out);
    if (!ife->flags)
        fputs("[NO FLAGS] ", out);
    for (const flag_name &f : flag_names)
        if (ife->flags & f.bit)
            fprintf(out, "%s ", f.name);
    // A metric of 0, also stored when the request fails, is shown as 1.
    fprintf(out, " MTU:%d  Metric:%d\n", ife->mtu, ife->metric ? ife->metric : 1);
}

void print_statistics(FILE *out, const interface_info *ife)
{
    const interface_stats *s = &ife->stats;
    fprintf(out, "          RX packets:%llu errors:%u dropped:%u overruns:%u frame:%u\n",
            (unsigned long long)s->rx_packets, s->rx_errors, s->rx_dropped, s->rx_fifo_errors,
            s->rx_frame_errors);
    if (compressing_type(ife->type))
        fprintf(out, "             compressed:%u\n", s->rx_compressed);
    fprintf(out, "          TX packets:%llu errors:%u dropped:%u overruns:%u carrier:%u\n",
            (unsigned long long)s->tx_packets, s->tx_errors, s->tx_dropped, s->tx_fifo_errors,
            s->tx_carrier_errors);
    fprintf(out, "          collisions:%u ", s->collisions);
    if (compressing_type(ife->type))
        fprintf(out, "compressed:%u ", s->tx_compressed);
    if (ife->tx_queue_len != -1)
        fprintf(out, "txqueuelen:%d ", ife->tx_queue_len);
    // The leading letters are printed separately: "R" here and "T" in the trailer of the first
    // call join the "X bytes:" that print_bytes_scaled writes, giving "RX bytes:" and "TX bytes:".
    fputs("\n          R", out);
    print_bytes_scaled(out, s->rx_bytes, "  T");
    print_bytes_scaled(out, s->tx_bytes, "\n");
}

void print_map_line(FILE *out, const interface_info *ife)
{
    const struct ifmap *m = &ife->map;
    // Without any device resource the whole line is left out, including its indent and newline.
    if (!m->irq && !m->mem_start && !m->base_addr && !m->dma)
        return;
    fputs("          ", out);
    if (m->irq)
        fprintf(out, "Interrupt:%d ", m->irq);
    if (m->base_addr >= 0x100)
        fprintf(out, "Base address:0x%lx ", (unsigned long)m->base_addr);
    if (m->mem_start)
        fprintf(out, "Memory:%lx-%lx ", m->mem_start, m->mem_end);
    if (m->dma)
        fprintf(out, "DMA chan:%x ", m->dma);
    fputc('\n', out);
}

}  // namespace

// Writes the parts in a fixed order and ends with an empty line that separates interfaces. The
// record must have been filled by if_fetch beforehand, since nothing is requested here.
void print_interface(FILE *out, const interface_info *ife, const inet6_entry *inet6, size_t inet6_count)
{
    print_link_line(out, ife);
    if (ife->has_ip)
        print_ipv4_line(out, ife);
    print_ipv6_lines(out, ife, inet6, inet6_count);
    print_flags_line(out, ife);
    if (ife->statistics_valid)
        print_statistics(out, ife);
    print_map_line(out, ife);
    fputc('\n', out);
}

namespace {

// Every address of /proc/net/if_inet6, read once per process.
struct inet6_table {
    inet6_entry *entries;
    size_t count;
};

const inet6_table &load_inet6_table()
{
    static inet6_table table;
    static bool loaded;
    if (loaded)
        return table;
    // Set before the file is opened, so a system without the file gets an empty table and no
    // second attempt.
    loaded = true;
    FILE *fh = fopen(path_procnet_if6, "r");
    if (!fh)
        return table;
    size_t room = 0;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, fh) >= 0) {
        // Room is made before parsing because the line is parsed straight into the next free slot.
        // The room goes 16, 32, 64, and a line that does not parse leaves the count alone, so its
        // slot is used again.
        if (table.count == room) {
            room = room ? room * 2 : 16;
            table.entries = (inet6_entry *)xrealloc(table.entries, room * sizeof(inet6_entry));
        }
        if (parse_if_inet6_line(line, &table.entries[table.count]))
            table.count++;
    }
    free(line);
    fclose(fh);
    return table;
}

void print_fetched(interface_info *ife)
{
    const inet6_table &v6 = load_inet6_table();
    print_interface(stdout, ife, v6.entries, v6.count);
}

}  // namespace

// The result is an exit status: 0 after a full report, 1 after a failure.
int display_interfaces(const char *name)
{
    if (name) {
        // Added by hand first, so that a name missing from /proc/net/dev, such as an alias, still
        // has a record to fetch into.
        interface_info *ife = add_interface(name);
        if (if_readlist_proc(name) < 0 || if_fetch(ife) < 0)
            return 1;
        // An interface asked for by name is printed even when it is down.
        print_fetched(ife);
        return 0;
    }
    // An already filled list is used as it stands and not read again.
    if (!int_list && if_readlist() < 0)
        return 1;
    for (interface_info *ife = int_list; ife; ife = ife->next) {
        // The first interface that cannot be read ends the report, though those before it have
        // been printed.
        if (if_fetch(ife) < 0)
            return 1;
        if ((ife->flags & IFF_UP) || interface_opt_a)
            print_fetched(ife);
    }
    return 0;
}
