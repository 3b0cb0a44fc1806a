// The routing-table printers against texts written from their column
// formats: numeric and named IPv4 tables in both column sets, the IPv6
// table, skipped routes, and malformed tables.
#include "netconfig.h"

#include "libzv.h"
#include "netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// An IPv4 address as the kernel writes it into /proc/net/route on this host.
std::string k(const char *dotted)
{
    char b[16];
    snprintf(b, sizeof(b), "%08X", (unsigned)inet_addr(dotted));
    return b;
}

// Builds one line in the kernel's column order, where the mask comes between the metric and the
// MTU.
std::string route_line(const char *iface, const char *dest, const char *gw, const char *flags, int ref, int use,
                       int metric, const char *mask, int mtu, int window, int irtt)
{
    char b[256];
    snprintf(b, sizeof(b), "%s\t%s\t%s\t%s\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t\n", iface, k(dest).c_str(),
             k(gw).c_str(), flags, ref, use, metric, k(mask).c_str(), mtu, window, irtt);
    return b;
}

// The hexadecimal flags choose what each row tests: 0003 is up with a gateway, 0201 up and reject,
// 0005 up and host, and 003B = 1 + 2 + 8 + 0x10 + 0x20 has every low flag except host (4).
std::string ipv4_table()
{
    return "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
           route_line("v0", "0.0.0.0", "192.0.2.1", "0003", 0, 0, 0, "0.0.0.0", 0, 0, 0) +
           route_line("v0", "192.0.2.0", "0.0.0.0", "0001", 0, 0, 0, "255.255.255.0", 0, 0, 0) +
           route_line("lo", "10.0.0.0", "0.0.0.0", "0201", 0, 0, 0, "255.0.0.0", 0, 0, 0) +
           route_line("v0", "198.51.100.5", "0.0.0.0", "0005", 3, 17, 5, "255.255.255.255", 1460, 8192, 30) +
           route_line("v0", "198.51.100.0", "0.0.0.0", "0000", 0, 0, 0, "255.255.255.0", 0, 0, 0) + // not up
           route_line("v0", "203.0.113.0", "192.0.2.1", "003B", 1, 2, 3, "255.255.255.0", 0, 0, 0);
}

std::string run_ipv4(const std::string &table, int noresolve, int extended)
{
    FILE *in = fmemopen((void *)table.data(), table.size(), "r");
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    print_ipv4_routes(in, out, noresolve, extended);
    fclose(in);
    // open_memstream brings buf and len up to date on a flush or close, so out is closed before
    // they are read. The buffer then belongs to the caller and is freed.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::string run_ipv6(const std::string &table)
{
    FILE *in = fmemopen((void *)table.data(), table.size(), "r");
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    print_ipv6_routes(in, out);
    fclose(in);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// SetUp runs before each test, so a test that installs its own lookup does not affect the next
// one. The applet name is the prefix that the expected error texts start with.
class RouteTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        applet_name = "route";
        zv_inet_reverse_lookup = [](const struct sockaddr_in *sin, char *name, size_t size) {
            if (sin->sin_addr.s_addr != inet_addr("192.0.2.1"))
                return 1;
            snprintf(name, size, "gw.example");
            return 0;
        };
    }
};

TEST_F(RouteTables, FlagLetters)
{
    char b[16];
    ipv4_route_flags_text(b, 0x0001);
    EXPECT_STREQ(b, "U");
    // 0x3F sets all six low bits and gives six letters; in 0x0205 the reject bit turns U into !
    // while H stays.
    ipv4_route_flags_text(b, 0x003F);
    EXPECT_STREQ(b, "UGHRDM");
    ipv4_route_flags_text(b, 0x0205);
    EXPECT_STREQ(b, "!H");
}

TEST_F(RouteTables, NumericWithMetricColumns)
{
    // The columns are reordered: the host route has reference count 3, use 17 and metric 5 in the
    // table and prints as 5, 3, 17. The row whose flags are 0000 is left out.
    EXPECT_EQ(run_ipv4(ipv4_table(), 0x0fff, 0),
              "Kernel IP routing table\n"
              "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
              "0.0.0.0         192.0.2.1       0.0.0.0         UG    0      0        0 v0\n"
              "192.0.2.0       0.0.0.0         255.255.255.0   U     0      0        0 v0\n"
              "10.0.0.0        0.0.0.0         255.0.0.0       !     0      0        0 lo\n"
              "198.51.100.5    0.0.0.0         255.255.255.255 UH    5      3       17 v0\n"
              "203.0.113.0     192.0.2.1       255.255.255.0   UGRDM 3      1        2 v0\n");
}

