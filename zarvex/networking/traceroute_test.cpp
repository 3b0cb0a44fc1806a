// The traceroute probe bytes, the reading of crafted and cut-off answers
// (IPv4 and IPv6), the annotations, the verbose dumps, the route choice and
// the result file.
#include "traceroute.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

// The text must be a valid dotted address; the result of inet_pton is not checked.
in_addr ip(const char *text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// One's-complement sum of big-endian words, folded (not inverted).
uint32_t ones_sum(const bytes &b, size_t from, size_t len, uint32_t sum = 0)
{
    // Even offsets count as high bytes, so an odd last byte is summed as if followed by a zero, as
    // the Internet checksum requires. A sum carried in from an earlier block is right only if that
    // block had an even length.
    for (size_t i = 0; i < len; i++)
        sum += (i % 2 == 0) ? b[from + i] << 8 : b[from + i];
    // Folding repeats because adding the carry can itself carry. Data that includes its own
    // correct checksum ends up as 0xFFFF, which is what the tests look for.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

void append(bytes &to, const void *from, size_t len)
{
    size_t at = to.size();
    to.resize(at + len);
    // With nothing to add, to[at] would be one past the end, so the copy is skipped.
    if (len)
        memcpy(&to[at], from, len);
}

unsigned be16(const bytes &b, size_t at)
{
    return b[at] << 8 | b[at + 1];
}

// A probe together with the buffer it is built in. p.packet points into buf, so the fixture must
// stay where it was made: a copy's p would still point at the first object's bytes. The
// constructor runs tr_build_probe, and the tests then call tr_stamp_probe themselves.
struct probe_fixture {
    bytes buf;
    tr_probe p;

    probe_fixture(uint32_t length, bool icmp, bool checksums = true, std::vector<in_addr> gateways = {})
        : buf(length)
    {
        memset(&p, 0, sizeof(p));
        p.packet = buf.data();
        // The whole packet, source route included, so a test with gateways adds tr_option_length
        // to the length it passes.
        p.length = length;
        p.icmp = icmp;
        p.checksums = checksums;
        // The high bit is set, so a byte that was sign-extended or swapped on the way would show
        // up in the comparisons.
        p.ident = 0x8123;
        p.base_port = 33434;
        p.source = ip("198.51.100.17");
        p.target = ip("203.0.113.2");
        tr_build_probe(&p, 0x10, true, gateways.data(), (int)gateways.size());
    }

    size_t transport() const { return TR_IP_HEADER + p.optlen; }

    // The UDP checksum check over the pseudo header and the datagram.
    bool udp_checksum_ok() const
    {
        size_t t = transport();
        size_t ulen = p.length - t;
        // Starts zeroed, which also supplies the zero byte before the protocol number.
        bytes pseudo(12);
        memcpy(&pseudo[0], &p.source, 4);
        // The final target even when the IP header names a gateway, matching the pseudo header
        // that put_udp_checksum builds.
        memcpy(&pseudo[4], &p.target, 4);
        pseudo[9] = 17;
        pseudo[10] = ulen >> 8;
        pseudo[11] = ulen & 0xFF;
        uint32_t s = ones_sum(pseudo, 0, 12);
        // The datagram starts on an even offset, so its words line up.
        return ones_sum(buf, t, ulen, s) == 0xFFFF;
    }
};

// Checks each header field at its fixed offset: 20 bytes of IP header, 8 of UDP header and 10 of
// data make 38, so the UDP length is 18.
TEST(TracerouteProbe, DefaultUdpProbe)
{
    probe_fixture f(TR_MIN_PACKET, false);
    tr_stamp_probe(&f.p, 1, 1);
    const bytes &b = f.buf;
    EXPECT_EQ(b.size(), 38u);
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(b[1], 0x10); // type of service
    EXPECT_EQ(be16(b, 2), 38u);
    EXPECT_EQ(be16(b, 4), 0x8124u); // identifier + sequence
    EXPECT_EQ(be16(b, 6), 0x4000u); // don't fragment
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], 17);
    EXPECT_EQ(ones_sum(b, 0, 20), 0xFFFFu) << "IP header checksum";
    EXPECT_EQ(be16(b, 20), 0x8123u);
    EXPECT_EQ(be16(b, 22), 33435u);
    EXPECT_EQ(be16(b, 24), 18u);
    EXPECT_TRUE(f.udp_checksum_ok());
    EXPECT_EQ(b[28], 1); // sequence
    EXPECT_EQ(b[29], 1); // TTL

    // The next probe: the ports count on across hops, the TTL follows.
    tr_stamp_probe(&f.p, 300, 7);
    // The second stamp goes over the first in the same buffer, so leftovers of the old checksums
    // would break the sums checked below.
    EXPECT_EQ(be16(b, 22), (33434u + 300) & 0xFFFF);
    EXPECT_EQ(b[8], 7);
    // The data byte keeps just the low 8 bits, 300 - 256 = 44, while the port carries the whole
    // sequence number.
    EXPECT_EQ(b[28], 300 & 0xFF);
    EXPECT_EQ(b[29], 7);
    EXPECT_EQ(ones_sum(b, 0, 20), 0xFFFFu);
    EXPECT_TRUE(f.udp_checksum_ok());
}

