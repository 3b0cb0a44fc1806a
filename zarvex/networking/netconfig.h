// Pieces shared by the network configuration applets (ifconfig, route,
// netstat, arp, vconfig, zcip): the address-family and hardware-type tables,
// the interface model behind the ifconfig report, the routing-table printers,
// and the parsers and request builders the applets are made of, kept apart
// from their system calls so they can be checked on their own.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

// ---- address families and hardware types -----------------------------------------

struct aftype {
    const char *name;
    const char *title;
    int af;
    int alen;
    // Socket address to text ("[NONE SET]" for an unset address). The text
    // lives in a buffer of the function, replaced by the next call.
    const char *(*sprint)(const struct sockaddr *sap, int numeric);
    // Text to socket address: 0 (1 for a network), -1 on failure.
    int (*input)(const char *text, struct sockaddr_storage *sap);
};

struct hwtype {
    const char *name;
    const char *title;
    int type;
    int alen;
    // Raw address bytes to text (the hexadecimal dump reads 16 bytes); null
    // for types that have no printable address. Same buffer rule as above.
    const char *(*print)(const unsigned char *addr);
    // Text to socket address (family = the hardware type); -1 with EINVAL.
    int (*input)(const char *text, struct sockaddr *sap);
    bool suppress_null_addr;
};

// Tables in their fixed order, each ending with an entry whose name is null.
extern const aftype aftype_list[];
extern const hwtype hwtype_list[];
const aftype *get_aftype(const char *name);
const hwtype *get_hwtype(const char *name);
const hwtype *get_hwntype(int type);

// ---- interfaces -------------------------------------------------------------------

struct interface_stats {
    uint64_t rx_bytes, rx_packets;
    unsigned rx_errors, rx_dropped, rx_fifo_errors, rx_frame_errors, rx_compressed, rx_multicast;
    uint64_t tx_bytes, tx_packets;
    unsigned tx_errors, tx_dropped, tx_fifo_errors, collisions, tx_carrier_errors, tx_compressed;
};

struct interface_info {
    interface_info *prev, *next;
    char name[IFNAMSIZ];
    interface_stats stats;
    bool statistics_valid;
    uint16_t flags;
    int type;                 // hardware type
    unsigned char hwaddr[8];  // the first 8 bytes of the hardware address
    int metric, mtu;
    int tx_queue_len;         // -1 when unknown
    struct ifmap map;
    bool has_ip;
    struct sockaddr addr, dstaddr, broadaddr, netmask;
};

// Set by ifconfig -a: the report includes interfaces that are down.
extern bool interface_opt_a;

// The interface list, ordered by strcmp of the names: the record of name,
// inserted (zeroed) when absent.
interface_info *add_interface(const char *name);
interface_info *interface_list_head();

// /proc/net/dev: the statistics layout that the second header line announces
// (2 with "compressed", 1 with "bytes", else 0); the interface name of a line
// (empty when it is longer than 15 characters or has no ':' before white
// space or the end) and where its statistics start; the statistics of a layout.
int procnetdev_layout(const char *header_line);
const char *procnetdev_name(char name[IFNAMSIZ], const char *line);
void procnetdev_stats(interface_stats *stats, const char *text, int layout);

// One address of /proc/net/if_inet6.
struct inet6_entry {
    struct in6_addr addr;
    int prefix_len;
    int scope;
    char device[IFNAMSIZ];
};
// false for a line that is not in the kernel's form.
bool parse_if_inet6_line(const char *line, inet6_entry *entry);

// The report block of one interface; inet6 holds the addresses of every interface.
void print_interface(FILE *out, const interface_info *ife, const inet6_entry *inet6, size_t inet6_count);
// "%llu (%llu.%u %sB)" with the unit scaled by 1024 at most four times.
void print_bytes_scaled(FILE *out, uint64_t count, const char *trailer);
// Report of one interface, or of all (name null): 0, or 1 when one could not be read.
int display_interfaces(const char *name);

// ---- routing tables ---------------------------------------------------------------

// The IPv4 table of /proc/net/route: numeric flags as for INET_rresolve,
// extended = the MSS, Window and irtt columns instead of Metric, Ref and Use.
void zv_displayroutes(int noresolve, int extended);
// The same from an open table to out (dies with "fscanf" on a malformed line).
void print_ipv4_routes(FILE *in, FILE *out, int noresolve, int extended);
// The IPv6 table of /proc/net/ipv6_route, and the same from an open table.
void display_ipv6_routes();
void print_ipv6_routes(FILE *in, FILE *out);
// Letters of the IPv4 route flags ("U" or "!" first).
void ipv4_route_flags_text(char *buf, unsigned flags);

// ---- netstat ----------------------------------------------------------------------

struct netstat_inet_line {
    int slot;
    bool ipv6;
    struct sockaddr_storage local, remote; // ports in network order
    unsigned state;
    unsigned long txq, rxq;
};
// Parses one line of /proc/net/tcp, tcp6, udp, udp6, raw or raw6; false for a bogus line.
bool parse_netstat_inet_line(const char *line, netstat_inet_line *rec);

struct netstat_unix_line {
    unsigned long refcnt, proto, flags;
    unsigned type, state;
    unsigned long inode;
    const char *path; // points into the parsed line
};
// Parses one line of /proc/net/unix (trailing newline removed); false for a bogus line.
bool parse_netstat_unix_line(const char *line, netstat_unix_line *rec);
void print_netstat_unix_line(FILE *out, const netstat_unix_line *rec);

// ---- vconfig ----------------------------------------------------------------------

struct vlan_ioctl_args;
// Fills the VLAN request for a command line; dies with the usage text or a
// range message on bad arguments.
void vconfig_build_request(int argc, char **argv, struct vlan_ioctl_args *req);

// ---- zcip -------------------------------------------------------------------------

enum { ZCIP_FRAME_SIZE = 42 };
// A probe (sender 0.0.0.0, target hardware zero) or an announcement (sender
// and target = the address, target hardware = ours) for address (network order).
void zcip_build_frame(uint8_t frame[ZCIP_FRAME_SIZE], const uint8_t own_mac[6], uint32_t address,
                      bool announcement);

// ---- arp --------------------------------------------------------------------------

enum { GRATUITOUS_ARP_SIZE = 60 };
// The announcement of address (network order) and mac.
void arp_build_gratuitous(uint8_t frame[GRATUITOUS_ARP_SIZE], const uint8_t mac[6], uint32_t address);
