// ifconfig: the interface report, or the settings of one interface changed
// keyword by keyword through the kernel's interface ioctls. Every keyword is
// applied as it is met; the first refusal ends the program with its request
// name, so a partly applied command line never exits 0.
#include "netconfig.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <linux/if_slip.h>
#include <linux/ipv6.h>
#include <net/if_arp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// How a keyword form acts.
enum : uint8_t {
    FORM_NO,    // rejected: "bad: '%s'"
    FORM_ARG,   // request with an argument, then the flags (if any) are set
    FORM_SET,   // sets the flags
    FORM_CLEAR, // clears the flags
};

// What the argument is.
enum : uint8_t {
    ARG_NONE,
    ARG_NUMBER,
    ARG_ADDRESS,
    ARG_NETMASK,
    ARG_BROADCAST,  // an address or "+"
    ARG_HW,         // "ether" and a hardware address
    ARG_MEM_START,
    ARG_IO_ADDR,
    ARG_IRQ,
    ARG_OPTIONAL,   // an address that may be left out
    ARG_WORD,       // the keyword itself is the address
};

struct keyword {
    const char *name;
    uint8_t plain;
    uint8_t minus;
    uint8_t arg;
    uint16_t flags;
    unsigned request;
    const char *request_name; // printed after "SIOC"
};

const keyword keywords[] = {
    {"metric", FORM_ARG, FORM_NO, ARG_NUMBER, 0, SIOCSIFMETRIC, "SIFMETRIC"},
    {"mtu", FORM_ARG, FORM_NO, ARG_NUMBER, 0, SIOCSIFMTU, "SIFMTU"},
    {"txqueuelen", FORM_ARG, FORM_NO, ARG_NUMBER, 0, SIOCSIFTXQLEN, "SIFTXQLEN"},
    {"dstaddr", FORM_ARG, FORM_NO, ARG_ADDRESS, 0, SIOCSIFDSTADDR, "SIFDSTADDR"},
    {"netmask", FORM_ARG, FORM_NO, ARG_NETMASK, 0, SIOCSIFNETMASK, "SIFNETMASK"},
    {"broadcast", FORM_ARG, FORM_CLEAR, ARG_BROADCAST, IFF_BROADCAST, SIOCSIFBRDADDR, "SIFBRDADDR"},
    {"hw", FORM_ARG, FORM_NO, ARG_HW, 0, SIOCSIFHWADDR, "SIFHWADDR"},
    {"pointopoint", FORM_ARG, FORM_CLEAR, ARG_ADDRESS, IFF_POINTOPOINT, SIOCSIFDSTADDR, "SIFDSTADDR"},
    {"keepalive", FORM_ARG, FORM_NO, ARG_NUMBER, 0, SIOCSKEEPALIVE, "SKEEPALIVE"},
    {"outfill", FORM_ARG, FORM_NO, ARG_NUMBER, 0, SIOCSOUTFILL, "SOUTFILL"},
    {"mem_start", FORM_ARG, FORM_NO, ARG_MEM_START, 0, SIOCSIFMAP, "SIFMAP"},
    {"io_addr", FORM_ARG, FORM_NO, ARG_IO_ADDR, 0, SIOCSIFMAP, "SIFMAP"},
    {"irq", FORM_ARG, FORM_NO, ARG_IRQ, 0, SIOCSIFMAP, "SIFMAP"},
    {"add", FORM_ARG, FORM_NO, ARG_OPTIONAL, 0, SIOCSIFADDR, "SIFADDR"},
    {"del", FORM_ARG, FORM_NO, ARG_OPTIONAL, 0, SIOCDIFADDR, "DIFADDR"},
    {"arp", FORM_CLEAR, FORM_SET, ARG_NONE, IFF_NOARP, 0, nullptr},
    {"trailers", FORM_CLEAR, FORM_SET, ARG_NONE, IFF_NOTRAILERS, 0, nullptr},
    {"promisc", FORM_SET, FORM_CLEAR, ARG_NONE, IFF_PROMISC, 0, nullptr},
    {"multicast", FORM_SET, FORM_CLEAR, ARG_NONE, IFF_MULTICAST, 0, nullptr},
    {"allmulti", FORM_SET, FORM_CLEAR, ARG_NONE, IFF_ALLMULTI, 0, nullptr},
    {"dynamic", FORM_SET, FORM_CLEAR, ARG_NONE, IFF_DYNAMIC, 0, nullptr},
    {"up", FORM_SET, FORM_NO, ARG_NONE, IFF_UP | IFF_RUNNING, 0, nullptr},
    {"down", FORM_CLEAR, FORM_NO, ARG_NONE, IFF_UP, 0, nullptr},
    // Any other word: the interface address.
    {nullptr, FORM_ARG, FORM_NO, ARG_WORD, IFF_UP | IFF_RUNNING, SIOCSIFADDR, "SIFADDR"},
};