TEST(TracerouteProbe, ChecksumsOfOddLengthsAndWithoutChecksums)
{
    // Odd lengths end in half a word, which the checksum must pad; 1001 adds a long run of zero
    // data.
    for (uint32_t len : {39u, 40u, 41u, 1001u}) {
        probe_fixture f(len, false);
        // Restamps one packet 39 times with changing sequence numbers and TTLs from 1 to 30, so
        // both checksum fields must be cleared each time before they are summed again.
        for (uint32_t seq = 1; seq < 40; seq++) {
            tr_stamp_probe(&f.p, seq, seq % 30 + 1);
            ASSERT_TRUE(f.udp_checksum_ok()) << len << " " << seq;
            ASSERT_EQ(ones_sum(f.buf, 0, 20), 0xFFFFu);
        }
    }
    // With checksums off, both fields must be left at zero.
    probe_fixture off(39, false, false);
    tr_stamp_probe(&off.p, 1, 1);
    EXPECT_EQ(be16(off.buf, 10), 0u);
    EXPECT_EQ(be16(off.buf, 26), 0u);
}

TEST(TracerouteProbe, IcmpProbeAlwaysHasItsChecksum)
{
    // Checksums are switched off here, yet the ICMP sum must still be right. The message is 41 -
    // 20 = 21 bytes long, so the odd last byte is covered too.
    probe_fixture f(41, true, false);
    tr_stamp_probe(&f.p, 5, 3);
    const bytes &b = f.buf;
    EXPECT_EQ(b[9], 1);
    EXPECT_EQ(b[20], 8);
    EXPECT_EQ(b[21], 0);
    EXPECT_EQ(be16(b, 24), 0x8123u);
    EXPECT_EQ(be16(b, 26), 5u);
    EXPECT_EQ(ones_sum(b, 20, 21), 0xFFFFu);
    EXPECT_EQ(b[28], 5);
    EXPECT_EQ(b[29], 3);
}

TEST(TracerouteProbe, LooseSourceRouteInTheHeader)
{
    // Two gateways add 12 bytes: 38 + 12 = 50. The first gateway becomes the destination address,
    // and the option lists the second gateway and then the target.
    probe_fixture f(TR_MIN_PACKET + tr_option_length(2), false, true,
                    {ip("192.0.2.10"), ip("192.0.2.20")});
    tr_stamp_probe(&f.p, 1, 1);
    const bytes &b = f.buf;
    EXPECT_EQ(f.p.optlen, 12u);
    EXPECT_EQ(b.size(), 50u);
    // Eight 32-bit words, a header of 32 bytes, so the UDP header is expected at offset 32 and the
    // header sum runs over all 32 bytes.
    EXPECT_EQ(b[0], 0x48);
    EXPECT_EQ(f.p.first_hop.s_addr, ip("192.0.2.10").s_addr);
    EXPECT_EQ(bytes(b.begin() + 16, b.begin() + 20), (bytes{192, 0, 2, 10}));
    EXPECT_EQ(bytes(b.begin() + 20, b.begin() + 32),
              (bytes{1, 131, 11, 4, 192, 0, 2, 20, 203, 0, 113, 2}));
    EXPECT_EQ(ones_sum(b, 0, 32), 0xFFFFu);
    EXPECT_EQ(be16(b, 32), 0x8123u);
    EXPECT_EQ(be16(b, 36), 18u);
    EXPECT_TRUE(f.udp_checksum_ok()) << "the pseudo header names the final target";
    EXPECT_EQ(tr_option_length(0), 0u);
    // Eight gateways make a header of 20 + 36 = 56 bytes, within the 60 that the 4-bit length
    // field can express.
    EXPECT_EQ(tr_option_length(8), 36u);
}

// ---- answers -------------------------------------------------------------------

// An ICMP message from a router: outer IP header, ICMP header, then the
// first quote_len bytes of the probe.
bytes icmp_answer(const bytes &probe, int type, int code, size_t quote_len, int ttl = 64, uint16_t rest = 0)
{
    // Both checksums stay zero because tr_read_reply does not verify them.
    bytes m(20 + 8);
    m[0] = 0x45;
    m[8] = (uint8_t)ttl;
    m[9] = 1;
    memcpy(&m[12], "\xc6\x33\x64\x12", 4);
    memcpy(&m[16], "\xc6\x33\x64\x11", 4);
    m[20] = (uint8_t)type;
    m[21] = (uint8_t)code;
    // The last two bytes of the ICMP header: the next-hop MTU in a "fragmentation needed" message,
    // the sequence number in an echo reply.
    m[26] = rest >> 8;
    m[27] = rest & 0xFF;
    append(m, probe.data(), std::min(quote_len, probe.size()));
    return m;
}

