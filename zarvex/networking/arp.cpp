// arp: shows, sets and deletes entries of the kernel's ARP cache, and with
// -c and -i announces one interface's address and hardware address by three
// gratuitous ARP requests sent out of another interface.
#include "netconfig.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Announces an interface, or deletes, sets or lists ARP cache entries, as arp_main decides from
// the options. An announcement is tried first and ends the program when it succeeds. The other
// three share G, which arp_main fills with address family, hardware type, device and socket before
// calling them. Delete and set turn the host name and keywords into a struct arpreq for an ioctl,
// while listing reads /proc/net/arp and filters its lines.
enum {
    OPT_A = 1 << 0,
    OPT_c = 1 << 1,
    OPT_H = 1 << 2,
    OPT_t = 1 << 3,
    OPT_i = 1 << 4,
    OPT_a = 1 << 5,
    OPT_d = 1 << 6,
    OPT_n = 1 << 7,
    OPT_D = 1 << 8,
    OPT_s = 1 << 9,
    OPT_v = 1 << 10,
};

// State that arp_main sets up for the functions below. An empty device means no interface was
// named. hw_set tells a hardware type given by option from the default "ether"; only a given one
// filters the listing and is checked against an interface's type.
struct arp_run {
    const aftype *ap;
    const hwtype *hw;
    bool hw_set;
    char device[IFNAMSIZ];
    int sockfd;
};
arp_run G;

// Announcement messages of the gateway's own build, kept as they are.
void announce_note(const char *text)
{
    // Emptying stdout first keeps the output in order when both streams go to the same place.
    fflush(stdout);
    fputs(text, stderr);
}

// IPv4 address and hardware address of the interface to announce.
bool read_source(const char *name, uint32_t *address, uint8_t mac[6])
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        announce_note("vesk,arp ,socket failed\n");
        return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, name, IFNAMSIZ);
    ifr.ifr_addr.sa_family = AF_INET;
    bool ok = false;
    if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
        announce_note("vesk,arp ,SIOCGIFADDR failed\n");
    } else {
        struct sockaddr_in sin;
        // The address stays in network byte order, the form in which arp_build_gratuitous copies
        // it into the frame.
        memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
        *address = sin.sin_addr.s_addr;
        // ifr can be used again because the name lies outside the union that received the first
        // answer.
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
            announce_note("vesk,arp ,SIOCGIFHWADDR failed\n");
        } else {
            memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
            ok = true;
        }
    }
    close(fd);
    return ok;
}

// Returns -1 on failure; real interface indexes are positive, so the caller only tests for a
// negative value.
int read_ifindex(const char *name)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        announce_note("socket failed\n");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, name, IFNAMSIZ);
    int index = -1;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
        announce_note("SIOCGIFINDEX failed\n");
    else
        index = ifr.ifr_ifindex;
    close(fd);
    return index;
}

// Three gratuitous ARP requests for source_if out of out_if; false when the
// announcement had to be given up.
bool announce(const char *source_if, const char *out_if)
{
    uint32_t address;
    uint8_t mac[6];
    // out_if is null when -i was not given; an announcement needs both interfaces.
    if (!read_source(source_if, &address, mac) || !out_if)
        return false;
    int ifindex = read_ifindex(out_if);
    if (ifindex < 0)
        return false;
    uint8_t frame[GRATUITOUS_ARP_SIZE];
    arp_build_gratuitous(frame, mac, address);

    // A packet socket bound to the output interface sends the frame as it is.
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    if (fd < 0) {
        zv_perror_msg("Could not open raw socket");
        zv_perror_msg("Could not open raw socket");
        return false;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        zv_perror_msg("Could not setsocketopt on raw socket");
        close(fd);
        zv_error_msg("Could not open raw socket");
        return false;
    }
    // Zero-filled, since the whole array and not just the name is passed as the option value.
    char device[IFNAMSIZ] = {};
    safe_strncpy(device, out_if, sizeof(device));
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof(device)) < 0) {
        zv_perror_msg("Could not setsocketopt on raw socket<pacDstDev>");
        close(fd);
        return false;
    }
    // Without blocking, sendto returns at once when the socket's buffer is full. Its result is
    // dropped below, so true from this function means that three sends were tried, not that the
    // frames went out.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sockaddr_ll to;
    memset(&to, 0, sizeof(to));
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    // The frame brings its own Ethernet header, so this address mainly serves to choose the
    // outgoing interface by its index.
    to.sll_ifindex = ifindex;
    to.sll_halen = ETH_ALEN;
    memset(to.sll_addr, 0xff, ETH_ALEN);
    for (int i = 0; i < 3; i++)
        (void)!sendto(fd, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to));
    close(fd);
    return true;
}

