// The interface model: table look-ups and conversions, the sorted interface
// list, the /proc/net/dev and /proc/net/if_inet6 parsers (malformed lines
// included), and the report block of ifconfig against texts written from
// its line formats.
#include "netconfig.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Checks the interface model by turning results into text and comparing that text with literal
// expectations. Small helpers do the turning: hex for bytes, stats_text for counters, and capture
// for whatever a function writes to a FILE. The report tests start from base, fill in the fields
// under test and go through report to print_interface, so the expected block shows every space and
// line break. Parser tests pass their lines as literals, which lets broken input be checked beside
// good input. The interface list is shared by the whole process, so its test looks at names with a
// prefix of its own.
std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    // Two digits and the terminator. The bytes must arrive as unsigned char: a negative char would
    // widen to ffffffxx and be cut to the wrong two digits.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(AddressTables, OrderAndLookups)
{
    std::vector<std::string> af, hw;
    // The tables carry no length; the walk ends at the entry whose name is null. Joining the
    // fields of an entry into one string lets a single comparison cover both order and contents.
    for (const aftype *a = aftype_list; a->name; a++)
        af.push_back(std::string(a->name) + "/" + a->title);
    for (const hwtype *h = hwtype_list; h->name; h++)
        hw.push_back(std::string(h->name) + "/" + h->title + "/" + std::to_string(h->type));
    EXPECT_EQ(af, (std::vector<std::string>{"inet/DARPA Internet", "inet6/IPv6", "unspec/UNSPEC"}));
    EXPECT_EQ(hw, (std::vector<std::string>{"loop/Local Loopback/772", "ether/Ethernet/1",
                                            "ppp/Point-to-Point Protocol/512", "unspec/UNSPEC/-1",
                                            "sit/IPv6-in-IPv4/776"}));
    EXPECT_EQ(get_aftype("inet6")->af, AF_INET6);
    EXPECT_EQ(get_aftype("ipx"), nullptr);
    EXPECT_EQ(get_hwtype("ether")->alen, 6);
    // Names match by exact case, so "Ether" is not "ether".
    EXPECT_EQ(get_hwtype("Ether"), nullptr);
    EXPECT_STREQ(get_hwntype(ARPHRD_SIT)->name, "sit");
    // ARPHRD_NONE is 0xFFFE, not the -1 that the unspec entry carries, so the search by number
    // finds nothing. PointToPointAndUnknownHardware checks what the report does in that case.
    EXPECT_EQ(get_hwntype(ARPHRD_NONE), nullptr);
}

TEST(AddressTables, EthernetInput)
{
    // The bytes column holds the expected first six address bytes in hexadecimal. It is null for
    // rejected rows, where the address is not compared.
    struct row {
        const char *text;
        int result;
        const char *bytes;
    } rows[] = {
        {"00:11:22:aa:BB:cc", 0, "001122aabbcc"},
        {"0:1:2:3:4:5", 0, "000102030405"},
        {"001122334455", 0, "001122334455"},
        {"00:11:22:33:44:55:66:77", 0, "001122334455"}, // after six bytes nothing is read
        {"1:2", 0, "010200000000"},
        {"00:1g:22:33:44:55", -1, nullptr},
        {"zz", -1, nullptr},
    };
    const hwtype *ether = get_hwtype("ether");
    for (const row &r : rows) {
        struct sockaddr sa;
        // Zeroed so that the four bytes missing from "1:2" have a definite value, whether or not
        // input writes them.
        memset(&sa, 0, sizeof(sa));
        // Two rejected rows follow one another; without this reset the second could pass on the
        // EINVAL left by the first.
        errno = 0;
        EXPECT_EQ(ether->input(r.text, &sa), r.result) << r.text;
        if (r.result == 0) {
            EXPECT_EQ(sa.sa_family, ARPHRD_ETHER);
            EXPECT_EQ(hex((unsigned char *)sa.sa_data, 6), r.bytes) << r.text;
        } else {
            EXPECT_EQ(errno, EINVAL) << r.text;
        }
    }
}