// Runs tr_read_reply on the first len bytes of pkt and returns the kind. len must not exceed
// pkt.size(), since that many bytes are copied out of it. Pass r to look at the other fields as
// well.
int kind_of(const bytes &pkt, size_t len, const tr_probe &p, uint32_t seq, tr_reply *r = nullptr)
{
    tr_reply local;
    r = r ? r : &local;
    // Exactly len bytes on the heap, so that a read past them shows under a sanitizer.
    uint8_t *copy = (uint8_t *)malloc(len ? len : 1);
    memcpy(copy, pkt.data(), len);
    tr_read_reply(copy, (int)len, &p, seq, r);
    free(copy);
    return r->kind;
}

// One crafted answer and the kind expected for it. The type and code are those of the router's
// message, not of the probe.
struct reply_row {
    const char *name;
    bool icmp_mode;
    int type, code;
    size_t quote;  // bytes of the probe quoted
    uint32_t seq;  // sequence asked for (the probe carries 9)
    int kind;
};

// The quotes sit around the smallest usable size, 20 bytes of IP header plus 8 of transport
// header. A quote of 26 bytes in ICMP mode still holds the identifier but not the sequence number,
// so it must not match.
const reply_row reply_rows[] = {
    {"time exceeded, whole probe", false, 11, 0, 38, 9, TR_TIME_EXCEEDED},
    {"time exceeded quoting 8 bytes", false, 11, 0, 28, 9, TR_TIME_EXCEEDED},
    {"time exceeded quoting 4 bytes", false, 11, 0, 24, 9, TR_OTHER},
    {"reassembly time exceeded", false, 11, 1, 38, 9, TR_OTHER},
    {"port unreachable", false, 3, 3, 38, 9, TR_UNREACHABLE},
    {"answer to an earlier probe", false, 11, 0, 38, 8, TR_OTHER},
    {"redirect", false, 5, 1, 38, 9, TR_OTHER},
    {"source quench", false, 4, 0, 38, 9, TR_OTHER},
    {"echo reply in UDP mode", false, 0, 0, 38, 9, TR_OTHER},
    {"ICMP mode time exceeded", true, 11, 0, 38, 9, TR_TIME_EXCEEDED},
    {"ICMP mode quote of 8 bytes", true, 11, 0, 28, 9, TR_TIME_EXCEEDED},
    {"ICMP mode quote of 6 bytes", true, 11, 0, 26, 9, TR_OTHER},
    {"ICMP mode other sequence", true, 3, 1, 38, 10, TR_OTHER},
};

TEST(TracerouteReply, ClassifiesQuotedProbes)
{
    for (const reply_row &row : reply_rows) {
        probe_fixture f(TR_MIN_PACKET, row.icmp_mode);
        // The probe always carries sequence 9; rows that ask for 8 or 10 stand for an answer that
        // belongs to another probe.
        tr_stamp_probe(&f.p, 9, 4);
        bytes pkt = icmp_answer(f.buf, row.type, row.code, row.quote);
        tr_reply r;
        EXPECT_EQ(kind_of(pkt, pkt.size(), f.p, row.seq, &r), row.kind) << row.name;
        // These fields must be filled in for TR_OTHER too, not just for answers that match.
        EXPECT_EQ(r.icmp_len, (int)pkt.size() - 20) << row.name;
        EXPECT_EQ(r.ttl, 64) << row.name;
        EXPECT_EQ(r.dst.s_addr, ip("198.51.100.17").s_addr) << row.name;
    }
}

TEST(TracerouteReply, ForeignAndMalformedQuotes)
{
    probe_fixture f(TR_MIN_PACKET, false);
    tr_stamp_probe(&f.p, 9, 4);
    bytes other = f.buf;
    // Turns the identifier 0x8123 into 0x8122; everything else still matches, so the source port
    // alone must decide.
    other[21] ^= 1; // another traceroute's source port
    EXPECT_EQ(kind_of(icmp_answer(other, 11, 0, 38), 66, f.p, 9), TR_OTHER);
    other = f.buf;
    other[9] = 6; // not UDP
    EXPECT_EQ(kind_of(icmp_answer(other, 11, 0, 38), 66, f.p, 9), TR_OTHER);
    other = f.buf;
    other[0] = 0x44; // quoted header length below 20
    EXPECT_EQ(kind_of(icmp_answer(other, 11, 0, 38), 66, f.p, 9), TR_OTHER);
    other[0] = 0x4F; // quoted header of 60 bytes: more than was quoted
    EXPECT_EQ(kind_of(icmp_answer(other, 11, 0, 38), 66, f.p, 9), TR_OTHER);

    // The outer header length is taken from the packet: options move the ICMP part.
    bytes pkt = icmp_answer(f.buf, 11, 0, 38);
    // A header length of 6 words, 24 bytes. The four bytes inserted after the fixed header push
    // the ICMP message from offset 20 to 24.
    pkt[0] = 0x46;
    bytes tail(pkt.begin() + 20, pkt.end());
    pkt.resize(20);
    append(pkt, "\x01\x01\x01\x00", 4);
    append(pkt, tail.data(), tail.size());
    EXPECT_EQ(kind_of(pkt, pkt.size(), f.p, 9), TR_TIME_EXCEEDED);
    pkt[0] = 0x4F; // claims 60 bytes of header, more than arrived with ICMP
    // A 60-byte header needs 68 bytes to hold an ICMP header as well, so 67 is one too few. The
    // packet has 70 bytes, which keeps the copy in kind_of within it.
    EXPECT_EQ(kind_of(pkt, 60 + 7, f.p, 9), TR_SHORT);
    // Three words, 12 bytes, is less than the fixed IP header.
    pkt[0] = 0x43;
    EXPECT_EQ(kind_of(pkt, pkt.size(), f.p, 9), TR_SHORT);
}