// Resolves host with the chosen address family or ends the program, so callers use ss without a
// check of their own.
void host_to_sockaddr(const char *host, struct sockaddr_storage *ss)
{
    if (G.ap->input(host, ss) < 0) {
        h_errno = HOST_NOT_FOUND; // the lookup found nothing; say so in the resolver's words
        zv_herror_msg_and_die("%s", host);
    }
}

// The keywords after the host name that delete and set share. Returns the
// number of words used.
int common_keyword(char **args, struct arpreq *req)
{
    if (strcmp(args[0], "trail") == 0) {
        req->arp_flags |= ATF_USETRAILERS;
    } else if (strcmp(args[0], "dontpub") == 0) {
        // The word is accepted and counted as used, but the request stays unchanged; "auto" below
        // is treated likewise.
        zv_error_msg("feature ATF_DONTPUB is not supported");
    } else if (strcmp(args[0], "auto") == 0) {
        zv_error_msg("feature ATF_MAGIC is not supported");
    } else if (strcmp(args[0], "dev") == 0) {
        // The argument list ends with a null pointer, which is what a keyword in last place finds
        // here.
        if (!args[1])
            zv_show_usage();
        // Replaces a name given with -i. The callers copy G.device into the request only after
        // their keyword loop, so that this one still counts.
        safe_strncpy(G.device, args[1], sizeof(G.device));
        return 2;
    } else if (strcmp(args[0], "netmask") == 0) {
        if (!args[1])
            zv_show_usage();
        // A mask of all ones covers the single host, so it is left out of the request and
        // ATF_NETMASK stays clear.
        if (strcmp(args[1], "255.255.255.255") != 0) {
            struct sockaddr_storage ss;
            host_to_sockaddr(args[1], &ss);
            memcpy(&req->arp_netmask, &ss, sizeof(req->arp_netmask));
            req->arp_flags |= ATF_NETMASK;
        }
        return 2;
    } else {
        zv_show_usage();
    }
    return 1;
}

void start_request(struct arpreq *req, const char *host)
{
    // Clears the flags and device as well, so this has to run before any keyword is applied.
    memset(req, 0, sizeof(*req));
    struct sockaddr_storage ss;
    host_to_sockaddr(host, &ss);
    // Only the size of a plain sockaddr is copied, which is enough because arp_main admits no
    // family but AF_INET.
    memcpy(&req->arp_pa, &ss, sizeof(req->arp_pa));
}

void no_entry_exit(const char *host)
{
    printf("No ARP entry for %s\n", host);
    fflush_stdout_and_exit(255);
}

// Deletes the private entry first, then (when allowed) the published one.
int arp_del(char **args)
{
    enum { PRIVATE = 1, PUBLISHED = 2 };
    const char *host = *args++;
    struct arpreq req;
    start_request(&req, host);
    req.arp_flags = ATF_PERM;
    int which = 0;
    while (*args) {
        if (strcmp(*args, "pub") == 0) {
            which |= PUBLISHED;
        } else if (strcmp(*args, "priv") == 0) {
            which |= PRIVATE;
        } else if (strcmp(*args, "temp") == 0) {
            req.arp_flags &= ~ATF_PERM;
        } else {
            // The helper returns 2 for "dev" and "netmask" with their values and 1 otherwise;
            // continue skips the args++ meant for the words handled here.
            args += common_keyword(args, &req);
            continue;
        }
        args++;
    }
    // Neither "pub" nor "priv" given means that both kinds may be deleted.
    if (!which)
        which = PRIVATE | PUBLISHED;
    safe_strncpy(req.arp_dev, G.device, sizeof(req.arp_dev));

    // At most one entry is deleted per run. With both kinds allowed, success here returns and
    // leaves a published entry alone; only ENXIO, no such private entry, leads on to the second
    // request.
    if (which & PRIVATE) {
        if (ioctl(G.sockfd, SIOCDARP, &req) == 0)
            return 0;
        if (errno != ENXIO)
            zv_perror_msg_and_die("SIOCDARP(priv)");
        if (!(which & PUBLISHED))
            no_entry_exit(host);
    }
    // The same request is sent again, with this flag turning it to the published entry.
    req.arp_flags |= ATF_PUBL;
    if (ioctl(G.sockfd, SIOCDARP, &req) == 0)
        return 0;
    // The kernel answers ENOENT for a published entry it does not have.
    if (errno == ENXIO || errno == ENOENT)
        no_entry_exit(host);
    zv_perror_msg_and_die("SIOCDARP(pub)");
}