TEST(AddressTables, PrintForms)
{
    // The initializer gives eight bytes and the language zeroes the other eight. The Ethernet form
    // shows six of them, the unspec dump all sixteen.
    unsigned char mac[16] = {0x02, 0xab, 0, 0x10, 0xfe, 0x7f, 9, 8};
    EXPECT_STREQ(get_hwtype("ether")->print(mac), "02:AB:00:10:FE:7F");
    const char *dump = get_hwtype("unspec")->print(mac);
    EXPECT_STREQ(dump, "02-AB-00-10-FE-7F-09-08-00-00-00-00-00-00-00-00");
    // Sixteen pairs of digits and fifteen dashes: 32 + 15 = 47.
    EXPECT_EQ(strlen(dump), 47u);

    const aftype *inet = get_aftype("inet");
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    // The zeroed structure has family 0, which counts as unset, as does 0xFFFF below. An address
    // is shown once the family is AF_INET.
    EXPECT_STREQ(inet->sprint((struct sockaddr *)&sin, 1), "[NONE SET]");
    sin.sin_family = 0xFFFF;
    EXPECT_STREQ(inet->sprint((struct sockaddr *)&sin, 1), "[NONE SET]");
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.7", &sin.sin_addr);
    EXPECT_STREQ(inet->sprint((struct sockaddr *)&sin, 1), "198.51.100.7");
    struct sockaddr_storage ss;
    EXPECT_EQ(inet->input("203.0.113.9", &ss), 0);
    // The return value 1 marks a network rather than a host, so callers must not treat every
    // non-zero result as a failure.
    EXPECT_EQ(inet->input("default", &ss), 1);
}

TEST(InterfaceList, SortedByteOrderWithoutDuplicates)
{
    // Given out of order and with "nl-10" twice, so both the insertion point and the search for an
    // existing record are exercised.
    const char *names[] = {"nl-b", "nl-10", "nl-2", "nl-a", "nl-10", "nl-1"};
    interface_info *first = nullptr;
    for (const char *n : names) {
        interface_info *ife = add_interface(n);
        if (strcmp(n, "nl-10") == 0) {
            if (!first)
                first = ife;
            EXPECT_EQ(ife, first); // the same record both times
        }
    }
    std::vector<std::string> order;
    // Other records may stand in the same list, so the prefix picks out the ones added here. The
    // back link is checked against whatever record follows, with or without the prefix.
    for (interface_info *ife = interface_list_head(); ife; ife = ife->next)
        if (strncmp(ife->name, "nl-", 3) == 0) {
            order.push_back(ife->name);
            if (ife->next)
                EXPECT_EQ(ife->next->prev, ife);
        }
    // Byte order, not numeric order: "nl-10" precedes "nl-2" because '1' sorts before '2', and
    // "nl-1" precedes "nl-10" because it is a prefix of it.
    EXPECT_EQ(order, (std::vector<std::string>{"nl-1", "nl-10", "nl-2", "nl-a", "nl-b"}));
    // Comes after the order check, since this record also has the prefix and would otherwise
    // appear in the expected list.
    EXPECT_STREQ(add_interface("nl-abcdefghijklmnopq")->name, "nl-abcdefghijkl"); // 15 characters
}

TEST(ProcNetDev, HeaderDecidesTheLayout)
{
    // This header contains "bytes" as well as "compressed", so the newest layout has to win over
    // the test for "bytes".
    EXPECT_EQ(procnetdev_layout(" face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"), 2);
    EXPECT_EQ(procnetdev_layout(" face |bytes    packets errs drop fifo frame|bytes    packets errs drop\n"), 1);
    EXPECT_EQ(procnetdev_layout(" face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"), 0);
}