TEST(TracerouteReply, EchoRepliesInIcmpMode)
{
    probe_fixture f(TR_MIN_PACKET, true);
    tr_stamp_probe(&f.p, 9, 4);
    // No quote at all: an echo reply is matched by its own header, so 28 bytes are enough. The
    // identifier and sequence number are written in below.
    bytes reply = icmp_answer(f.buf, 0, 0, 0, 1);
    reply[24] = 0x81;
    reply[25] = 0x23;
    reply[27] = 9;
    tr_reply r;
    EXPECT_EQ(kind_of(reply, reply.size(), f.p, 9, &r), TR_ECHO_REPLY);
    EXPECT_EQ(r.ttl, 1);
    // One field at a time is made wrong, first the sequence number and then the identifier, to
    // show that both have to match.
    reply[27] = 8;
    EXPECT_EQ(kind_of(reply, reply.size(), f.p, 9), TR_OTHER);
    reply[27] = 9;
    reply[25] = 0x24;
    EXPECT_EQ(kind_of(reply, reply.size(), f.p, 9), TR_OTHER);
}

TEST(TracerouteReply, TruncatedAnswersAreNeverReadPast)
{
    for (bool icmp : {false, true}) {
        probe_fixture f(TR_MIN_PACKET, icmp);
        tr_stamp_probe(&f.p, 9, 4);
        bytes pkt = icmp_answer(f.buf, 3, 4, 38, 64, 1400);
        // Tries each cut from nothing to the whole packet. Below 28 bytes there is no complete
        // ICMP header; below 56 the quote lacks its 20 + 8 bytes; from 56 on the probe is
        // recognised although its data is still cut.
        for (size_t len = 0; len <= pkt.size(); len++) {
            tr_reply r;
            int kind = kind_of(pkt, len, f.p, 9, &r);
            if (len < 28)
                EXPECT_EQ(kind, TR_SHORT) << len;
            else if (len < 28 + 28)
                EXPECT_EQ(kind, TR_OTHER) << len;
            else
                EXPECT_EQ(kind, TR_UNREACHABLE) << len;
            // The MTU lies in the ICMP header, so it is known as soon as that is complete, whether
            // or not the quote can be used.
            if (len >= 28)
                EXPECT_EQ(r.mtu, 1400u);
        }
    }
}

TEST(TracerouteReply, Annotations)
{
    // One reply as tr_annotation sees it, with the text and verdict expected. The rows go through
    // unreachable codes 0 to 15 one by one, then two values that have no name of their own and are
    // printed as numbers.
    struct row {
        int kind, code, ttl;
        const char *text;
        int counts;
    } rows[] = {
        {TR_TIME_EXCEEDED, 0, 64, "", TR_COUNTS_NOTHING},
        {TR_ECHO_REPLY, 0, 62, "", TR_COUNTS_REACHED},
        {TR_ECHO_REPLY, 0, 1, " !", TR_COUNTS_REACHED},
        {TR_UNREACHABLE, 3, 62, "", TR_COUNTS_REACHED},
        {TR_UNREACHABLE, 3, 0, " !", TR_COUNTS_REACHED},
        {TR_UNREACHABLE, 0, 64, " !N", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 1, 64, " !H", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 2, 64, " !P", TR_COUNTS_REACHED},
        {TR_UNREACHABLE, 4, 64, " !F-1280", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 5, 64, " !S", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 6, 64, " !U", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 7, 64, " !U", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 8, 64, " !I", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 9, 64, " !A", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 13, 64, " !A", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 10, 64, " !C", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 15, 64, " !C", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 11, 64, " !T", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 12, 64, " !T", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 14, 64, " !V", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 16, 64, " !<16>", TR_COUNTS_UNREACHABLE},
        {TR_UNREACHABLE, 255, 64, " !<255>", TR_COUNTS_UNREACHABLE},
    };
    for (const row &w : rows) {
        tr_reply r;
        memset(&r, 0, sizeof(r));
        r.kind = w.kind;
        // Kept consistent with the kind, as tr_read_reply would leave it.
        r.type = w.kind == TR_TIME_EXCEEDED ? 11 : w.kind == TR_ECHO_REPLY ? 0 : 3;
        r.code = w.code;
        r.ttl = w.ttl;
        // Set for code 4 alone, where it becomes the number in " !F-1280".
        r.mtu = w.code == 4 ? 1280 : 0;
        char buf[24];
        EXPECT_EQ(tr_annotation(&r, buf, sizeof(buf)), w.counts) << w.code;
        EXPECT_STREQ(buf, w.text) << w.code;
    }
}