const keyword *find_keyword(const char *name)
{
    const keyword *k = keywords;
    while (k->name && strcmp(k->name, name) != 0)
        k++;
    return k;
}

struct config_run {
    int fd;
    char name[IFNAMSIZ];
    bool have_addr, have_mask;
    in_addr_t addr, mask; // remembered for "broadcast +"
};

void copy_name(struct ifreq *ifr, const config_run *run)
{
    memset(ifr, 0, sizeof(*ifr));
    memcpy(ifr->ifr_name, run->name, IFNAMSIZ);
}

void change_flags(const config_run *run, uint16_t set, uint16_t clear)
{
    struct ifreq ifr;
    copy_name(&ifr, run);
    zv_xioctl(run->fd, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS");
    ifr.ifr_flags = (short)(((uint16_t)ifr.ifr_flags | set) & ~clear);
    zv_xioctl(run->fd, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS");
}

void issue(int fd, const keyword *k, void *arg)
{
    if (ioctl(fd, k->request, arg) < 0)
        zv_perror_msg_and_die("SIOC%s", k->request_name);
}

// A whole number in C notation (decimal, 0x hexadecimal, 0 octal) that fits
// the field it is meant for.
unsigned long field_number(const char *text, unsigned long max)
{
    char *end;
    errno = 0;
    unsigned long value = isdigit((unsigned char)text[0]) ? strtoul(text, &end, 0) : 0;
    if (!isdigit((unsigned char)text[0]) || errno || *end)
        zv_error_msg_and_die("invalid number '%s'", text);
    if (value > max)
        zv_error_msg_and_die("number %s is not in 0..%lu range", text, max);
    return value;
}

// Exactly six bytes of one or two hexadecimal digits, optionally ':'-separated.
bool parse_strict_mac(const char *text, unsigned char mac[6])
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        if (i && *p == ':')
            p++;
        if (!isxdigit((unsigned char)p[0]))
            return false;
        int digits = isxdigit((unsigned char)p[1]) ? 2 : 1;
        char byte[3] = {p[0], digits == 2 ? p[1] : '\0', '\0'};
        mac[i] = (unsigned char)strtoul(byte, nullptr, 16);
        p += digits;
    }
    return *p == '\0';
}

void set_hw_address(const config_run *run, const keyword *k, char **argv)
{
    if (!argv[0] || strcmp(argv[0], "ether") != 0 || !argv[1])
        zv_show_usage();
    struct ifreq ifr;
    copy_name(&ifr, run);
    unsigned char mac[6];
    if (!parse_strict_mac(argv[1], mac))
        zv_error_msg_and_die("invalid hw-addr %s", argv[1]);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, sizeof(mac));
    issue(run->fd, k, &ifr);
}

void set_number(const config_run *run, const keyword *k, const char *text)
{
    struct ifreq ifr;
    copy_name(&ifr, run);
    if (k->request == SIOCSIFMAP) {
        zv_xioctl(run->fd, SIOCGIFMAP, &ifr, "SIOCGIFMAP");
        if (k->arg == ARG_MEM_START)
            ifr.ifr_map.mem_start = field_number(text, 0xFFFFFFFFUL);
        else if (k->arg == ARG_IO_ADDR)
            ifr.ifr_map.base_addr = (unsigned short)field_number(text, 0xFFFF);
        else
            ifr.ifr_map.irq = (unsigned char)field_number(text, 0xFF);
    } else if (k->request == SIOCSKEEPALIVE || k->request == SIOCSOUTFILL) {
        ifr.ifr_data = (char *)(uintptr_t)field_number(text, INT_MAX);
    } else {
        // metric, MTU and queue length share the same int of the request
        ifr.ifr_mtu = (int)field_number(text, INT_MAX);
    }
    issue(run->fd, k, &ifr);
}

