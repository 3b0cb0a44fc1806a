// The probes of traceroute and the reading of what comes back, for both
// address families; kept free of sockets so that crafted and cut-off packets
// can be fed to them directly.
#include "ping.h"
#include "traceroute.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <string.h>

namespace {

// Stores v in network byte order, high byte first, one byte at a time, so p needs no alignment;
// 0x8124 becomes 81 24.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = v >> 8;
    p[1] = v & 0xFF;
}

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// A checksum of 0 goes out as its other one's-complement form.
void put_checksum(uint8_t *field, const uint8_t *data, size_t len)
{
    // The sum runs over the checksum field as well, so callers must zero it first. The result is
    // copied as it lies in memory, not passed through put16, because inet_checksum already yields
    // it in packet order.
    uint16_t sum = inet_checksum(data, len);
    // In UDP a transmitted 0 means that no checksum was computed, so a computed 0 has to go out as
    // 0xFFFF, which a receiver sums to the same result.
    if (sum == 0)
        sum = 0xFFFF;
    memcpy(field, &sum, 2);
}

// Depends on optlen, so tr_build_probe must have set it first.
uint8_t *transport_header(const tr_probe *p)
{
    return p->packet + TR_IP_HEADER + p->optlen;
}

// The UDP checksum covers a pseudo header (source, destination, protocol,
// length) that is written for the moment into the 12 header bytes just
// before the UDP header, so that one pass over contiguous bytes does.
void put_udp_checksum(tr_probe *p, uint8_t *udp, uint16_t udp_len)
{
    enum { PSEUDO = 12 };
    uint8_t *pseudo = udp - PSEUDO;
    uint8_t saved[PSEUDO];
    // Without options these 12 bytes are bytes 8 to 19 of the IP header, from the TTL to the
    // destination; with a source route they are the end of the options. They must be restored
    // before the IP header checksum is taken.
    memcpy(saved, pseudo, PSEUDO);
    memcpy(pseudo, &p->source, 4);
    // The final target goes in here, not first_hop: with a source route the datagram carries the
    // target as its destination by the time it is delivered and checked.
    memcpy(pseudo + 4, &p->target, 4);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_UDP;
    put16(pseudo + 10, udp_len);
    put_checksum(udp + 6, pseudo, PSEUDO + udp_len);
    memcpy(pseudo, saved, PSEUDO);
}

} // namespace

// Four bytes for the padding NOP and the option's type, length and pointer, plus four for each
// address. The route holds count - 1 gateways and the target, so 2 gateways give 4 + 2 * 4 = 12.
uint32_t tr_option_length(int gateways)
{
    return gateways ? (uint32_t)(gateways + 1) * 4 : 0;
}

// Fills in what stays the same for all probes of a run; tr_stamp_probe adds the rest before each
// send. The caller has set packet, length, icmp, ident, source and target, and length must already
// include tr_option_length(count).
void tr_build_probe(tr_probe *p, int tos, bool dont_fragment, const struct in_addr *gateways, int count)
{
    uint8_t *ip = p->packet;
    memset(ip, 0, p->length);
    p->optlen = tr_option_length(count);
    // Version 4 and the header length in 32-bit words: 20 bytes give 0x45, and 12 bytes of options
    // make it 0x48.
    ip[0] = 0x40 | ((TR_IP_HEADER + p->optlen) / 4);
    ip[1] = (uint8_t)tos;
    put16(ip + 2, (uint16_t)p->length);
    put16(ip + 6, dont_fragment ? IP_DF : 0);
    ip[9] = p->icmp ? IPPROTO_ICMP : IPPROTO_UDP;
    memcpy(ip + 12, &p->source, 4);
    p->first_hop = count ? gateways[0] : p->target;
    memcpy(ip + 16, &p->first_hop, 4);
    if (count) {
        // The route still to go: the further gateways, then the target.
        uint8_t *opt = ip + TR_IP_HEADER;
        // The NOP moves the option's three leading bytes so that the addresses start on a 4-byte
        // boundary.
        opt[0] = IPOPT_NOP;
        opt[1] = IPOPT_LSRR;
        // The option length leaves out the NOP: 11 for two gateways, while optlen is 12.
        opt[2] = (uint8_t)(3 + 4 * count);
        opt[3] = 4;
        // Starts at 1 because gateways[0] is already the destination address in the IP header.
        for (int i = 1; i < count; i++)
            memcpy(opt + 4 * i, &gateways[i], 4);
        memcpy(opt + 4 * count, &p->target, 4);
    }
    uint8_t *t = transport_header(p);
    if (p->icmp) {
        t[0] = ICMP_ECHO;
        put16(t + 4, p->ident);
    } else {
        put16(t, p->ident);
        put16(t + 4, (uint16_t)(p->length - p->optlen - TR_IP_HEADER));
    }
}

