// Pieces of traceroute and traceroute6 that stand on their own: the IPv4
// probe packet, the reading of ICMP and ICMPv6 answers, the annotations, the
// verbose dumps, the route-table choice of the source interface and the
// result file /var/TRStats of the gateway's management software.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum {
    TR_IP_HEADER = 20,
    TR_TRANSPORT_HEADER = 8,
    TR_MIN_DATA = 10,
    TR_MIN_PACKET = TR_IP_HEADER + TR_TRANSPORT_HEADER + TR_MIN_DATA,
    TR_MAX_PACKET = 32768,
    TR_MAX_GATEWAYS = 8,
    TR_RECEIVE_SIZE = 512,
};

// ---- the IPv4 probe ----------------------------------------------------------
// Built once, patched for every probe.
struct tr_probe {
    uint8_t *packet;        // length bytes
    uint32_t length;        // the whole IP packet
    uint32_t optlen;        // bytes of the loose-source-route option, 0 without gateways
    bool icmp;              // echo requests instead of UDP datagrams
    bool checksums;         // IP and UDP checksums (the ICMP one is always made)
    uint16_t ident;         // UDP source port / ICMP identifier
    uint16_t base_port;     // UDP destination port = base port + sequence
    struct in_addr source;
    struct in_addr target;  // the final destination
    struct in_addr first_hop; // where the packet is sent: the first gateway, else the target
};

// Option length for a number of gateways: (gateways + 1) x 4, 0 without.
uint32_t tr_option_length(int gateways);
// Writes the fixed fields into p->packet (zeroed first). With gateways the
// header carries the loose source route in the form it has on the wire: the
// first gateway is the destination, the option lists the further gateways
// and the target.
void tr_build_probe(tr_probe *p, int tos, bool dont_fragment, const struct in_addr *gateways, int count);
// Sequence-dependent fields and checksums of one probe.
void tr_stamp_probe(tr_probe *p, uint32_t seq, int ttl);

// ---- answers -----------------------------------------------------------------
enum tr_reply_kind {
    TR_SHORT,          // shorter than its IP header + 8: not read further
    TR_OTHER,          // an ICMP message that does not answer the current probe
    TR_TIME_EXCEEDED,  // TTL exceeded in transit, quoting the current probe
    TR_UNREACHABLE,    // destination unreachable, quoting the current probe
    TR_ECHO_REPLY,     // echo reply to the current probe (ICMP mode)
};

struct tr_reply {
    int kind;
    int ip_hlen;        // header length of the received packet
    int icmp_len;       // bytes from the ICMP header on
    int type, code;
    int ttl;            // TTL of the received packet
    struct in_addr dst; // its destination
    uint32_t mtu;       // next-hop MTU of a code-4 message, else 0
};

// Reads a received packet (IP header included, len bytes) against the probe
// with sequence seq. Never reads past len.
void tr_read_reply(const uint8_t *pkt, int len, const tr_probe *p, uint32_t seq, tr_reply *r);

enum { TR_COUNTS_NOTHING, TR_COUNTS_REACHED, TR_COUNTS_UNREACHABLE };
// The text printed after the time of an answer ("" for TTL exceeded) into
// buf, and what the answer counts as.
int tr_annotation(const tr_reply *r, char *buf, size_t size);

// Name of an ICMP type for the verbose lines.
const char *tr_icmp_type_name(int type);
// "[ %d bytes", the packet as 16-bit words eight to a line, "]".
void tr_dump_probe(FILE *out, const uint8_t *p, int len);
// One "%2d: x%8.8x" line per whole 32-bit word from byte 8 of msg on, the
// index counting from first_index in steps of 4.
void tr_dump_words(FILE *out, const uint8_t *msg, int len, int first_index);

// ---- source interface --------------------------------------------------------
// Chooses from a /proc/net/route text the interface of the route to target:
// the up route with the longest mask. 0 with its name in name, -1 when none
// matches, -2 for a malformed line.
int tr_route_interface(FILE *routes, struct in_addr target, char *name, size_t size);

// ---- traceroute6 answers -----------------------------------------------------
enum { TR6_PAYLOAD_MIN = 16 };

struct tr6_payload {
    uint32_t ident;
    uint32_t seq;
    uint32_t sec;  // send time (monotonic clock)
    uint32_t usec;
};
static_assert(sizeof(tr6_payload) == TR6_PAYLOAD_MIN, "probe payload layout");

enum { TR6_NOT_ANSWER = -2, TR6_TIME_EXCEEDED = -1 };
// Reads an ICMPv6 message of len bytes: TR6_NOT_ANSWER, TR6_TIME_EXCEEDED,
// or the unreachable code + 1; the quoted payload in *sent for answers.
int tr6_read_answer(const uint8_t *msg, size_t len, uint32_t ident, uint32_t seq, tr6_payload *sent);

// ---- the result file ---------------------------------------------------------
struct tr_hop_result {
    char host[64];    // name (or dotted address) of the answering router, "*", empty with -n
    char address[32]; // its dotted address, "*"
    uint32_t error_code;
    uint32_t rtt[3];  // whole milliseconds of probes 1 to 3
};

struct tr_stats_files {
    const char *stats; // the file the management software reads
    const char *copy;  // the copy of its earlier content read while rebuilding
};
extern const tr_stats_files tr_default_stats_files;

// Rebuilds the result file from its earlier content: line 1 hop, line 2 the
// response total, line 3 the hop count, the earlier hop blocks, and (hop not
// 0) the block of this hop with the times of its first min(probes, 3) probes.
void traceroute_write_stats(const tr_stats_files *files, int hop, int probes, uint32_t response_total,
                            const tr_hop_result *result);
