"""route on the sandbox's network namespace: routes added and deleted with
our route are read back with iproute2; the DNS connection-tracking setting
written after every IPv4 change is caught on a tmpfs over
/proc/sys/net/ipv4 (this kernel has no netfilter directory); the tables are
compared with net-tools route and with texts over fixture /proc/net files."""
import os
import subprocess
import unittest

import nclab
from nclab import netlab, run, sh, veth, remove_link

USAGE = "Usage: route "


def ip_routes(*args):
    return [l.strip() for l in sh("ip %s" % " ".join(args)).stdout.splitlines()]


def route_capturing(*args):
    """route with the connection-tracking file in place: (result, what was
    written to the file, or None when nothing was)."""
    saved = netlab.path("conntrack")
    if os.path.exists(saved):
        os.unlink(saved)
    script = ('mount -t tmpfs none /proc/sys/net/ipv4 && mkdir /proc/sys/net/ipv4/netfilter && "$@"; rc=$?; '
              'cp /proc/sys/net/ipv4/netfilter/ip_conntrack_dns "%s" 2>/dev/null; exit $rc' % saved)
    r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", netlab.path("bin", "route")] + list(args),
                       capture_output=True, text=True, timeout=30)
    written = None
    if os.path.exists(saved):
        with open(saved) as f:
            written = f.read()
    return r, written