// Can be called again and again on one built packet: it overwrites each field that depends on seq
// or ttl and then renews the checksums. With ident 0x8123 and base port 33434, seq 1 gives IP
// identifier 0x8124 and destination port 33435; both wrap at 16 bits.
void tr_stamp_probe(tr_probe *p, uint32_t seq, int ttl)
{
    uint8_t *ip = p->packet;
    uint8_t *t = transport_header(p);
    uint8_t *data = t + TR_TRANSPORT_HEADER;
    uint16_t transport_len = (uint16_t)(p->length - p->optlen - TR_IP_HEADER);
    ip[8] = (uint8_t)ttl;
    put16(ip + 4, (uint16_t)(p->ident + seq));
    data[0] = (uint8_t)seq;
    data[1] = (uint8_t)ttl;
    if (p->icmp) {
        put16(t + 6, (uint16_t)seq);
        // An ICMP checksum is mandatory, so it is computed whatever p->checksums says. It comes
        // after the sequence number and data bytes, which it covers.
        memset(t + 2, 0, 2);
        put_checksum(t + 2, t, transport_len);
    } else {
        put16(t + 2, (uint16_t)(p->base_port + seq));
        // Zeroed even without checksums: a UDP checksum of 0 is valid in IPv4 and means none.
        memset(t + 6, 0, 2);
        if (p->checksums)
            put_udp_checksum(p, t, transport_len);
    }
    memset(ip + 10, 0, 2);
    if (p->checksums)
        put_checksum(ip + 10, ip, TR_IP_HEADER + p->optlen);
}

// Sorts an incoming IPv4 packet by how far it can be parsed and whether it answers probe seq. Each
// early return leaves kind at the stage reached: TR_SHORT until a whole ICMP header is there, then
// TR_OTHER until a match is proven.
void tr_read_reply(const uint8_t *pkt, int len, const tr_probe *p, uint32_t seq, tr_reply *r)
{
    memset(r, 0, sizeof(*r));
    r->kind = TR_SHORT;
    if (len < TR_IP_HEADER)
        return;
    int hlen = (pkt[0] & 0x0F) * 4;
    r->ip_hlen = hlen;
    if (hlen < TR_IP_HEADER || len < hlen + ICMP_MINLEN)
        return;
    const uint8_t *icmp = pkt + hlen;
    r->kind = TR_OTHER;
    r->icmp_len = len - hlen;
    r->type = icmp[0];
    r->code = icmp[1];
    r->ttl = pkt[8];
    memcpy(&r->dst, pkt + 16, 4);
    if (r->code == ICMP_FRAG_NEEDED)
        r->mtu = get16(icmp + 6);

    // Other ICMP types stop here as TR_OTHER, with type, code and lengths already filled in for
    // the caller.
    bool echo_reply = r->type == ICMP_ECHOREPLY;
    if (!(r->type == ICMP_TIME_EXCEEDED && r->code == ICMP_EXC_TTL) && r->type != ICMP_DEST_UNREACH &&
        !echo_reply)
        return;
    if (echo_reply) {
        if (p->icmp && get16(icmp + 4) == p->ident && get16(icmp + 6) == (uint16_t)seq)
            r->kind = TR_ECHO_REPLY;
        return;
    }
    // The packet quoted after the ICMP header: its IP header and the first
    // 8 bytes of its transport header are all that is read.
    const uint8_t *q = icmp + ICMP_MINLEN;
    int qlen = r->icmp_len - ICMP_MINLEN;
    if (qlen < TR_IP_HEADER)
        return;
    // The quoted header is the probe's own and may carry options, so its length is read from the
    // quote. With a plain header at least 28 quoted bytes are needed.
    int qhlen = (q[0] & 0x0F) * 4;
    if (qhlen < TR_IP_HEADER || qlen < qhlen + TR_TRANSPORT_HEADER)
        return;
    const uint8_t *qt = q + qhlen;
    bool ours;
    // Must mirror what tr_stamp_probe wrote, including the 16-bit wrap. Comparing the sequence as
    // well keeps a late answer to an earlier probe from being taken for this one.
    if (p->icmp)
        ours = q[9] == IPPROTO_ICMP && get16(qt + 4) == p->ident && get16(qt + 6) == (uint16_t)seq;
    else
        ours = q[9] == IPPROTO_UDP && get16(qt) == p->ident &&
               get16(qt + 2) == (uint16_t)(p->base_port + seq);
    if (ours)
        r->kind = r->type == ICMP_TIME_EXCEEDED ? TR_TIME_EXCEEDED : TR_UNREACHABLE;
}