TEST(ProcNetDev, InterfaceNames)
{
    // The rest column is the text where the statistics start. Without a usable name it is the
    // whole line less its leading white space, so the numbers can still be read.
    struct row {
        const char *line;
        const char *name;
        const char *rest;
    } rows[] = {
        {"  eth0: 1 2 3", "eth0", " 1 2 3"},
        {"eth0:1 2 3", "eth0", "1 2 3"},                                   // numbers right after ':'
        {"abcdefghijklmno: 7", "abcdefghijklmno", " 7"},                   // 15 characters
        {"abcdefghijklmnop: 7", "", "abcdefghijklmnop: 7"},                // 16: the whole line is numbers
        {"  eth 0: 5 6", "", "eth 0: 5 6"},                                // white space before ':'
        {"  12 34 56\n", "", "12 34 56\n"},                                // no ':' at all
    };
    for (const row &r : rows) {
        // IFNAMSIZ is 16, terminator included, which is why a name of 15 characters is accepted
        // and one of 16 is not.
        char name[IFNAMSIZ];
        const char *rest = procnetdev_name(name, r.line);
        EXPECT_STREQ(name, r.name) << r.line;
        EXPECT_STREQ(rest, r.rest) << r.line;
    }
}

// Prints the counters in the column order of layout 2, so a full line of that layout reads back in
// the same sequence. Collisions therefore stand before carrier errors, as they do in
// interface_stats.
std::string stats_text(const interface_stats &s)
{
    char b[512];
    snprintf(b, sizeof(b), "rx %llu %llu %u %u %u %u %u %u tx %llu %llu %u %u %u %u %u %u",
             (unsigned long long)s.rx_bytes, (unsigned long long)s.rx_packets, s.rx_errors, s.rx_dropped,
             s.rx_fifo_errors, s.rx_frame_errors, s.rx_compressed, s.rx_multicast,
             (unsigned long long)s.tx_bytes, (unsigned long long)s.tx_packets, s.tx_errors, s.tx_dropped,
             s.tx_fifo_errors, s.collisions, s.tx_carrier_errors, s.tx_compressed);
    return b;
}

TEST(ProcNetDev, StatisticsOfEachLayout)
{
    // One record serves all the calls. The non-zero values left by an earlier call would show up
    // if the parser failed to clear the fields that a layout or a short line lacks.
    interface_stats s;
    // The byte and packet counts lie above 4294967295, so a counter cut to 32 bits would fail
    // here.
    procnetdev_stats(&s, " 5000000000 6000000000 1 2 3 4 5 6 7000000000 8000000000 9 10 11 12 13 14\n", 2);
    EXPECT_EQ(stats_text(s), "rx 5000000000 6000000000 1 2 3 4 5 6 tx 7000000000 8000000000 9 10 11 12 13 14");
    // Layout 1 has no compressed and multicast counters.
    procnetdev_stats(&s, " 100 10 1 2 3 4 200 20 5 6 7 8 9\n", 1);
    EXPECT_EQ(stats_text(s), "rx 100 10 1 2 3 4 0 0 tx 200 20 5 6 7 8 9 0");
    // Layout 0 has no byte counts either.
    procnetdev_stats(&s, " 10 1 2 3 4 20 5 6 7 8 9\n", 0);
    EXPECT_EQ(stats_text(s), "rx 0 10 1 2 3 4 0 0 tx 0 20 5 6 7 8 9 0");
    // A short or broken line keeps what it has and zeroes the rest.
    procnetdev_stats(&s, " 100 10 junk 2\n", 2);
    // The 2 after "junk" does not slip into a later counter: reading ends at the first field that
    // is not a number.
    EXPECT_EQ(stats_text(s), "rx 100 10 0 0 0 0 0 0 tx 0 0 0 0 0 0 0 0");
    procnetdev_stats(&s, "", 2);
    EXPECT_EQ(stats_text(s), "rx 0 0 0 0 0 0 0 0 tx 0 0 0 0 0 0 0 0");
}

