// route: shows the IPv4 or IPv6 routing table, or adds and deletes one route
// through the kernel's route ioctls. Every IPv4 change is followed by the
// gateway's DNS connection-tracking setting.
#include "netconfig.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The bits follow the order of the letters in the getopt32 string in route_main, "A:ne", and must
// be changed together with it.
enum {
    OPT_A = 1 << 0,
    OPT_n = 1 << 1,
    OPT_e = 1 << 2,
};

const char conntrack_command[] = "echo 9 > /proc/sys/net/ipv4/netfilter/ip_conntrack_dns";

struct word_value {
    const char *name;
    uint8_t value;
};

enum { ACTION_ADD = 1, ACTION_DEL = 2 };
enum { KIND_NET = 1, KIND_HOST = 2 };
// Bit 0x10 marks the options that take an argument. The others use their low two bits as index
// into flag_option_bits: dyn is 0x22, 0x22 & 3 = 2, which picks RTF_DYNAMIC.
enum {
    TAKES_ARG = 0x10,
    OPT_METRIC = 0x10,
    OPT_NETMASK = 0x11,
    OPT_GATEWAY = 0x12,
    OPT_MSS = 0x13,
    OPT_WINDOW = 0x14,
    OPT_IRTT = 0x15,
    OPT_DEVICE = 0x16,
    OPT_REJECT = 0x20,
    OPT_MOD = 0x21,
    OPT_DYN = 0x22,
    OPT_REINSTATE = 0x23,
};

const word_value actions[] = {{"add", ACTION_ADD}, {"del", ACTION_DEL}, {"delete", ACTION_DEL}, {}};
const word_value kinds[] = {{"#net", KIND_NET}, {"#host", KIND_HOST}, {}};
const word_value options[] = {
    {"metric", OPT_METRIC}, {"netmask", OPT_NETMASK}, {"gw", OPT_GATEWAY},   {"gateway", OPT_GATEWAY},
    {"mss", OPT_MSS},       {"window", OPT_WINDOW},   {"irtt", OPT_IRTT},    {"dev", OPT_DEVICE},
    {"device", OPT_DEVICE}, {"reject", OPT_REJECT},   {"mod", OPT_MOD},      {"dyn", OPT_DYN},
    {"reinstate", OPT_REINSTATE}, {},
};
// Route flags of the flag options, by the low two bits of their value.
const unsigned flag_option_bits[] = {RTF_REJECT, RTF_MODIFIED, RTF_DYNAMIC, RTF_REINSTATE};

// Walks to the empty entry that ends each table. Zero means not found, so no entry may have the
// value zero.
int lookup(const word_value *table, const char *word)
{
    for (; table->name; table++)
        if (strcmp(table->name, word) == 0)
            return table->value;
    return 0;
}

// The option's argument (the next word), or usage when there is none.
char *option_argument(char ***args)
{
    // Moves the caller's own pointer onto the argument, so that its loop goes on with the word
    // after it.
    char *arg = *++*args;
    if (!arg)
        zv_show_usage();
    return arg;
}

// The kernel's route record holds struct sockaddr fields: IPv4 addresses are
// copied in and out rather than read in place.
void resolve_or_die(const char *name, struct sockaddr *dest, int *isnet, int hostfirst)
{
    struct sockaddr_in sin;
    int r = INET_resolve(name, &sin, hostfirst);
    if (r < 0)
        zv_error_msg_and_die("resolving %s", name);
    memcpy(dest, &sin, sizeof(sin));
    if (isnet)
        *isnet = r;
}

uint32_t sin_addr_of(const struct sockaddr *sa)
{
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof(sin));
    return sin.sin_addr.s_addr;
}

void set_sin(struct sockaddr *sa, uint32_t addr)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(sa, &sin, sizeof(sin));
}

// Refuses masks that clash with the route. Must run after the option loop, as the mask may come
// from /BITS or from netmask; a zero mask passes unchecked.
void check_netmask(const struct rtentry *rt)
{
    uint32_t mask = ntohl(sin_addr_of(&rt->rt_genmask));
    if (!mask)
        return;
    uint32_t inverted = ~mask;
    if (rt->rt_flags & RTF_HOST)
        zv_error_msg_and_die("netmask %.8x and host route conflict", inverted);
    if ((inverted + 1) & inverted) {
        struct in_addr a;
        a.s_addr = sin_addr_of(&rt->rt_genmask);
        zv_error_msg_and_die("bogus netmask %s", inet_ntoa(a));
    }
    if (ntohl(sin_addr_of(&rt->rt_dst)) & inverted)
        zv_error_msg_and_die("netmask and route address conflict");
}