// Writes the mark printed after a probe's time and returns how the reply counts towards ending the
// trace. buf must hold at least one byte.
int tr_annotation(const tr_reply *r, char *buf, size_t size)
{
    const char *text = "";
    int counts = TR_COUNTS_UNREACHABLE;
    buf[0] = '\0';
    if (r->kind == TR_TIME_EXCEEDED)
        return TR_COUNTS_NOTHING;
    // Has to come before the switch: an echo reply has code 0, which would otherwise read as
    // ICMP_NET_UNREACH.
    if (r->kind == TR_ECHO_REPLY || r->code == ICMP_PORT_UNREACH) {
        snprintf(buf, size, "%s", r->ttl <= 1 ? " !" : "");
        return TR_COUNTS_REACHED;
    }
    switch (r->code) {
    case ICMP_NET_UNREACH: text = " !N"; break;
    case ICMP_HOST_UNREACH: text = " !H"; break;
    case ICMP_PROT_UNREACH: text = " !P"; counts = TR_COUNTS_REACHED; break;
    case ICMP_FRAG_NEEDED:
        snprintf(buf, size, " !F-%d", (int)r->mtu);
        return counts;
    case ICMP_SR_FAILED: text = " !S"; break;
    case ICMP_NET_UNKNOWN:
    case ICMP_HOST_UNKNOWN: text = " !U"; break;
    case ICMP_HOST_ISOLATED: text = " !I"; break;
    case ICMP_NET_ANO:
    case ICMP_PKT_FILTERED: text = " !A"; break;
    case ICMP_HOST_ANO:
    case ICMP_PREC_CUTOFF: text = " !C"; break;
    case ICMP_NET_UNR_TOS:
    case ICMP_HOST_UNR_TOS: text = " !T"; break;
    case ICMP_PREC_VIOLATION: text = " !V"; break;
    default:
        snprintf(buf, size, " !<%d>", r->code);
        return counts;
    }
    snprintf(buf, size, "%s", text);
    return counts;
}

const char *tr_icmp_type_name(int type)
{
    // The index is the ICMP type, so unnamed types need their placeholders. The width of 17 just
    // fits "Dest Unreachable" with its terminator.
    static const char names[][17] = {
        "Echo Reply", "ICMP 1", "ICMP 2", "Dest Unreachable", "Source Quench", "Redirect",
        "ICMP 6", "ICMP 7", "Echo", "Router Advert", "Router Solicit", "Time Exceeded",
        "Param Problem", "Timestamp", "Timestamp Reply", "Info Request", "Info Reply",
        "Mask Request", "Mask Reply",
    };
    if (type < 0 || type >= (int)(sizeof(names) / sizeof(names[0])))
        return "OUT-OF-RANGE";
    return names[type];
}