// ---- dumps ---------------------------------------------------------------------

std::string dump(void (*fn)(FILE *))
{
    char *text = nullptr;
    size_t size = 0;
    // The stream allocates and grows the buffer itself. text and size are reliable only after the
    // fclose, and the buffer is then this function's to free.
    FILE *f = open_memstream(&text, &size);
    fn(f);
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(TracerouteDump, ProbeAndWords)
{
    // Static because dump takes a plain function pointer: the lambdas may not capture, but they
    // can use a static variable.
    static bytes b;
    b.clear();
    // Multiples of 17 give 00, 11, 22 up to ff, so a misplaced byte is easy to see. From the 17th
    // on the value wraps: 16 * 17 = 272 is stored as 0x10.
    for (int i = 0; i < 19; i++)
        b.push_back((uint8_t)(i * 17));
    EXPECT_EQ(dump([](FILE *f) { tr_dump_probe(f, b.data(), 19); }),
              "[ 19 bytes\n\t 0011 2233 4455 6677 8899 aabb ccdd eeff\n\t 1021 32]\n");
    // Exactly one full row: no empty second row may be started.
    EXPECT_EQ(dump([](FILE *f) { tr_dump_probe(f, b.data(), 16); }),
              "[ 16 bytes\n\t 0011 2233 4455 6677 8899 aabb ccdd eeff]\n");
    EXPECT_EQ(dump([](FILE *f) { tr_dump_probe(f, b.data(), 17); }),
              "[ 17 bytes\n\t 0011 2233 4455 6677 8899 aabb ccdd eeff\n\t 10]\n");
    // Words are read at offsets 8 and 12; the three bytes from 16 on do not make a word and are
    // left out.
    EXPECT_EQ(dump([](FILE *f) { tr_dump_words(f, b.data(), 19, 4); }),
              " 4: x8899aabb\n 8: xccddeeff\n");
    EXPECT_EQ(dump([](FILE *f) { tr_dump_words(f, b.data(), 16, 40); }), "40: x8899aabb\n44: xccddeeff\n");
    // Eleven bytes hold just three after the 8-byte header, so nothing is printed.
    EXPECT_EQ(dump([](FILE *f) { tr_dump_words(f, b.data(), 11, 4); }), "");
    EXPECT_STREQ(tr_icmp_type_name(3), "Dest Unreachable");
    EXPECT_STREQ(tr_icmp_type_name(18), "Mask Reply");
    // Type 18 is the last entry of the table; 19 and -1 are the nearest values outside it.
    EXPECT_STREQ(tr_icmp_type_name(19), "OUT-OF-RANGE");
    EXPECT_STREQ(tr_icmp_type_name(-1), "OUT-OF-RANGE");
}

// ---- route choice --------------------------------------------------------------

const char route_header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A /proc/net/route line: addresses as the kernel prints them (the bytes in
// memory order read as one host-order number).
std::string route_line(const char *iface, const char *dest, const char *mask, unsigned flags)
{
    char line[256];
    snprintf(line, sizeof(line), "%s\t%08X\t00000000\t%04X\t0\t0\t0\t%08X\t0\t0\t0\n", iface, ip(dest).s_addr,
             flags, ip(mask).s_addr);
    return line;
}

int pick(const std::string &text, const char *target, std::string *name)
{
    // Reads the string as a file. The cast drops const only to suit the signature, as the stream
    // is opened for reading.
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    // Starts empty, so name comes back empty when no route was chosen.
    char buf[64] = "";
    int rc = tr_route_interface(f, ip(target), buf, sizeof(buf));
    fclose(f);
    *name = buf;
    return rc;
}

TEST(TracerouteRoute, LongestUpRouteWins)
{
    std::string table = route_header + route_line("wan0", "0.0.0.0", "0.0.0.0", 3) +
                        route_line("lan0", "192.0.2.0", "255.255.255.0", 1) +
                        route_line("lan1", "192.0.2.128", "255.255.255.128", 1) +
                        route_line("down0", "192.0.2.192", "255.255.255.192", 0) +
                        route_line("lan2", "192.0.0.0", "255.255.0.0", 1);
    std::string name;
    EXPECT_EQ(pick(table, "192.0.2.5", &name), 0);
    EXPECT_EQ(name, "lan0");
    EXPECT_EQ(pick(table, "192.0.2.200", &name), 0);
    EXPECT_EQ(name, "lan1") << "a route that is down is not taken";
    EXPECT_EQ(pick(table, "192.0.9.9", &name), 0);
    EXPECT_EQ(name, "lan2");
    // Matches none of the specific routes and falls back to the default route.
    EXPECT_EQ(pick(table, "203.0.113.9", &name), 0);
    EXPECT_EQ(name, "wan0");

    // While the best is a default route, a later default route replaces it.
    std::string two = route_header + route_line("wan0", "0.0.0.0", "0.0.0.0", 3) +
                      route_line("wan1", "0.0.0.0", "0.0.0.0", 3);
    EXPECT_EQ(pick(two, "203.0.113.9", &name), 0);
    EXPECT_EQ(name, "wan1");
    // Without the header line the first line is a route too.
    EXPECT_EQ(pick(route_line("lan0", "192.0.2.0", "255.255.255.0", 1), "192.0.2.1", &name), 0);
    EXPECT_EQ(name, "lan0");
}

TEST(TracerouteRoute, NoRouteAndJunk)
{
    std::string name;
    std::string lan = route_header + route_line("lan0", "192.0.2.0", "255.255.255.0", 1);
    // Without a default route a target outside the table gives -1, just as a table holding nothing
    // but its header does.
    EXPECT_EQ(pick(lan, "203.0.113.9", &name), -1);
    EXPECT_EQ(pick(route_header, "203.0.113.9", &name), -1);
    // lan0 has already matched by then, yet the broken line after it still makes the whole lookup
    // fail.
    EXPECT_EQ(pick(lan + "lan1 zz\n", "192.0.2.1", &name), -2);
    // An empty line yields no fields and counts as malformed; it is not skipped.
    EXPECT_EQ(pick(lan + "\n", "192.0.2.1", &name), -2);
    // An interface name longer than the field is cut, never overflows.
    std::string name300(300, 'x');
    // The 300 characters fill the line buffer of route_line, so no address, flags or mask follow
    // the name. The scan finds one field instead of four, and the result is -2.
    EXPECT_EQ(pick(route_header + route_line(name300.c_str(), "192.0.2.0", "255.255.255.0", 1), "192.0.2.1",
                   &name),
              -2);
}

// ---- traceroute6 answers ---------------------------------------------------------

// An ICMPv6 message quoting a probe: IPv6 header, optional fragment header,
// UDP header, payload.
bytes icmp6_answer(int type, int code, uint32_t ident, uint32_t seq, bool fragment)
{
    // Eight bytes of ICMPv6 header and 40 of IPv6 header. With 8 bytes of UDP header and the
    // 16-byte payload a message has 72 bytes, or 80 with a fragment header.
    bytes m(8 + 40);
    m[0] = (uint8_t)type;
    m[1] = (uint8_t)code;
    m[8] = 0x60;
    // The next-header field of the quoted IPv6 header: 44 announces a fragment header, 17 goes
    // straight to UDP. In the fragmented case the 17 (0x11) is the first byte of the fragment
    // header.
    m[14] = fragment ? 44 : 17;
    if (fragment)
        append(m, "\x11\0\0\0\0\0\0\0", 8);
    m.resize(m.size() + 8); // UDP header
    // Laid out in memory just as tr6_read_answer copies it back, so no byte order conversion takes
    // place on either side.
    tr6_payload p = {ident, seq, 1000, 250000};
    append(m, &p, sizeof(p));
    return m;
}

int answer6(const bytes &m, size_t len, uint32_t ident, uint32_t seq, tr6_payload *sent = nullptr)
{
    tr6_payload local;
    // As in kind_of, the copy has exactly len bytes, so a read beyond them can be detected.
    uint8_t *copy = (uint8_t *)malloc(len ? len : 1);
    memcpy(copy, m.data(), len);
    int rc = tr6_read_answer(copy, len, ident, seq, sent ? sent : &local);
    free(copy);
    return rc;
}

TEST(Traceroute6Answer, Kinds)
{
    tr6_payload sent;
    EXPECT_EQ(answer6(icmp6_answer(3, 0, 77, 5, false), 72, 77, 5, &sent), TR6_TIME_EXCEEDED);
    // The send time must come back from the quoted payload unchanged.
    EXPECT_EQ(sent.sec, 1000u);
    EXPECT_EQ(sent.usec, 250000u);
    EXPECT_EQ(answer6(icmp6_answer(3, 0, 77, 5, true), 80, 77, 5), TR6_TIME_EXCEEDED);
    // Unreachable codes come back raised by one, so code 0 gives 1 and code 6 gives 7.
    for (int code : {0, 1, 3, 4, 6})
        EXPECT_EQ(answer6(icmp6_answer(1, code, 77, 5, false), 72, 77, 5), code + 1);
    EXPECT_EQ(answer6(icmp6_answer(3, 1, 77, 5, false), 72, 77, 5), TR6_NOT_ANSWER) << "fragment reassembly";
    EXPECT_EQ(answer6(icmp6_answer(2, 0, 77, 5, false), 72, 77, 5), TR6_NOT_ANSWER);
    // A wrong identifier and then a wrong sequence number, each with the other one right: both
    // must match.
    EXPECT_EQ(answer6(icmp6_answer(3, 0, 78, 5, false), 72, 77, 5), TR6_NOT_ANSWER);
    EXPECT_EQ(answer6(icmp6_answer(3, 0, 77, 4, false), 72, 77, 5), TR6_NOT_ANSWER);
    bytes tcp = icmp6_answer(3, 0, 77, 5, false);
    tcp[14] = 6;
    EXPECT_EQ(answer6(tcp, tcp.size(), 77, 5), TR6_NOT_ANSWER);
}

TEST(Traceroute6Answer, TruncatedMessagesAreNeverReadPast)
{
    for (bool fragment : {false, true}) {
        bytes m = icmp6_answer(1, 4, 77, 5, fragment);
        // No shortened message may count as an answer, since the payload ends with the last byte.
        // Only the full length gives 5, which is code 4 plus one.
        for (size_t len = 0; len <= m.size(); len++)
            EXPECT_EQ(answer6(m, len, 77, 5), len == m.size() ? 5 : TR6_NOT_ANSWER) << len;
    }
}

// ---- the result file -------------------------------------------------------------

class TracerouteStats : public ::testing::Test {
protected:
    // Gives each test its own empty directory, so the result file and its copy never touch those
    // in /var.
    void SetUp() override
    {
        // An array and not a string literal, because mkdtemp writes the chosen name into it.
        char tmpl[] = "/tmp/trstats.XXXXXX";
        dir = mkdtemp(tmpl);
        stats = dir + "/TRStats";
        copy = dir + "/TRStatsTmp";
        // The struct holds pointers into the two strings, so stats and copy must not be changed
        // after this.
        files = {stats.c_str(), copy.c_str()};
    }
    void TearDown() override
    {
        // Removing the entries needs write and search permission on the directory.
        chmod(dir.c_str(), 0755);
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string read_stats()
    {
        std::ifstream in(stats);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next call reads it.
    void put_stats(const std::string &text) { std::ofstream(stats) << text; }
    std::vector<std::string> entries()
    {
        std::vector<std::string> names;
        // -A also lists names that start with a dot, so a hidden leftover would be noticed.
        std::string cmd = "ls -A " + dir;
        FILE *p = popen(cmd.c_str(), "r");
        char line[256];
        while (fgets(line, sizeof(line), p))
            names.push_back(std::string(line, strcspn(line, "\n")));
        pclose(p);
        return names;
    }

    std::string dir, stats, copy;
    tr_stats_files files;
};

// Zeroes the whole struct first and cuts names that are too long for their fields.
tr_hop_result hop_result(const char *host, const char *address, uint32_t code, uint32_t a, uint32_t b, uint32_t c)
{
    tr_hop_result r;
    memset(&r, 0, sizeof(r));
    snprintf(r.host, sizeof(r.host), "%s", host);
    snprintf(r.address, sizeof(r.address), "%s", address);
    r.error_code = code;
    r.rtt[0] = a;
    r.rtt[1] = b;
    r.rtt[2] = c;
    return r;
}

TEST_F(TracerouteStats, GrowsByOneBlockPerHopAndEndsWithHopZero)
{
    tr_hop_result r1 = hop_result("r1.test", "198.51.100.18", 0, 1, 0, 2);
    // There is no earlier file yet, so the count is taken from the hop number.
    traceroute_write_stats(&files, 1, 3, 3, &r1);
    EXPECT_EQ(read_stats(), "1\nResponseTime: 3 ms\nRouteHopsNumber:1\n"
                            "hop: 1\nHopHost: r1.test\nHopHostAddress: 198.51.100.18\nHopErrorCode: 0\n"
                            "HopRTTimes: 1,0,2\n");
    tr_hop_result r2 = hop_result("*", "*", 0, 0, 0, 0);
    // From here on the count is the earlier one plus one, and five lines per counted hop are
    // copied over before the new block. The response time is printed as passed in, not added up
    // from the file.
    traceroute_write_stats(&files, 2, 3, 18, &r2);
    tr_hop_result r3 = hop_result("", "203.0.113.2", 3, 4, 5, 6);
    traceroute_write_stats(&files, 3, 3, 33, &r3);
    const std::string blocks =
        "hop: 1\nHopHost: r1.test\nHopHostAddress: 198.51.100.18\nHopErrorCode: 0\nHopRTTimes: 1,0,2\n"
        "hop: 2\nHopHost: *\nHopHostAddress: *\nHopErrorCode: 0\nHopRTTimes: 0,0,0\n"
        "hop: 3\nHopHost: \nHopHostAddress: 203.0.113.2\nHopErrorCode: 3\nHopRTTimes: 4,5,6\n";
    EXPECT_EQ(read_stats(), "3\nResponseTime: 33 ms\nRouteHopsNumber:3\n" + blocks);
    // Hop 0 closes the run: the first line becomes 0, while the count and blocks stay as they
    // were. The result passed along is not written.
    traceroute_write_stats(&files, 0, 0, 33, &r3);
    EXPECT_EQ(read_stats(), "0\nResponseTime: 33 ms\nRouteHopsNumber:3\n" + blocks);
    EXPECT_EQ(entries(), std::vector<std::string>{"TRStats"}) << "the copy and temporary files are gone";
}

TEST_F(TracerouteStats, TimesOfTheFirstThreeProbes)
{
    tr_hop_result r = hop_result("h", "192.0.2.2", 0, 7, 8, 9);
    // One probe gives one time, although the result holds three. With no earlier file and hop 4
    // the count starts at 4, even though a single block is present.
    traceroute_write_stats(&files, 4, 1, 7, &r);
    EXPECT_EQ(read_stats(), "4\nResponseTime: 7 ms\nRouteHopsNumber:4\nhop: 4\nHopHost: h\n"
                            "HopHostAddress: 192.0.2.2\nHopErrorCode: 0\nHopRTTimes: 7\n");
    // Five probes still give three times, the most a block can hold.
    traceroute_write_stats(&files, 5, 5, 9, &r);
    EXPECT_NE(read_stats().find("RouteHopsNumber:5\n"), std::string::npos);
    EXPECT_NE(read_stats().find("hop: 5\nHopHost: h\nHopHostAddress: 192.0.2.2\nHopErrorCode: 0\n"
                                "HopRTTimes: 7,8,9\n"),
              std::string::npos);
}

TEST_F(TracerouteStats, EarlierFilesAreContinuedOrCut)
{
    // A leftover of an earlier run: its hops stay, the count adds up.
    put_stats("0\nResponseTime: 12 ms\nRouteHopsNumber:1\nhop: 1\nHopHost: old\nHopHostAddress: 192.0.2.9\n"
              "HopErrorCode: 0\nHopRTTimes: 4,4,4\n");
    tr_hop_result r = hop_result("new", "192.0.2.2", 3, 1, 1, 1);
    // The count is 1 + 1 = 2 although both blocks say hop 1: it follows the number in the file,
    // not the hop passed in.
    traceroute_write_stats(&files, 1, 3, 3, &r);
    EXPECT_EQ(read_stats(), "1\nResponseTime: 3 ms\nRouteHopsNumber:2\n"
                            "hop: 1\nHopHost: old\nHopHostAddress: 192.0.2.9\nHopErrorCode: 0\nHopRTTimes: 4,4,4\n"
                            "hop: 1\nHopHost: new\nHopHostAddress: 192.0.2.2\nHopErrorCode: 3\nHopRTTimes: 1,1,1\n");

    // Not a file of ours: the new version keeps only its first two lines.
    put_stats("something\nelse\nentirely\nhop: 1\n");
    traceroute_write_stats(&files, 2, 3, 5, &r);
    EXPECT_EQ(read_stats(), "2\nResponseTime: 5 ms\n");
    // The file ends before its third line, where the count is looked for, so it is treated like a
    // foreign file.
    put_stats("1\n");
    traceroute_write_stats(&files, 2, 3, 5, &r);
    EXPECT_EQ(read_stats(), "2\nResponseTime: 5 ms\n");

    // A count larger than the blocks present, and a cut-off last line.
    put_stats("3\nResponseTime: 1 ms\nRouteHopsNumber:9\nhop: 1\nHopHost: a\nHopHostAddress: a\n"
              "HopErrorCode: 0\nHopRTTimes: 1");
    // A count of 9 allows 45 lines, but copying stops at the end of the file after five. The count
    // stays 9 because hop 0 adds nothing, and the last line gains the newline it lacked.
    traceroute_write_stats(&files, 0, 0, 1, &r);
    EXPECT_EQ(read_stats(), "0\nResponseTime: 1 ms\nRouteHopsNumber:9\nhop: 1\nHopHost: a\nHopHostAddress: a\n"
                            "HopErrorCode: 0\nHopRTTimes: 1\n");
    // A damaged count copies nothing.
    put_stats("3\nResponseTime: 1 ms\nRouteHopsNumber:-4\nhop: 1\n");
    // -4 is read as 0, so no lines are copied and the old "hop: 1" disappears.
    traceroute_write_stats(&files, 0, 0, 1, &r);
    EXPECT_EQ(read_stats(), "0\nResponseTime: 1 ms\nRouteHopsNumber:0\n");
    // The copy must be gone after each of these paths, including the early return for foreign
    // files.
    EXPECT_EQ(entries(), std::vector<std::string>{"TRStats"});
}

} // namespace