TEST_F(RouteTables, NamesWithExtendedColumns)
{
    // With names on, a zero destination prints as default and a zero gateway as *, while masks
    // stay numeric. The host route's 1460, 8192 and 30 fill the extended columns.
    EXPECT_EQ(run_ipv4(ipv4_table(), 0, 1),
              "Kernel IP routing table\n"
              "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n"
              "default         gw.example      0.0.0.0         UG        0 0          0 v0\n"
              "192.0.2.0       *               255.255.255.0   U         0 0          0 v0\n"
              "10.0.0.0        *               255.0.0.0       !         0 0          0 lo\n"
              "198.51.100.5    *               255.255.255.255 UH     1460 8192      30 v0\n"
              "203.0.113.0     gw.example      255.255.255.0   UGRDM     0 0          0 v0\n");
}

TEST_F(RouteTables, LongNamesAreCutToTheColumn)
{
    // This name is longer than the column: its first 15 characters, a-rather-long-g, remain.
    zv_inet_reverse_lookup = [](const struct sockaddr_in *, char *name, size_t size) {
        snprintf(name, size, "a-rather-long-gateway.example");
        return 0;
    };
    std::string table = "header\n" + route_line("eth1", "0.0.0.0", "198.51.100.77", "0003", 0, 0, 0,
                                                "0.0.0.0", 0, 0, 0);
    EXPECT_EQ(run_ipv4(table, 0, 0),
              "Kernel IP routing table\n"
              "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
              "default         a-rather-long-g 0.0.0.0         UG    0      0        0 eth1\n");
}

TEST_F(RouteTables, MalformedIpv4Tables)
{
    const std::string short_line = "header\n" + route_line("v0", "0.0.0.0", "0.0.0.0", "0001", 0, 0, 0,
                                                           "0.0.0.0", 0, 0, 0) + "v0\t00000000\t00000000\t0001\n";
    // EXPECT_EXIT runs the printer in a child process, so its exit does not end the tests, and
    // matches the child's stderr. A good first row does not save a table whose second row stops
    // after four fields.
    EXPECT_EXIT(run_ipv4(short_line, 0x0fff, 0), ::testing::ExitedWithCode(1), "^route: fscanf\n$");
    EXPECT_EXIT(run_ipv4("header\nv0 zz 00000000 0001 0 0 0 00000000 0 0 0\n", 0x0fff, 0),
                ::testing::ExitedWithCode(1), "^route: fscanf\n$");
    // Even the header line is required.
    EXPECT_EXIT(run_ipv4("", 0x0fff, 0), ::testing::ExitedWithCode(1), "^route: fscanf\n$");
    // A header alone is an empty table.
    EXPECT_EQ(run_ipv4("header\n", 0x0fff, 0),
              "Kernel IP routing table\n"
              "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n");
}

// Also the whole output for an empty table.
const char ipv6_header[] = "Kernel IPv6 routing table\n"
                           "Destination                                 Next Hop                     "
                           "           Flags Metric Ref    Use Iface\n";

TEST_F(RouteTables, Ipv6Table)
{
    // Numbers in the table are hexadecimal: length 20 prints as /32, metric 00000400 as 1024, use
    // 0000002a as 42, and metric ffffffff as -1. The last row lacks the up bit 1 in 00200200 and
    // is left out.
    std::string table =
        "20010db8000000000000000000000000 20 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000002 00000005 00000003       v0\n"
        "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000000 00000003 00000000 80200001       lo\n"
        "20010db8000100000000000000000000 40 00000000000000000000000000000000 00 "
        "20010db8000000000000000000000001 ffffffff 00000001 0000002a 01050007 a-long-ifacenam\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
    EXPECT_EQ(run_ipv6(table),
              std::string(ipv6_header) +
                  "2001:db8::/32                               fe80::1                                 UG    "
                  "1024   2        5 v0      \n"
                  "::1/128                                     ::                                      U     "
                  "0      3        0 lo      \n"
                  "2001:db8:1::/64                             2001:db8::1                             UGHDAC "
                  "-1     1       42 a-long-ifacenam\n");
}

TEST_F(RouteTables, MalformedIpv6Tables)
{
    // The first table has a destination of 8 digits instead of 32, the second ends after the
    // source length.
    EXPECT_EXIT(run_ipv6("20010db8 20 00000000000000000000000000000000 00 "
                         "fe800000000000000000000000000001 00000400 00000002 00000005 00000003 v0\n"),
                ::testing::ExitedWithCode(1), "^route: fscanf\n$");
    EXPECT_EXIT(run_ipv6("20010db8000000000000000000000000 20 00000000000000000000000000000000 00\n"),
                ::testing::ExitedWithCode(1), "^route: fscanf\n$");
    // This table has no header line, so empty input is valid, unlike for IPv4.
    EXPECT_EQ(run_ipv6(""), ipv6_header);
}

}  // namespace