void hardware_address_of_interface(const char *name, struct sockaddr *hwaddr)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, name, IFNAMSIZ);
    if (ioctl(G.sockfd, SIOCGIFHWADDR, &ifr) < 0)
        zv_perror_msg_and_die("cant get HW-Address for '%s'", name);
    // A hardware type given by option has to match the interface's own; without one, the
    // interface's type is taken as it is.
    if (G.hw_set && ifr.ifr_hwaddr.sa_family != G.hw->type)
        zv_error_msg_and_die("protocol type mismatch");
    *hwaddr = ifr.ifr_hwaddr;
}

int arp_set(char **args)
{
    const char *host = *args++;
    struct arpreq req;
    start_request(&req, host);
    if (!*args)
        zv_error_msg_and_die("need hardware address");
    // With -D the word names a local interface whose address is borrowed; otherwise it is the
    // hardware address itself, parsed by the chosen hardware type.
    if (option_mask32 & OPT_D)
        hardware_address_of_interface(*args, &req.arp_ha);
    else if (G.hw->input(*args, &req.arp_ha) < 0)
        zv_error_msg_and_die("invalid hardware address");
    args++;
    // Entries are permanent unless "temp" is given. "pub" and "priv" set and clear the same bit,
    // so the last of them counts.
    req.arp_flags = ATF_PERM | ATF_COM;
    while (*args) {
        if (strcmp(*args, "pub") == 0) {
            req.arp_flags |= ATF_PUBL;
        } else if (strcmp(*args, "priv") == 0) {
            req.arp_flags &= ~ATF_PUBL;
        } else if (strcmp(*args, "temp") == 0) {
            req.arp_flags &= ~ATF_PERM;
        } else {
            args += common_keyword(args, &req);
            continue;
        }
        args++;
    }
    safe_strncpy(req.arp_dev, G.device, sizeof(req.arp_dev));
    zv_xioctl(G.sockfd, SIOCSARP, &req, "SIOCSARP");
    return 0;
}

void print_entry(const char *name, const char *ip, const char *hwa, unsigned flags, const char *mask,
                 const char *dev, const char *type_name)
{
    printf("%s (%s) at ", name, ip);
    // Flags 0x6, ATF_COM with ATF_PERM, print the address, its type in brackets and later PERM.
    // Flags 0x8, ATF_PUBL alone, print an asterisk and later PUP.
    if (flags & ATF_COM)
        printf("%s [%s] ", hwa, type_name);
    else if (flags & ATF_PUBL)
        printf("* ");
    else
        printf("<incomplete> ");
    if (flags & ATF_NETMASK)
        printf("netmask %s ", mask);
    if (flags & ATF_PERM)
        printf("PERM ");
    if (flags & ATF_PUBL)
        printf("PUP ");
    if (flags & ATF_USETRAILERS)
        printf("TRAIL ");
    printf("on %s\n", dev);
}

int arp_show(const char *host)
{
    char host_numeric[INET_ADDRSTRLEN] = "";
    if (host) {
        struct sockaddr_storage ss;
        host_to_sockaddr(host, &ss);
        // The cache file lists numeric addresses, so a host name is compared in its numeric form.
        // inet_ntoa returns a static buffer, hence the copy.
        safe_strncpy(host_numeric, inet_ntoa(((struct sockaddr_in *)&ss)->sin_addr), sizeof(host_numeric));
    }
    FILE *fp = xfopen("/proc/net/arp", "r");
    char *line = nullptr;
    size_t size = 0;
    int entries = 0, shown = 0;
    bool header = true;
    while (getline(&line, &size, fp) >= 0) {
        // The first line holds the column titles.
        if (header) {
            header = false;
            continue;
        }
        // This cut and the widths in the sscanf format both keep each word, with its zero, inside
        // its 128-byte array.
        if (strlen(line) > 127)
            line[127] = '\0';
        char ip[128], hwa[128], mask[128] = "-", dev[128] = "-";
        unsigned type, flags;
        int n = sscanf(line, "%127s 0x%x 0x%x %127s %127s %127s", ip, &type, &flags, hwa, mask, dev);
        // The first four fields are required, and a line without them ends the listing. Mask and
        // device keep their "-" when absent.
        if (n < 4)
            break;
        // Counted ahead of the filters, so the closing message gives the number of entries read,
        // not of those that matched.
        entries++;
        if (G.hw_set && (int)type != G.hw->type)
            continue;
        if (host && strcmp(ip, host_numeric) != 0)
            continue;
        if (G.device[0] && strcmp(dev, G.device) != 0)
            continue;
        shown++;

        // The question mark stays when -n is given, when the lookup fails or when it only returns
        // the numeric address again.
        char name[1025] = "?";
        if (!(option_mask32 & OPT_n)) {
            struct sockaddr_storage ss;
            if (G.ap->input(ip, &ss) >= 0) {
                const char *text = G.ap->sprint((struct sockaddr *)&ss, 0);
                if (strcmp(text, ip) != 0)
                    safe_strncpy(name, text, sizeof(name));
            }
        }
        const hwtype *xhw = get_hwntype((int)type);
        print_entry(name, ip, hwa, flags, mask, dev, xhw ? xhw->name : "ether");
    }
    free(line);
    fclose(fp);
    // Without a filter, an empty cache prints nothing.
    if (shown == 0 && (G.hw_set || host || G.device[0]))
        printf("No match found in %d entries\n", entries);
    return 0;
}

}  // namespace