// An IPv6 address goes to the kernel at once, on an IPv6 socket.
void apply_ipv6(const config_run *run, const keyword *k, const struct sockaddr_in6 *sin6,
                unsigned prefix_len)
{
    int fd6 = xsocket(AF_INET6, SOCK_DGRAM, 0);
    struct ifreq ifr;
    copy_name(&ifr, run);
    zv_xioctl(fd6, SIOCGIFINDEX, &ifr, "SIOGIFINDEX");
    struct in6_ifreq req;
    memset(&req, 0, sizeof(req));
    req.ifr6_addr = sin6->sin6_addr;
    req.ifr6_prefixlen = prefix_len;
    req.ifr6_ifindex = ifr.ifr_ifindex;
    issue(fd6, k, &req);
    close(fd6);
}

bool is_alias_without_up(const char *name)
{
    return strchr(name, ':') && name[strlen(name) - 1] == '-';
}

// An address argument: false when the word was "inet" (skipped) or the
// address was IPv6 (already applied); true when the request is to be made.
bool apply_address(config_run *run, const keyword *k, char *word)
{
    if (strcmp(word, "inet") == 0)
        return false;
    unsigned prefix_len = 0;
    char *slash = strchr(word, '/');
    if (slash) {
        prefix_len = xatoul_range(slash + 1, 0, 128);
        *slash = '\0';
    }

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    if (strcmp(word, zv_str_default) == 0) {
        sin.sin_addr.s_addr = INADDR_ANY;
    } else if (k->arg == ARG_BROADCAST && strcmp(word, "+") == 0 && run->have_addr && run->have_mask) {
        sin.sin_addr.s_addr = run->addr | ~run->mask;
    } else {
        sized_sockaddr *sa = xhost2sockaddr(word, 0);
        if (sa->u.sa.sa_family == AF_INET6) {
            apply_ipv6(run, k, &sa->u.sin6, prefix_len);
            free(sa);
            return false;
        }
        sin = sa->u.sin;
        sin.sin_port = 0;
        free(sa);
    }

    if (k->arg == ARG_NETMASK) {
        if (run->have_mask)
            zv_show_usage();
        run->have_mask = true;
        run->mask = sin.sin_addr.s_addr;
    } else if (k->arg == ARG_WORD) {
        run->have_addr = true;
        run->addr = sin.sin_addr.s_addr;
    }
    struct ifreq ifr;
    copy_name(&ifr, run);
    memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    issue(run->fd, k, &ifr);
    return true;
}

// One keyword with its arguments; returns the number of words it used.
int apply_keyword(config_run *run, char **argv)
{
    const char *word = argv[0];
    bool minus = word[0] == '-';
    const keyword *k = find_keyword(word + minus);
    uint8_t form = minus ? k->minus : k->plain;
    if (form == FORM_NO)
        zv_error_msg_and_die("bad: '%s'", word);
    if (form == FORM_SET) {
        change_flags(run, k->flags, 0);
        return 1;
    }
    if (form == FORM_CLEAR) {
        change_flags(run, 0, k->flags);
        return 1;
    }

    int used = 1;
    char *arg = argv[0];
    if (k->arg != ARG_WORD) {
        arg = argv[1];
        used = 2;
        if (!arg) {
            if (k->arg != ARG_OPTIONAL)
                zv_show_usage();
            return 1;
        }
    }
    switch (k->arg) {
    case ARG_HW:
        set_hw_address(run, k, argv + 1);
        used = 3;
        break;
    case ARG_NUMBER:
    case ARG_MEM_START:
    case ARG_IO_ADDR:
    case ARG_IRQ:
        set_number(run, k, arg);
        break;
    default:
        if (!apply_address(run, k, arg))
            return used;
        break;
    }
    if (k->flags && !(k->arg == ARG_WORD && is_alias_without_up(run->name)))
        change_flags(run, k->flags, 0);
    return used;
}

}  // namespace

int ifconfig_main(int argc, char **argv)
{
    argv++;
    argc--;
    if (argv[0] && strcmp(argv[0], "-a") == 0) {
        interface_opt_a = true;
        argv++;
        argc--;
    }
    if (argc <= 1)
        fflush_stdout_and_exit(display_interfaces(argv[0]));

    config_run run;
    memset(&run, 0, sizeof(run));
    run.fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    safe_strncpy(run.name, argv[0], IFNAMSIZ);
    for (char **word = argv + 1; *word;)
        word += apply_keyword(&run, word);
    return 0;
}
