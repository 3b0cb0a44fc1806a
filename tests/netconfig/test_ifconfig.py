"""ifconfig on real interfaces of the sandbox's network namespace (veth
pairs, a bridge, a tun device): every setting is read back with iproute2;
the report is compared with iproute2 and /sys, and byte for byte with texts
written from its line formats over fixture /proc/net files."""
import os
import subprocess
import unittest

import nclab
from nclab import run, sh, addr_info, link_info, veth, remove_link


def flags_of(ifname):
    return set(link_info(ifname)["flags"])


class Configure(unittest.TestCase):
    def setUp(self):
        veth("cf0", "cf1", ipv6=True)
        sh("ip link set cf0 down")

    def tearDown(self):
        remove_link("cf0")

    def global6(self, ifname):
        return {(a, p) for a, p, _, _ in addr_info(ifname).get("inet6", []) if not a.startswith("fe80:")}

    def ok(self, *args):
        r = run("ifconfig", *args)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), args)

    def test_address_netmask_and_computed_broadcast(self):
        self.ok("cf0", "192.0.2.1", "netmask", "255.255.255.0", "broadcast", "+")
        self.assertEqual(addr_info("cf0")["inet"], [("192.0.2.1", 24, "192.0.2.255", "cf0")])
        # The address brought the interface up.
        self.assertIn("UP", flags_of("cf0"))
        # "inet" is only a word to skip; "default" is the unspecified address.
        self.ok("cf0", "inet", "198.51.100.9", "netmask", "255.255.255.128", "broadcast", "198.51.100.100")
        self.assertEqual(addr_info("cf0")["inet"], [("198.51.100.9", 25, "198.51.100.100", "cf0")])
        self.ok("cf0", "dstaddr", "198.51.100.10")
        self.assertIn("inet 198.51.100.9 peer 198.51.100.10/25 ", sh("ip addr show cf0").stdout)

    def test_plus_needs_address_and_netmask_on_the_same_line(self):
        self.ok("cf0", "192.0.2.1")
        r = run("ifconfig", "cf0", "netmask", "255.255.255.0", "broadcast", "+")
        self.assertEqual((r.returncode, r.stderr), (1, "ifconfig: bad address '+'\n"))

    def traced(self, *args):
        """ifconfig under strace: its interface ioctls, one line each."""
        r = subprocess.run(["strace", "-e", "trace=ioctl", nclab.netlab.path("bin", "ifconfig")] + list(args),
                           capture_output=True, text=True)
        return r, [l for l in r.stderr.splitlines() if l.startswith("ioctl(")]

    def test_aliases(self):
        r, calls = self.traced("cf0:1", "198.51.100.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("198.51.100.1", 24, "198.51.100.255", "cf0:1"), addr_info("cf0")["inet"])
        # The flags are set on the alias (which the kernel takes as bringing that address up).
        self.assertEqual([c.split(",")[1].strip() for c in calls], ["SIOCSIFADDR", "SIOCGIFFLAGS", "SIOCSIFFLAGS"])
        # An alias name ending in '-' gets its address and nothing else.
        r, calls = self.traced("cf0:2-", "203.0.113.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("203.0.113.2", 24, "203.0.113.255", "cf0:2-"), addr_info("cf0")["inet"])
        self.assertEqual([c.split(",")[1].strip() for c in calls], ["SIOCSIFADDR"])
        self.assertNotIn("UP", flags_of("cf0"))

    def test_add_and_delete_addresses(self):
        self.ok("cf1", "add", "2001:db8:5::1/64")
        self.ok("cf1", "add", "2001:db8:6::1")
        self.assertEqual(self.global6("cf1"), {("2001:db8:5::1", 64), ("2001:db8:6::1", 0)})
        self.ok("cf1", "del", "2001:db8:5::1/64")
        self.assertEqual(self.global6("cf1"), {("2001:db8:6::1", 0)})
        # "add" with nothing after it changes nothing.
        before = addr_info("cf1")
        self.ok("cf1", "add")
        self.assertEqual(addr_info("cf1"), before)
        # An IPv4 address ignores the prefix: the kernel's mask for the class.
        self.ok("cf1", "add", "192.0.2.5/8")
        self.assertEqual(addr_info("cf1")["inet"], [("192.0.2.5", 24, "192.0.2.255", "cf1")])

    def test_link_settings(self):
        self.ok("cf0", "mtu", "1400", "txqueuelen", "77", "hw", "ether", "02:11:22:aa:Bb:5",
                "promisc", "allmulti", "-arp", "up")
        link = link_info("cf0")
        self.assertEqual((link["mtu"], link["txqlen"], link["address"]), (1400, 77, "02:11:22:aa:bb:05"))
        self.assertTrue({"PROMISC", "ALLMULTI", "NOARP", "UP"} <= set(link["flags"]), link["flags"])
        self.ok("cf0", "-promisc", "-allmulti", "arp", "-multicast", "dynamic", "down")
        link = link_info("cf0")
        self.assertEqual(set(link["flags"]) & {"PROMISC", "ALLMULTI", "NOARP", "MULTICAST", "UP"}, set())
        self.assertIn("DYNAMIC", link["flags"])
        self.ok("cf0", "multicast", "-dynamic", "hw", "ether", "020000000001")
        link = link_info("cf0")
        self.assertIn("MULTICAST", link["flags"])
        self.assertNotIn("DYNAMIC", link["flags"])
        self.assertEqual(link["address"], "02:00:00:00:00:01")
        # Numbers in C notation.
        self.ok("cf0", "mtu", "0x578", "txqueuelen", "010")
        link = link_info("cf0")
        self.assertEqual((link["mtu"], link["txqlen"]), (1400, 8))

    def test_bad_input(self):
        usage = "Usage: ifconfig "
        rows = [
            (["cf0", "-up"], "ifconfig: bad: '-up'\n"),
            (["cf0", "-mtu", "1400"], "ifconfig: bad: '-mtu'\n"),
            (["cf0", "-192.0.2.1"], "ifconfig: bad: '-192.0.2.1'\n"),
            (["cf0", "mtu"], usage),
            (["cf0", "netmask"], usage),
            (["cf0", "broadcast"], usage),
            (["cf0", "hw", "fddi", "00:11:22:33:44:55"], usage),
            (["cf0", "hw", "ether"], usage),
            (["cf0", "hw", "ether", "00:11:22:33:44"], "ifconfig: invalid hw-addr 00:11:22:33:44\n"),
            (["cf0", "hw", "ether", "00:11:22:33:44:55:66"], "ifconfig: invalid hw-addr 00:11:22:33:44:55:66\n"),
            (["cf0", "hw", "ether", "00::11:22:33:44:55"], "ifconfig: invalid hw-addr 00::11:22:33:44:55\n"),
            (["cf0", "hw", "ether", "0g:11:22:33:44:55"], "ifconfig: invalid hw-addr 0g:11:22:33:44:55\n"),
            (["cf0", "mtu", "99999999"], "ifconfig: SIOCSIFMTU: Invalid argument\n"),
            (["cf0", "mtu", "15x"], "ifconfig: invalid number '15x'\n"),
            (["cf0", "txqueuelen", "-1"], "ifconfig: invalid number '-1'\n"),
            (["cf0", "irq", "256"], "ifconfig: number 256 is not in 0..255 range\n"),
            (["cf0", "io_addr", "0x10000"], "ifconfig: number 0x10000 is not in 0..65535 range\n"),
            (["cf0", "metric", "2"], "ifconfig: SIOCSIFMETRIC: Operation not supported\n"),
            (["cf0", "keepalive", "5"], "ifconfig: SIOCSKEEPALIVE: Operation not supported\n"),
            (["cf0", "outfill", "5"], "ifconfig: SIOCSOUTFILL: Operation not supported\n"),
            (["cf0", "mem_start", "0xd0000"], "ifconfig: SIOCSIFMAP: Operation not supported\n"),
            (["cf0", "irq", "9"], "ifconfig: SIOCSIFMAP: Operation not supported\n"),
            (["cf0", "no..such..host"], "ifconfig: bad address 'no..such..host'\n"),
            (["cf0", "add", "2001:db8::1/129"], "ifconfig: number 129 is not in 0..128 range\n"),
            (["cf0", "dstaddr", "2001:db8::1"], "ifconfig: SIOCSIFDSTADDR: "),
            (["nosuch0", "up"], "ifconfig: SIOCGIFFLAGS: No such device\n"),
            (["nosuch0", "mtu", "1400"], "ifconfig: SIOCSIFMTU: No such device\n"),
            (["nosuch0", "add", "2001:db8::1"], "ifconfig: SIOGIFINDEX: No such device\n"),
        ]
        for args, message in rows:
            r = run("ifconfig", *args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stdout, "", args)
            if message == usage or message.endswith(": "):
                self.assertIn(message, r.stderr, args)
            else:
                self.assertEqual(r.stderr, message, args)
        # None of these changed the interface.
        link = link_info("cf0")
        self.assertEqual((link["mtu"], link["txqlen"]), (1500, 1000))
        self.assertNotIn("inet", addr_info("cf0"))

    def test_settings_before_a_failure_stay_but_the_status_says_so(self):
        r = run("ifconfig", "cf0", "192.0.2.1", "netmask", "255.255.255.0", "netmask", "255.255.0.0")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage: ifconfig ", r.stderr)
        self.assertEqual(addr_info("cf0")["inet"], [("192.0.2.1", 24, "192.0.2.255", "cf0")])

    def test_device_map_keyword_rewrites_only_its_field(self):
        # veth keeps no device map, so the kernel refuses the write; the trace
        # shows the map read first and written back with one field changed.
        r, calls = self.traced("cf0", "io_addr", "0x300")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(calls), 2, r.stderr)
        self.assertIn("SIOCGIFMAP", calls[0])
        self.assertRegex(calls[1], r"SIOCSIFMAP, \{ifr_name=\"cf0\", ifr_map=\{mem_start=0, mem_end=0, "
                                   r"base_addr=0x300, irq=0, dma=0, port=0\}\}")
        self.assertTrue(r.stderr.endswith("ifconfig: SIOCSIFMAP: Operation not supported\n+++ exited with 1 +++\n"))


def report_blocks(text):
    """{name: block} of a report."""
    out = {}
    for block in text.split("\n\n"):
        if block.strip():
            out[block.split()[0]] = block + "\n\n"
    return out


class Report(unittest.TestCase):
    def test_order_and_interfaces_that_are_down(self):
        veth("rz10", "rz2")
        sh("ip link set rz10 down && ip link set rz2 down")
        try:
            r = run("ifconfig")
            self.assertEqual(r.returncode, 0)
            self.assertNotIn("rz10", r.stdout)
            r = run("ifconfig", "-a")
            self.assertEqual(r.returncode, 0)
            names = [b.split()[0] for b in r.stdout.split("\n\n") if b.strip()]
            self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
            self.assertLess(names.index("rz10"), names.index("rz2"))
            self.assertIn("          BROADCAST MULTICAST  MTU:1500  Metric:1\n",
                          report_blocks(r.stdout)["rz10"])
        finally:
            remove_link("rz10")

    def test_report_agrees_with_iproute2_and_sys(self):
        veth("rp0", "rp1", ipv6=True)
        try:
            sh("ip addr add 198.51.100.1/28 brd 198.51.100.15 dev rp0 && ip addr add 2001:db8:7::1/64 dev rp0 "
               "nodad && ip link set rp0 mtu 1450 && ip addr add 198.51.100.2/28 dev rp1")
            # Some traffic for the counters.
            sh("ping -c 3 -i 0.2 -I rp1 198.51.100.1", check=False)
            # IPv6 may send on its own: take a report between two equal readings of the counters.
            for attempt in range(5):
                before = self.sys_stats("rp0")
                r = run("ifconfig", "rp0")
                stats = self.sys_stats("rp0")
                if stats == before:
                    break
            self.assertEqual(r.returncode, 0, r.stderr)
            link = link_info("rp0")
            lines = r.stdout.split("\n")
            self.assertEqual(lines[0], "rp0       Link encap:Ethernet  HWaddr %s  " % link["address"].upper())
            self.assertEqual(lines[1], "          inet addr:198.51.100.1  Bcast:198.51.100.15  Mask:255.255.255.240")
            self.assertIn("          inet6 addr: 2001:db8:7::1/64 Scope:Global", lines)
            flag_line = [l for l in lines if "MTU:" in l][0]
            self.assertTrue(flag_line.endswith("  MTU:1450  Metric:1"), flag_line)
            self.assertEqual(set(flag_line.split()[:-2]) - {"RUNNING"},
                             set(link["flags"]) & {"UP", "BROADCAST", "MULTICAST"})
            self.assertGreater(stats["rx_packets"], 0)
            self.assertIn("RX packets:%d errors:%d " % (stats["rx_packets"], stats["rx_errors"]), r.stdout)
            self.assertIn("TX packets:%d errors:%d " % (stats["tx_packets"], stats["tx_errors"]), r.stdout)
            self.assertIn("RX bytes:%d (" % stats["rx_bytes"], r.stdout)
            self.assertIn("TX bytes:%d (" % stats["tx_bytes"], r.stdout)
            self.assertIn("txqueuelen:%d \n" % link["txqlen"], r.stdout)
            self.assertTrue(r.stdout.endswith("\n\n"))
        finally:
            remove_link("rp0")

    @staticmethod
    def sys_stats(ifname):
        stats = {}
        for f in ("rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors"):
            with open("/sys/class/net/%s/statistics/%s" % (ifname, f)) as s:
                stats[f] = int(s.read())
        return stats

    def test_single_interface_and_unknown_ones(self):
        r = run("ifconfig", "lo")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("lo        Link encap:Local Loopback  \n"
                                            "          inet addr:127.0.0.1  Mask:255.0.0.0\n"), r.stdout)
        self.assertIn("          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n", r.stdout)
        r = run("ifconfig", "nosuch0")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", "ifconfig: nosuch0: error fetching interface information: Device not found\n"))
        r = run("ifconfig", "-a", "nosuch0")
        self.assertEqual(r.returncode, 1)

    def test_tun_and_bridge(self):
        os.makedirs("/dev/net", exist_ok=True)
        if not os.path.exists("/dev/net/tun"):
            os.mknod("/dev/net/tun", 0o666 | 0o020000, os.makedev(10, 200))
        sh("ip tuntap add mode tun name rt0 && ip link add rb0 type bridge")
        try:
            r = run("ifconfig", "rt0", "203.0.113.1", "pointopoint", "203.0.113.2", "netmask", "255.255.255.255")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn("inet 203.0.113.1 peer 203.0.113.2/32 scope global rt0", sh("ip addr show rt0").stdout)
            r = run("ifconfig", "rt0")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.split("\n")[:2], [
                "rt0       Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  ",
                "          inet addr:203.0.113.1  P-t-P:203.0.113.2  Mask:255.255.255.255"])
            self.assertIn("          UP POINTOPOINT NOARP MULTICAST  MTU:1500  Metric:1\n", r.stdout)
            mac = link_info("rb0")["address"].upper()
            r = run("ifconfig", "rb0")
            self.assertEqual(r.stdout.split("\n")[0], "rb0       Link encap:Ethernet  HWaddr %s  " % mac)
        finally:
            remove_link("rt0")
            remove_link("rb0")