class Ipv4Changes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        veth("ro0", "ro1")
        sh("ip addr add 192.0.2.1/24 dev ro0")

    @classmethod
    def tearDownClass(cls):
        remove_link("ro0")

    def tearDown(self):
        for target in ("198.51.100.0/24", "198.51.100.64/26", "198.51.100.77", "198.51.100.78",
                       "203.0.113.0/25", "203.0.113.128", "203.0.113.0/24", "default"):
            sh("ip route del %s" % target, check=False)

    def change(self, *args):
        r, written = route_capturing(*args)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), args)
        self.assertEqual(written, "9\n", args)

    def test_net_route_with_gateway_and_its_deletion(self):
        self.change("add", "-net", "198.51.100.0", "netmask", "255.255.255.0", "gw", "192.0.2.254")
        self.assertIn("198.51.100.0/24 via 192.0.2.254 dev ro0", ip_routes("route"))
        self.change("del", "-net", "198.51.100.0", "netmask", "255.255.255.0", "gw", "192.0.2.254")
        self.assertEqual(ip_routes("route show 198.51.100.0/24"), [])
        self.change("add", "default", "gw", "192.0.2.254")
        self.assertIn("default via 192.0.2.254 dev ro0", ip_routes("route"))
        self.change("delete", "default")
        self.assertEqual(ip_routes("route show default"), [])

    def test_host_routes_prefixes_and_devices(self):
        # Without a kind word a dotted address is a host.
        self.change("add", "198.51.100.77", "dev", "ro0")
        self.change("add", "-host", "198.51.100.78", "device", "ro0")
        # A last unknown word is the device; /N sets the netmask.
        self.change("add", "-net", "203.0.113.0/25", "ro0")
        self.change("add", "-net", "203.0.113.128/32", "ro0")
        routes = ip_routes("route")
        for line in ("198.51.100.77 dev ro0 scope link", "198.51.100.78 dev ro0 scope link",
                     "203.0.113.0/25 dev ro0 scope link", "203.0.113.128 dev ro0 scope link"):
            self.assertIn(line, routes)

    def test_options_reach_the_kernel(self):
        # metric N is stored as N + 1, which the kernel shows as N again.
        self.change("add", "198.51.100.77", "dev", "ro0", "metric", "0")
        self.change("add", "198.51.100.78", "dev", "ro0", "metric", "5")
        self.change("add", "-net", "198.51.100.64/26", "gw", "192.0.2.254", "mss", "1400", "window", "65535",
                    "irtt", "100")
        routes = ip_routes("route")
        self.assertIn("198.51.100.77 dev ro0 scope link", routes)
        self.assertIn("198.51.100.78 dev ro0 scope link metric 5", routes)
        self.assertIn("198.51.100.64/26 via 192.0.2.254 dev ro0 window 65535 rtt 100ms advmss 1360", routes)
        # A reject route needs no device and shows with '!'.
        self.change("add", "-net", "203.0.113.0", "netmask", "255.255.255.0", "reject")
        self.assertIn("unreachable 203.0.113.0/24 scope host", ip_routes("route"))
        r = run("route", "-n")
        self.assertIn("203.0.113.0     0.0.0.0         255.255.255.0   !     0      0        0 *\n", r.stdout)
        r = run("route", "-ne")
        self.assertIn("198.51.100.64   192.0.2.254     255.255.255.192 UG     1400 65535    100 ro0\n", r.stdout)

    def test_refusals_and_bad_input(self):
        rows = [
            (["add", "-net", "198.51.100.1", "netmask", "255.255.255.0"], "route: netmask and route address conflict\n"),
            (["add", "-net", "198.51.100.0", "netmask", "255.0.255.0"], "route: bogus netmask 255.0.255.0\n"),
            (["add", "-host", "198.51.100.1", "netmask", "255.255.255.0"],
             "route: netmask 000000ff and host route conflict\n"),
            # Without a kind word a dotted address is a host, even with a prefix.
            (["add", "198.51.100.0/24", "dev", "ro0"], "route: netmask 000000ff and host route conflict\n"),
            (["add", "-net", "198.51.100.0/24", "gw", "default"], "route: gateway default is a NETWORK\n"),
            (["add", "-net", "no-such-net.test"], "route: resolving no-such-net.test\n"),
            (["add", "-net", "198.51.100.0/24", "gw", "no-such-gw.test"], "route: resolving no-such-gw.test\n"),
            (["add", "-net", "198.51.100.0", "netmask", "bad.mask.test"], "route: resolving bad.mask.test\n"),
            (["add", "-net", "198.51.100.0/33"], "route: number 33 is not in 0..32 range\n"),
            (["add", "-net", "198.51.100.0/24", "gw", "192.0.2.254", "mss", "63"],
             "route: number 63 is not in 64..32768 range\n"),
            (["add", "-net", "198.51.100.0/24", "gw", "192.0.2.254", "window", "127"],
             "route: number 127 is not in 128..2147483647 range\n"),
            (["add", "-net", "198.51.100.0/24", "gw", "203.0.113.1"], "route: SIOCADDRT: Network is unreachable\n"),
            (["add", "-net", "198.51.100.0/24", "dev", "nosuch0"], "route: SIOCADDRT: No such device\n"),
            (["del", "198.51.100.99"], "route: SIOCDELRT: No such process\n"),
            (["add"], USAGE),
            (["show"], USAGE),
            (["add", "-net"], USAGE),
            (["add", "-net", "198.51.100.0/24", "netmask", "255.255.255.0"], USAGE),
            (["add", "-net", "198.51.100.0", "netmask", "255.255.255.0", "netmask", "255.255.255.0"], USAGE),
            (["add", "-net", "198.51.100.0/24", "gw", "192.0.2.254", "gw", "192.0.2.253"], USAGE),
            (["add", "-net", "198.51.100.0/24", "dev", "ro0", "dev", "ro1"], USAGE),
            (["add", "-net", "198.51.100.0/24", "dev", "ro0", "ro1"], USAGE),
            (["add", "-net", "198.51.100.0/24", "ro0", "metric", "1", "x"], USAGE),
            (["add", "-net", "198.51.100.0/24", "metric"], USAGE),
            (["-A", "ipx", "add", "-net", "198.51.100.0/24"], USAGE),
            (["-A", "ipx"], USAGE),
        ]
        for args, message in rows:
            r, written = route_capturing(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(written, None, args)  # nothing changed, nothing set
            if message == USAGE:
                self.assertIn(USAGE, r.stderr, args)
            else:
                self.assertEqual(r.stderr, message, args)
        self.assertEqual(ip_routes("route"), ["192.0.2.0/24 dev ro0 proto kernel scope link src 192.0.2.1"])

    def test_without_the_netfilter_file_the_change_still_counts(self):
        # As on this kernel: the shell reports the missing file, route exits 0.
        r = run("route", "add", "198.51.100.77", "dev", "ro0")
        self.assertEqual(r.returncode, 0)
        self.assertIn("ip_conntrack_dns", r.stderr)
        self.assertIn("198.51.100.77 dev ro0 scope link", ip_routes("route"))


class Ipv6Changes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        veth("rs0", "rs1", ipv6=True)
        sh("ip addr add 2001:db8::1/64 dev rs0 nodad")

    @classmethod
    def tearDownClass(cls):
        remove_link("rs0")

    def change(self, *args):
        r, written = route_capturing("-A", "inet6", *args)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), args)
        self.assertEqual(written, None, args)  # no connection-tracking setting for IPv6

    def test_add_and_delete(self):
        self.change("add", "2001:db8:100::/48", "gw", "fe80::1", "dev", "rs0")
        self.change("add", "2001:db8:200::5", "rs0")
        self.change("add", "default", "gateway", "fe80::1", "device", "rs0", "metric", "7")
        self.change("add", "2001:db8:300::/56", "dev", "rs0", "mod", "dyn")
        routes = ip_routes("-6 route")
        for line in ("2001:db8:100::/48 via fe80::1 dev rs0 metric 1 pref medium",
                     "2001:db8:200::5 dev rs0 metric 1 onlink pref medium",
                     "2001:db8:300::/56 dev rs0 metric 1 pref medium",
                     "default via fe80::1 dev rs0 metric 7 pref medium"):
            self.assertIn(line, routes)
        r = run("route", "-A", "inet6")
        # (the reference counts are the kernel's)
        self.assertRegex(r.stdout, "\n2001:db8:100::/48 {27}fe80::1 {33}UG    1      \\d        0 rs0     \n")
        self.assertRegex(r.stdout, "\n2001:db8:200::5/128 {25}:: {38}UH    1      \\d        0 rs0     \n")
        self.change("del", "2001:db8:100::/48", "gw", "fe80::1", "dev", "rs0")
        self.change("del", "2001:db8:200::5", "dev", "rs0")
        self.change("del", "default", "gw", "fe80::1", "dev", "rs0", "metric", "7")
        self.change("del", "2001:db8:300::/56", "dev", "rs0")
        self.assertEqual([l for l in ip_routes("-6 route") if "2001:db8:" in l and "proto kernel" not in l], [])

    def test_refusals_and_bad_input(self):
        rows = [
            (["add", "2001:db8::/32", "netmask", "ffff::"], USAGE),
            (["add", "2001:db8::/32", "dev", "rs0", "reject"], USAGE),
            (["add", "2001:db8::/32", "dev", "rs0", "mss", "1400"], USAGE),
            (["add", "2001:db8::/32", "gw", "fe80::1", "gw", "fe80::2", "dev", "rs0"], USAGE),
            (["add", "2001:db8::/32", "rs0", "rs1"], USAGE),
            (["add"], USAGE),
            (["add", "2001:db8::/129"], "route: number 129 is not in 0..128 range\n"),
            (["add", "2001:db8::/32", "dev", "nosuch0"], "route: SIOGIFINDEX: No such device\n"),
            (["del", "2001:db8:999::/48", "dev", "rs0"], "route: SIOCDELRT: No such process\n"),
        ]
        for args, message in rows:
            r = run("route", "-A", "inet6", *args)
            self.assertEqual(r.returncode, 1, args)
            if message == USAGE:
                self.assertIn(USAGE, r.stderr, args)
            else:
                self.assertEqual(r.stderr, message, args)
        r = run("route", "-A", "inet6", "add", "no-such-host.test", "dev", "rs0")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("route: getaddrinfo: no-such-host.test: "), r.stderr)
        self.assertTrue(r.stderr.endswith("\nroute: resolving no-such-host.test\n"), r.stderr)


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        veth("rt0", "rt1", ipv6=True)
        sh("ip addr add 192.0.2.1/24 dev rt0 && ip addr add 2001:db8::1/64 dev rt0 nodad && "
           "ip route add default via 192.0.2.254 && ip route add 198.51.100.0/24 via 192.0.2.253 metric 4 && "
           "ip route add 198.51.100.77 dev rt0 && ip -6 route add 2001:db8:100::/48 via fe80::1 dev rt0")
        nclab.use_local_names("192.0.2.254 gw.test\n192.0.2.253 gw2.test\n")

    @classmethod
    def tearDownClass(cls):
        remove_link("rt0")
        nclab.use_local_names()

    def test_numeric_table_matches_net_tools(self):
        for opts in ("-n", "-ne"):
            ours = run("route", opts)
            peer = sh("/usr/sbin/route " + opts)
            self.assertEqual(ours.returncode, 0)
            self.assertEqual(ours.stdout, peer.stdout, opts)
        self.assertEqual(run("route", "-A", "inet", "-n").stdout, run("route", "-n").stdout)

    def test_names(self):
        r = run("route")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout,
                         "Kernel IP routing table\n"
                         "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
                         "default         gw.test         0.0.0.0         UG    0      0        0 rt0\n"
                         "192.0.2.0       *               255.255.255.0   U     0      0        0 rt0\n"
                         "198.51.100.0    gw2.test        255.255.255.0   UG    4      0        0 rt0\n"
                         "198.51.100.77   *               255.255.255.255 UH    0      0        0 rt0\n")

    def test_ipv6_table_against_net_tools_values(self):
        ours = run("route", "-A", "inet6").stdout.splitlines()
        peer = sh("/usr/sbin/route -A inet6 -n").stdout.splitlines()
        self.assertEqual(ours[0], "Kernel IPv6 routing table")
        self.assertEqual(ours[1], "%-44s%-40sFlags Metric Ref    Use Iface" % ("Destination", "Next Hop"))
        # Same routes with the same metric, reference and use counts; net-tools
        # also shows routes that are not up (marked '!'), which ours leaves out.
        ours_rows = [l.split() for l in ours[2:]]
        peer_rows = [l.split() for l in peer[2:] if not l.split()[2].startswith("!")]
        self.assertEqual([(r[0], r[1], r[3], r[4], r[5], r[6]) for r in ours_rows],
                         [(r[0], r[1], r[3], r[4], r[5], r[6]) for r in peer_rows])

    def test_fixture_tables(self):
        route = ("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                 "rt0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                 "rt0\t00000000\t\n")
        fix = nclab.fixture_dir("route", {"route": route})
        r = nclab.run_with_proc_net(fix, "route", "-n")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("Kernel IP routing table\n"), r.stdout)
        self.assertEqual(r.stderr, "route: fscanf\n")
        fix = nclab.fixture_dir("noroute", {})
        r = nclab.run_with_proc_net(fix, "route", "-n")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "route: can't open '/proc/net/route': No such file or directory\n")
        r = nclab.run_with_proc_net(fix, "route", "-A", "inet6")
        self.assertEqual(r.stderr, "route: can't open '/proc/net/ipv6_route': No such file or directory\n")


if __name__ == "__main__":
    nclab.main()