TEST(IfInet6, LinesOfTheKernelAndBrokenOnes)
{
    inet6_entry e;
    // ASSERT rather than EXPECT, because the entry is uninitialized until a line parses and the
    // checks below would read it.
    ASSERT_TRUE(parse_if_inet6_line("20010db8000000000000000000000001 03 40 00 80     eth0\n", &e));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &e.addr, text, sizeof(text));
    EXPECT_STREQ(text, "2001:db8::1");
    // The columns are hexadecimal: "40" is 4 * 16 = 64. The scope is read the same way, so "20"
    // becomes 0x20.
    EXPECT_EQ(e.prefix_len, 64);
    EXPECT_EQ(e.scope, 0);
    EXPECT_STREQ(e.device, "eth0");
    ASSERT_TRUE(parse_if_inet6_line("fe800000000000000011223344556677 0a 40 20 80 a-very-long-name\n", &e));
    EXPECT_EQ(e.scope, 0x20);
    EXPECT_STREQ(e.device, "a-very-long-nam"); // bounded by the record

    // Three ways to miss the form: an address with too few digits, one with letters that are not
    // hexadecimal, and an empty line.
    EXPECT_FALSE(parse_if_inet6_line("20010db8 03 40 00 80 eth0\n", &e));
    EXPECT_FALSE(parse_if_inet6_line("2001zzzz000000000000000000000001 03 40 00 80 eth0\n", &e));
    EXPECT_FALSE(parse_if_inet6_line("\n", &e));
}

// Runs fn on a stream in memory and returns what it wrote. The parameter is a plain function
// pointer, so the lambdas passed in cannot capture variables and get their data through arg.
std::string capture(void (*fn)(FILE *, const void *), const void *arg)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f, arg);
    // Closing flushes the stream and gives buf and len their final values, so it has to come
    // before the copy. The buffer then belongs to the caller, hence the free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// The "|" passed as trailer shows in the expected texts exactly where the count ends and the
// trailer begins.
std::string scaled(uint64_t n)
{
    return capture([](FILE *f, const void *p) { print_bytes_scaled(f, *(const uint64_t *)p, "|"); }, &n);
}

TEST(InterfaceReport, ByteCountScaling)
{
    EXPECT_EQ(scaled(0), "X bytes:0 (0.0 B)|");
    EXPECT_EQ(scaled(1023), "X bytes:1023 (1023.0 B)|");
    EXPECT_EQ(scaled(1024), "X bytes:1024 (1.0 KiB)|");
    EXPECT_EQ(scaled(1536), "X bytes:1536 (1.5 KiB)|");
    // 1048575 / 1024 is 1023.999, and the single decimal is cut, not rounded. Rounding would give
    // 1024.0 KiB, a value that belongs to the next unit.
    EXPECT_EQ(scaled(1048575), "X bytes:1048575 (1023.9 KiB)|");
    EXPECT_EQ(scaled(1572864), "X bytes:1572864 (1.5 MiB)|");
    EXPECT_EQ(scaled(5ULL << 40), "X bytes:5497558138880 (5.0 TiB)|");
    EXPECT_EQ(scaled(3ULL << 50), "X bytes:3377699720527872 (3072.0 TiB)|"); // four divisions at most
}

// Bundles an interface with the address list offered to its report, so both pass through the
// single pointer of capture.
struct report_case {
    interface_info ife;
    std::vector<inet6_entry> v6;
};

std::string report(const report_case &c)
{
    return capture(
        [](FILE *f, const void *p) {
            const report_case *rc = (const report_case *)p;
            // A case without addresses passes a count of zero, and data() may then be null.
            print_interface(f, &rc->ife, rc->v6.data(), rc->v6.size());
        },
        &c);
}

void set_ipv4(struct sockaddr *sa, const char *text)
{
    struct sockaddr_in sin; // a struct sockaddr need not be aligned for sockaddr_in
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    // On Linux both structures are 16 bytes, so the copy fills the target exactly, family and port
    // included.
    memcpy(sa, &sin, sizeof(sin));
}

inet6_entry v6(const char *addr, int plen, int scope, const char *dev)
{
    inet6_entry e;
    memset(&e, 0, sizeof(e));
    inet_pton(AF_INET6, addr, &e.addr);
    e.prefix_len = plen;
    e.scope = scope;
    // The copy is unbounded: dev may have at most 15 characters.
    strcpy(e.device, dev);
    return e;
}

// Starts a case in which everything not set here is zero: no flags, no IPv4 address, no valid
// statistics, and metric 0. Tests then state just what differs.
report_case base(const char *name, int type)
{
    report_case c;
    // Clears the plain interface record alone; the vector beside it is a live object that must not
    // be overwritten with zeros.
    memset(&c.ife, 0, sizeof(c.ife));
    strcpy(c.ife.name, name);
    c.ife.type = type;
    c.ife.mtu = 1500;
    c.ife.tx_queue_len = 1000;
    return c;
}