# /proc/net/dev of layout 2 with exact counters, as the kernel writes it.
DEV_HEADER = ("Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
              "fifo colls carrier compressed\n")


class FixtureReport(unittest.TestCase):
    """Counters, IPv6 addresses and malformed lines from fixture /proc/net
    files; flags, addresses and MTU from the kernel's ioctls."""

    @classmethod
    def setUpClass(cls):
        veth("fx0", "fx1")
        sh("ip link set fx0 address 02:00:5e:00:53:01 && ip link set fx1 down && ip link set fx0 mtu 1492 && "
           "ip link set fx0 txqueuelen 500 && ip addr add 192.0.2.33/27 brd + dev fx0 && "
           "ip addr add 192.0.2.34/27 dev fx0 label fx0:7")

    @classmethod
    def tearDownClass(cls):
        remove_link("fx0")

    def fx0_block(self, rx_tx):
        return ("fx0       Link encap:Ethernet  HWaddr 02:00:5E:00:53:01  \n"
                "          inet addr:192.0.2.33  Bcast:192.0.2.63  Mask:255.255.255.224\n"
                "          inet6 addr: 2001:db8:33::1/64 Scope:Global\n"
                "          inet6 addr: fe80::5eff:fe00:5301/64 Scope:Link\n"
                "          UP BROADCAST MULTICAST  MTU:1492  Metric:1\n" + rx_tx + "\n")

    IF_INET6 = ("20010db8003300000000000000000001 05 40 00 80      fx0\n"
                "fe8000000000000000005efffe005301 05 40 20 80      fx0\n"
                "00000000000000000000000000000001 01 80 10 80       lo\n")

    def test_all_interfaces_with_exact_counters(self):
        dev = (DEV_HEADER +
               "    lo:    1023      10    0    0    0     0          0         0     1023      10    0    0 "
               "   0     0       0          0\n"
               "   fx0: 5368709120 4294967296 1 2 3 4 5 6 1536 12 7 8 9 10 11 12\n"
               "   fx1:       0       0    0    0    0     0          0         0        0       0    0    0 "
               "   0     0       0          0\n")
        fix = nclab.fixture_dir("all", {"dev": dev, "if_inet6": self.IF_INET6})
        r = nclab.run_with_proc_net(fix, "ifconfig")
        self.assertEqual(r.returncode, 0, r.stderr)
        blocks = report_blocks(r.stdout)
        self.assertEqual(list(blocks), ["fx0", "fx0:7", "lo"])  # fx1 is down; the alias comes from the kernel
        self.assertEqual(blocks["fx0"], self.fx0_block(
            "          RX packets:4294967296 errors:1 dropped:2 overruns:3 frame:4\n"
            "          TX packets:12 errors:7 dropped:8 overruns:9 carrier:11\n"
            "          collisions:10 txqueuelen:500 \n"
            "          RX bytes:5368709120 (5.0 GiB)  TX bytes:1536 (1.5 KiB)\n"))
        self.assertEqual(blocks["fx0:7"],
                         "fx0:7     Link encap:Ethernet  HWaddr 02:00:5E:00:53:01  \n"
                         "          inet addr:192.0.2.34  Bcast:0.0.0.0  Mask:255.255.255.224\n"
                         "          UP BROADCAST MULTICAST  MTU:1492  Metric:1\n\n")
        self.assertEqual(blocks["lo"],
                         "lo        Link encap:Local Loopback  \n"
                         "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                         "          inet6 addr: ::1/128 Scope:Host\n"
                         "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
                         "          RX packets:10 errors:0 dropped:0 overruns:0 frame:0\n"
                         "          TX packets:10 errors:0 dropped:0 overruns:0 carrier:0\n"
                         "          collisions:0 txqueuelen:1000 \n"
                         "          RX bytes:1023 (1023.0 B)  TX bytes:1023 (1023.0 B)\n\n")

    def test_older_layouts(self):
        layout1 = ("Inter-|   Receive                           |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n"
                   "   fx0: 2048 20 1 2 3 4 4096 40 5 6 7 8 9\n")
        layout0 = ("Inter-|   Receive                  |  Transmit\n"
                   " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
                   "   fx0: 20 1 2 3 4 40 5 6 7 8 9\n")
        for dev, bytes_line in ((layout1, "RX bytes:2048 (2.0 KiB)  TX bytes:4096 (4.0 KiB)"),
                                (layout0, "RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)")):
            fix = nclab.fixture_dir("old", {"dev": dev, "if_inet6": self.IF_INET6})
            r = nclab.run_with_proc_net(fix, "ifconfig", "fx0")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, self.fx0_block(
                "          RX packets:20 errors:1 dropped:2 overruns:3 frame:4\n"
                "          TX packets:40 errors:5 dropped:6 overruns:7 carrier:9\n"
                "          collisions:8 txqueuelen:500 \n"
                "          " + bytes_line + "\n"))

    def test_malformed_lines(self):
        # A line without a name before ':' is a record without a name; the
        # kernel knows no such interface, so the report stops with status 1.
        dev = DEV_HEADER + "   fx0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n  12 34 56\n"
        fix = nclab.fixture_dir("bad", {"dev": dev, "if_inet6": "garbage line\n20010db8003300000000000000000001 05 40\n"})
        r = nclab.run_with_proc_net(fix, "ifconfig", "-a")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "ifconfig: : error fetching interface information: Device not found\n")
        # The interface asked for is read up to its own line; broken IPv6 lines are passed over.
        r = nclab.run_with_proc_net(fix, "ifconfig", "fx0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("          RX packets:2 errors:3 dropped:4 overruns:5 frame:6\n", r.stdout)
        self.assertNotIn("inet6", r.stdout)

    def test_without_proc_net_dev(self):
        fix = nclab.fixture_dir("nodev", {"if_inet6": self.IF_INET6})
        r = nclab.run_with_proc_net(fix, "ifconfig", "-a")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr,
                         "ifconfig: warning: cannot open /proc/net/dev, limiting output: No such file or directory\n")
        blocks = report_blocks(r.stdout)
        # Only the kernel's list of IPv4 interfaces is left, without counters.
        self.assertEqual(list(blocks), ["fx0", "fx0:7", "lo"])
        self.assertEqual(blocks["fx0"], self.fx0_block(""))


if __name__ == "__main__":
    nclab.main()