void set_inet_route(int action, char **args)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));
    int kind = lookup(kinds, *args);
    if (kind)
        args++;
    if (!*args)
        zv_show_usage();

    // TARGET[/BITS]
    char *target = *args;
    uint32_t prefix_mask = 0;
    char *slash = strchr(target, '/');
    if (slash) {
        unsigned bits = xatoul_range(slash + 1, 0, 32);
        // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart; /24 gives 0xFFFFFFFF
        // << 8 = 0xFFFFFF00.
        prefix_mask = bits ? htonl(0xFFFFFFFFu << (32 - bits)) : 0;
        *slash = '\0';
    }
    int isnet;
    // The resolver must see the target without its /BITS, so the slash stays cut out during this
    // call and is put back afterwards.
    resolve_or_die(target, &rt.rt_dst, &isnet, kind == KIND_HOST);
    if (slash)
        *slash = '/';
    set_sin(&rt.rt_genmask, prefix_mask);
    // An explicit kind overrules what the resolver made of the target.
    if (kind)
        isnet = kind == KIND_NET;
    rt.rt_flags = isnet ? RTF_UP : RTF_UP | RTF_HOST;

    // A prefix of /0 does not count as a mask, so a netmask option may still follow it.
    bool have_mask = prefix_mask != 0, have_gateway = false;
    const char *device = nullptr;
    while (*++args) {
        int option = lookup(options, *args);
        if (!option) {
            // An unknown word is taken as the device, but only as the last word and when none was
            // named before.
            if (args[1] || device)
                zv_show_usage();
            device = *args;
            continue;
        }
        if (!(option & TAKES_ARG)) {
            rt.rt_flags |= flag_option_bits[option & 3];
            continue;
        }
        char *arg = option_argument(&args);
        switch (option) {
        case OPT_METRIC:
            // The kernel's IPv4 record holds the metric plus one: metric 5 is stored as 6.
            rt.rt_metric = (short)(xatoul(arg) + 1);
            break;
        case OPT_NETMASK:
            if (have_mask)
                zv_show_usage();
            have_mask = true;
            resolve_or_die(arg, &rt.rt_genmask, nullptr, 0);
            break;
        case OPT_GATEWAY: {
            if (have_gateway)
                zv_show_usage();
            have_gateway = true;
            int gw_isnet;
            resolve_or_die(arg, &rt.rt_gateway, &gw_isnet, 1);
            if (gw_isnet > 0)
                zv_error_msg_and_die("gateway %s is a NETWORK", arg);
            rt.rt_flags |= RTF_GATEWAY;
            break;
        }
        case OPT_MSS:
            rt.rt_flags |= RTF_MSS;
            rt.rt_mss = xatoul_range(arg, 64, 32768);
            break;
        case OPT_WINDOW:
            rt.rt_flags |= RTF_WINDOW;
            rt.rt_window = xatoul_range(arg, 128, 2147483647UL);
            break;
        case OPT_IRTT:
            rt.rt_flags |= RTF_IRTT;
            // With the usual 100 clock ticks a second the factor is 1 and the number is stored as
            // given.
            rt.rt_irtt = (unsigned short)(xatoul(arg) * (sysconf(_SC_CLK_TCK) / 100));
            break;
        default: // OPT_DEVICE
            if (device)
                zv_show_usage();
            device = arg;
            break;
        }
    }
    // Decided after the loop so that a device named after reject is still used.
    if ((rt.rt_flags & RTF_REJECT) && !device)
        device = "lo";
    rt.rt_dev = (char *)device;

    check_netmask(&rt);
    // Has to follow check_netmask, which refuses every nonzero mask on a host route.
    if (action == ACTION_ADD && (rt.rt_flags & RTF_HOST))
        set_sin(&rt.rt_genmask, 0xFFFFFFFFu);

    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    if (action == ACTION_ADD)
        zv_xioctl(fd, SIOCADDRT, &rt, "SIOCADDRT");
    else
        zv_xioctl(fd, SIOCDELRT, &rt, "SIOCDELRT");
    close(fd);
    fflush(stdout);
    // The setting's own result does not decide the route's.
    (void)!system(conntrack_command);
}