TEST(InterfaceReport, EthernetWithAddressesAndCounters)
{
    report_case c = base("eth0", ARPHRD_ETHER);
    // Eight bytes to match hwaddr, although an Ethernet address uses six and the report shows six.
    const unsigned char mac[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(c.ife.hwaddr, mac, 8);
    c.ife.flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    c.ife.has_ip = true;
    set_ipv4(&c.ife.addr, "192.0.2.1");
    set_ipv4(&c.ife.broadaddr, "192.0.2.255");
    set_ipv4(&c.ife.netmask, "255.255.255.0");
    c.ife.statistics_valid = true;
    // The values follow the declaration order of interface_stats, where collisions (9) come before
    // carrier errors (8). The report prints the carrier first, so a swapped pair would be noticed.
    // The fifo counters 3 and 7 appear as overruns.
    c.ife.stats = {1536, 1234567890123ULL, 1, 2, 3, 4, 0, 0, 1023, 42, 5, 6, 7, 9, 8, 0};
    // The list holds addresses of several interfaces, as the kernel's table does. The entry of
    // eth1 must be left out of the report of eth0.
    c.v6 = {v6("2001:db8::1", 64, 0, "eth0"), v6("2001:db8::99", 64, 0, "eth1"),
            v6("fe80::11:22ff:fe33:4455", 64, 0x20, "eth0")};
    EXPECT_EQ(report(c),
              "eth0      Link encap:Ethernet  HWaddr 02:11:22:33:44:55  \n"
              "          inet addr:192.0.2.1  Bcast:192.0.2.255  Mask:255.255.255.0\n"
              "          inet6 addr: 2001:db8::1/64 Scope:Global\n"
              "          inet6 addr: fe80::11:22ff:fe33:4455/64 Scope:Link\n"
              "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
              "          RX packets:1234567890123 errors:1 dropped:2 overruns:3 frame:4\n"
              "          TX packets:42 errors:5 dropped:6 overruns:7 carrier:8\n"
              "          collisions:9 txqueuelen:1000 \n"
              "          RX bytes:1536 (1.5 KiB)  TX bytes:1023 (1023.0 B)\n"
              "\n");
}

TEST(InterfaceReport, LoopbackWithoutStatisticsOrAddress)
{
    report_case c = base("lo", ARPHRD_LOOPBACK);
    // Without valid statistics the block ends after the flags line, so the queue length set by
    // base is not shown either. The loopback type also prints no HWaddr.
    c.ife.flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    c.ife.mtu = 65536;
    c.ife.metric = 0; // shown as 1
    c.v6 = {v6("::1", 128, 0x10, "lo")};
    EXPECT_EQ(report(c), "lo        Link encap:Local Loopback  \n"
                         "          inet6 addr: ::1/128 Scope:Host\n"
                         "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
                         "\n");
}

TEST(InterfaceReport, PointToPointAndUnknownHardware)
{
    // This type has no table entry, so the report falls back to UNSPEC and its dump of sixteen
    // bytes.
    report_case c = base("tun0", ARPHRD_NONE);
    // With IFF_POINTOPOINT the peer is printed as P-t-P where the Ethernet case has Bcast.
    c.ife.flags = IFF_UP | IFF_POINTOPOINT | IFF_RUNNING | IFF_NOARP | IFF_MULTICAST;
    c.ife.metric = 3;
    // An unknown queue length drops the txqueuelen field instead of printing -1.
    c.ife.tx_queue_len = -1;
    c.ife.has_ip = true;
    set_ipv4(&c.ife.addr, "198.51.100.1");
    set_ipv4(&c.ife.dstaddr, "198.51.100.2");
    set_ipv4(&c.ife.netmask, "255.255.255.255");
    // Valid counters that are zero still get their lines; it is this flag, not the values, that
    // decides.
    c.ife.statistics_valid = true;
    // Scopes 0x40 and 0x80 have names, while 0x30 has none and reads as Unknown.
    c.v6 = {v6("fec0::1", 10, 0x40, "tun0"), v6("::192.0.2.1", 96, 0x80, "tun0"),
            v6("2001:db8::1", 64, 0x30, "tun0")};
    EXPECT_EQ(report(c),
              "tun0      Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  \n"
              "          inet addr:198.51.100.1  P-t-P:198.51.100.2  Mask:255.255.255.255\n"
              "          inet6 addr: fec0::1/10 Scope:Site\n"
              "          inet6 addr: ::192.0.2.1/96 Scope:Compat\n"
              "          inet6 addr: 2001:db8::1/64 Scope:Unknown\n"
              "          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:3\n"
              "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
              "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
              "          collisions:0 \n"
              "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"
              "\n");
}

TEST(InterfaceReport, TunnelAddressSuppressedOnlyWhenZero)
{
    // The flags stay zero, which prints as [NO FLAGS]. The zero hardware address is left out here,
    // whereas eth9 in the next test prints its zeros, so the type decides.
    report_case c = base("sit0", ARPHRD_SIT);
    c.ife.mtu = 1480;
    EXPECT_EQ(report(c), "sit0      Link encap:IPv6-in-IPv4  \n"
                         "          [NO FLAGS]  MTU:1480  Metric:1\n"
                         "\n");
    // The peer and the mask keep family 0 from base, which is what makes them print as [NONE SET]
    // rather than 0.0.0.0.
    report_case p = base("ppp0", ARPHRD_PPP);
    p.ife.flags = IFF_UP | IFF_POINTOPOINT;
    p.ife.has_ip = true;
    set_ipv4(&p.ife.addr, "203.0.113.5");
    // addresses the kernel would not give show as unset
    EXPECT_EQ(report(p), "ppp0      Link encap:Point-to-Point Protocol  \n"
                         "          inet addr:203.0.113.5  P-t-P:[NONE SET]  Mask:[NONE SET]\n"
                         "          UP POINTOPOINT  MTU:1500  Metric:1\n"
                         "\n");
}

TEST(InterfaceReport, CompressingLinksMediaAndDeviceMap)
{
    report_case c = base("sl0", ARPHRD_CSLIP);
    // IFF_PORTSEL adds the Media field, and IFF_AUTOMEDIA adds "(auto)" to it. Neither is named in
    // the flags line, which therefore shows UP alone.
    c.ife.flags = IFF_UP | IFF_PORTSEL | IFF_AUTOMEDIA;
    c.ife.map.port = 4;
    c.ife.map.irq = 11;
    c.ife.map.base_addr = 0x300;
    c.ife.map.mem_start = 0xd0000;
    c.ife.map.mem_end = 0xd3fff;
    // The DMA channel is printed in hexadecimal, so 10 appears as "a", while the interrupt 11
    // stays decimal.
    c.ife.map.dma = 10;
    c.ife.statistics_valid = true;
    // The two compressed counters land in different places: 17 on a line of its own after the RX
    // counts, 19 between collisions and txqueuelen.
    c.ife.stats.rx_compressed = 17;
    c.ife.stats.tx_compressed = 19;
    EXPECT_EQ(report(c),
              "sl0       Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  "
              "Media:100baseT(auto)\n"
              "          UP  MTU:1500  Metric:1\n"
              "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
              "             compressed:17\n"
              "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
              "          collisions:0 compressed:19 txqueuelen:1000 \n"
              "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"
              "          Interrupt:11 Base address:0x300 Memory:d0000-d3fff DMA chan:a \n"
              "\n");

    // A base address below 0x100 still opens the line but is not shown;
    // port values beyond the table read as unknown.
    report_case d = base("eth9", ARPHRD_ETHER);
    // Non-zero flags keep [NO FLAGS] away even though none of them has a name, so the indent is
    // followed directly by the space before MTU.
    d.ife.flags = IFF_PORTSEL;
    d.ife.map.port = 9;
    d.ife.map.base_addr = 0x80;
    EXPECT_EQ(report(d), "eth9      Link encap:Ethernet  HWaddr 00:00:00:00:00:00  Media:unknown\n"
                         "           MTU:1500  Metric:1\n" // a flag without a name
                         "          \n"
                         "\n");
}

}  // namespace