void arp_build_gratuitous(uint8_t frame[GRATUITOUS_ARP_SIZE], const uint8_t mac[6], uint32_t address)
{
    // 14 bytes of Ethernet header, 28 of ARP and 18 of padding make 60, the minimum frame without
    // its checksum. Packing rules out gaps between the parts.
    struct announcement {
        struct ether_header eth;
        struct ether_arp arp;
        uint8_t padding[18];
    } __attribute__((packed));
    static_assert(sizeof(announcement) == GRATUITOUS_ARP_SIZE, "a minimum Ethernet frame");
    announcement a;
    memset(&a, 0, sizeof(a));
    memset(a.eth.ether_dhost, 0xff, ETH_ALEN);
    memcpy(a.eth.ether_shost, mac, ETH_ALEN);
    a.eth.ether_type = htons(ETHERTYPE_ARP);
    a.arp.arp_hrd = htons(ARPHRD_ETHER);
    a.arp.arp_pro = htons(ETHERTYPE_IP);
    a.arp.arp_hln = ETH_ALEN;
    a.arp.arp_pln = 4;
    a.arp.arp_op = htons(ARPOP_REQUEST);
    memcpy(a.arp.arp_sha, mac, ETH_ALEN);
    // Sender and target address are the same, which is what makes the request gratuitous: hosts
    // that hear it can update their entry for that address. The target hardware address stays zero
    // from the memset.
    memcpy(a.arp.arp_spa, &address, 4);
    memcpy(a.arp.arp_tpa, &address, 4);
    memcpy(frame, &a, sizeof(a));
}

int arp_main(int, char **argv)
{
    const char *protocol = nullptr;
    const char *hw_type = nullptr;
    const char *device = nullptr;
    // The result's bits follow the order of the letters in this string, and the OPT_ values have
    // to keep to it: A is bit 0, and i, the fifth letter, is bit 4. -A and -c share one variable,
    // as do -H and -t.
    unsigned opt = getopt32(argv, "A:c:H:t:i:adnDsv", &protocol, &protocol, &hw_type, &hw_type, &device);
    argv += optind;
    if (device)
        safe_strncpy(G.device, device, sizeof(G.device));

    // Has to come before the family lookup, because with -c protocol holds an interface name.
    if ((opt & OPT_c) && protocol && announce(protocol, device))
        fflush_stdout_and_exit(0);

    const char *family = (opt & (OPT_A | OPT_c)) ? protocol : "inet";
    G.ap = get_aftype(family);
    if (!G.ap)
        zv_error_msg_and_die("%s: unknown %s", family, "address family");
    if (G.ap->af != AF_INET)
        zv_error_msg_and_die("%s: kernel only supports 'inet'", G.ap->name);

    if (opt & (OPT_H | OPT_t)) {
        G.hw = get_hwtype(hw_type);
        if (!G.hw)
            zv_error_msg_and_die("%s: unknown %s", hw_type, "hardware type");
        G.hw_set = true;
    } else {
        // hw_set stays false here, so entries of other hardware types are listed as well.
        G.hw = get_hwtype("ether");
        if (!G.hw)
            zv_error_msg_and_die("%s: %s not supported", "ether", "hardware type");
    }
    if (G.hw->alen <= 0)
        zv_error_msg_and_die("%s: %s without ARP support", G.hw->name, "hardware type");

    // The socket carries no data; it is only the handle for the ARP and interface ioctls.
    G.sockfd = xsocket(AF_INET, SOCK_DGRAM, 0);
    if (opt & (OPT_d | OPT_s)) {
        if (!argv[0])
            zv_error_msg_and_die("need host name");
        // -d wins when both options are given.
        if (opt & OPT_d)
            return arp_del(argv);
        return arp_set(argv);
    }
    // Without a host argv[0] is null, and the listing is not limited to one address.
    arp_show(argv[0]);
    fflush_stdout_and_exit(0);
}