void resolve6_or_die(const char *name, struct in6_addr *addr)
{
    struct sockaddr_in6 sin6;
    if (INET6_resolve(name, &sin6) < 0)
        zv_error_msg_and_die("resolving %s", name);
    *addr = sin6.sin6_addr;
}

// Takes no kind word: the first word is the target, and a prefix length of 128 alone makes it a
// host route.
void set_inet6_route(int action, char **args)
{
    struct in6_rtmsg rt;
    memset(&rt, 0, sizeof(rt));
    char *target = *args;
    if (!target)
        zv_show_usage();
    unsigned prefix_len = 128;
    // The default route keeps the all-zero destination left by memset and needs no resolving.
    if (strcmp(target, zv_str_default) == 0) {
        prefix_len = 0;
    } else {
        char *slash = strchr(target, '/');
        if (slash) {
            prefix_len = xatoul_range(slash + 1, 0, 128);
            *slash = '\0';
        }
        resolve6_or_die(target, &rt.rtmsg_dst);
        if (slash)
            *slash = '/';
    }
    rt.rtmsg_dst_len = (uint16_t)prefix_len;
    // Used when no metric is given; here, unlike in the IPv4 record, a given metric is stored
    // without adding one.
    rt.rtmsg_metric = 1;
    rt.rtmsg_flags = prefix_len == 128 ? RTF_UP | RTF_HOST : RTF_UP;

    bool have_gateway = false;
    const char *device = nullptr;
    while (*++args) {
        int option = lookup(options, *args);
        if (!option) {
            if (args[1] || device)
                zv_show_usage();
            device = *args;
            continue;
        }
        // Of the flag options only mod and dyn apply to IPv6; reject and reinstate fall through to
        // the usage check below.
        if (option == OPT_MOD || option == OPT_DYN) {
            rt.rtmsg_flags |= flag_option_bits[option & 3];
            continue;
        }
        if (option != OPT_METRIC && option != OPT_GATEWAY && option != OPT_DEVICE)
            zv_show_usage();
        char *arg = option_argument(&args);
        if (option == OPT_METRIC) {
            rt.rtmsg_metric = xatoul(arg);
        } else if (option == OPT_GATEWAY) {
            if (have_gateway)
                zv_show_usage();
            have_gateway = true;
            resolve6_or_die(arg, &rt.rtmsg_gateway);
            rt.rtmsg_flags |= RTF_GATEWAY;
        } else {
            if (device)
                zv_show_usage();
            device = arg;
        }
    }

    int fd = xsocket(AF_INET6, SOCK_DGRAM, 0);
    // The IPv6 record names the device by index, not by name, so the kernel is asked for it first.
    // Without a device the index stays 0.
    if (device) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        safe_strncpy(ifr.ifr_name, device, IFNAMSIZ);
        zv_xioctl(fd, SIOCGIFINDEX, &ifr, "SIOGIFINDEX");
        rt.rtmsg_ifindex = ifr.ifr_ifindex;
    }
    if (action == ACTION_ADD)
        zv_xioctl(fd, SIOCADDRT, &rt, "SIOCADDRT");
    else
        zv_xioctl(fd, SIOCDELRT, &rt, "SIOCDELRT");
    close(fd);
}

}  // namespace

// Shows the table when no words follow the options, otherwise changes one route. The kind words
// are rewritten before getopt32 runs, which would read -net as the letters n, e and t.
int route_main(int, char **argv)
{
    // "-net" and "-host" are route kinds, not options.
    for (char **a = argv + 1; *a; a++)
        if (strcmp(*a, "-net") == 0 || strcmp(*a, "-host") == 0)
            (*a)[0] = '#';
    const char *family = nullptr;
    unsigned opt = getopt32(argv, "A:ne", &family);
    bool inet6 = false;
    if (opt & OPT_A) {
        if (strcmp(family, "inet6") == 0)
            inet6 = true;
        else if (strcmp(family, "inet") != 0)
            zv_show_usage();
    }
    char **args = argv + optind;
    if (!*args) {
        if (inet6)
            display_ipv6_routes();
        else
            zv_displayroutes((opt & OPT_n) ? 0x0fff : 0, (opt & OPT_e) != 0);
        fflush_stdout_and_exit(0);
    }
    int action = lookup(actions, *args);
    if (!action || !args[1])
        zv_show_usage();
    if (inet6)
        set_inet6_route(action, args + 1);
    else
        set_inet_route(action, args + 1);
    return 0;
}