void tr_dump_probe(FILE *out, const uint8_t *p, int len)
{
    fprintf(out, "[ %d bytes", len);
    int i = 0, items = 0;
    for (; i + 1 < len; i += 2, items++) {
        if (items % 8 == 0)
            fputs("\n\t", out);
        fprintf(out, " %04x", get16(p + i));
    }
    // An odd length leaves one byte, printed as two digits. With 17 bytes it is item 8 and opens a
    // new row.
    if (i < len) {
        if (items % 8 == 0)
            fputs("\n\t", out);
        fprintf(out, " %02x", p[i]);
    }
    fputs("]\n", out);
}

void tr_dump_words(FILE *out, const uint8_t *msg, int len, int first_index)
{
    // Starts after the 8-byte ICMP header; a trailing piece of fewer than 4 bytes is not printed.
    for (int off = 8, index = first_index; off + 4 <= len; off += 4, index += 4)
        fprintf(out, "%2d: x%8.8x\n", index,
                (unsigned)msg[off] << 24 | (unsigned)msg[off + 1] << 16 | (unsigned)msg[off + 2] << 8 |
                    msg[off + 3]);
}

// Picks the interface of the longest matching route that is up. Returns 0 with name filled, -1
// when nothing matches and -2 at a malformed line, even if an earlier line matched and name has
// been written.
int tr_route_interface(FILE *routes, struct in_addr target, char *name, size_t size)
{
    char line[512];
    char ifname[256];
    unsigned dest, flags, mask;
    bool found = false;
    uint32_t best_mask = 0;
    bool first = true;
    while (fgets(line, sizeof(line), routes)) {
        bool header = first && strncmp(line, "Iface", 5) == 0;
        first = false;
        if (header)
            continue;
        if (sscanf(line, "%255s %x %*s %x %*s %*s %*s %x", ifname, &dest, &flags, &mask) != 4)
            return -2;
        // The table prints addresses as raw memory words, so they compare directly with s_addr,
        // without swapping.
        if ((mask & target.s_addr) != dest || !(flags & RTF_UP))
            continue;
        // Host order makes a longer prefix a larger number, which the comparison of masks relies
        // on.
        uint32_t m = ntohl(mask);
        if (!found || m > best_mask || best_mask == 0) {
            found = true;
            best_mask = m;
            snprintf(name, size, "%s", ifname);
        }
    }
    return found ? 0 : -1;
}

// msg starts at the ICMPv6 header. Returns TR6_TIME_EXCEEDED, the unreachable code plus one, or
// TR6_NOT_ANSWER. sent is filled before ident and seq are compared, so it is meaningful only when
// an answer is reported.
int tr6_read_answer(const uint8_t *msg, size_t len, uint32_t ident, uint32_t seq, tr6_payload *sent)
{
    enum { QUOTED = 8, IP6_HEADER = 40, FRAGMENT_HEADER = 8, UDP_HEADER = 8, NEXT_HEADER = QUOTED + 6 };
    if (len < QUOTED)
        return TR6_NOT_ANSWER;
    int type = msg[0], code = msg[1];
    if (!(type == ICMP6_TIME_EXCEEDED && code == ICMP6_TIME_EXCEED_TRANSIT) && type != ICMP6_DST_UNREACH)
        return TR6_NOT_ANSWER;
    size_t udp = QUOTED + IP6_HEADER;
    if (len < udp)
        return TR6_NOT_ANSWER;
    int next = msg[NEXT_HEADER];
    // A fragmented probe is quoted with a fragment header between IPv6 and UDP. Its first byte
    // names the protocol that follows, and the UDP header moves from offset 48 to 56.
    if (next == IPPROTO_FRAGMENT) {
        if (len < udp + FRAGMENT_HEADER)
            return TR6_NOT_ANSWER;
        next = msg[udp];
        udp += FRAGMENT_HEADER;
    }
    if (next != IPPROTO_UDP || len < udp + UDP_HEADER + sizeof(*sent))
        return TR6_NOT_ANSWER;
    memcpy(sent, msg + udp + UDP_HEADER, sizeof(*sent));
    if (sent->ident != ident || sent->seq != seq)
        return TR6_NOT_ANSWER;
    // Adding one keeps code 0 (no route) apart from a plain zero.
    return type == ICMP6_TIME_EXCEEDED ? TR6_TIME_EXCEEDED : code + 1;
}
