"""arp on a veth pair to a second namespace: entries set and deleted with our
arp are read back with iproute2 (ip neigh), the cache display is checked
line by line and over a fixture /proc/net/arp, and the gratuitous ARP
announcement is captured with tcpdump on the far end and checked byte for
byte."""
import struct
import subprocess
import time
import unittest

import nclab
from nclab import netlab, run, sh, link_info, remove_link

USAGE = "Usage: arp "


def neigh(*args):
    return sorted(l.strip() for l in sh("ip neigh show " + " ".join(args)).stdout.splitlines())


class Cache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.far = netlab.NetNS()
        netlab.link(netlab.Here(), "ar0", ["192.0.2.1/24"], cls.far, "eth0", ["192.0.2.2/24"])
        sh("sysctl -qw net.ipv6.conf.ar0.disable_ipv6=1")
        cls.far_mac = link_info("eth0", ns=cls.far)["address"]
        sh("ping -c 1 -W 2 192.0.2.2")  # a complete, learnt entry

    @classmethod
    def tearDownClass(cls):
        remove_link("ar0")
        netlab.stop(cls.far.proc)

    def tearDown(self):
        for n in range(40, 80):
            sh("ip neigh del 192.0.2.%d dev ar0" % n, check=False)
            sh("ip neigh del proxy 192.0.2.%d dev ar0" % n, check=False)
        nclab.use_local_names()

    def ok(self, *args):
        r = run("arp", *args)
        self.assertEqual((r.returncode, r.stderr), (0, ""), args)
        return r.stdout

    def test_set_entries(self):
        self.ok("-s", "192.0.2.50", "02:00:00:00:00:50")
        self.ok("-s", "192.0.2.51", "2:0:0:0:0:51", "temp")
        self.ok("-i", "ar0", "-s", "192.0.2.52", "02:00:00:00:00:52", "pub")
        self.ok("-s", "192.0.2.53", "02:00:00:00:00:53", "netmask", "255.255.255.255", "pub", "dev", "ar0")
        self.ok("-Ds", "192.0.2.54", "ar0")
        self.ok("-H", "ether", "-s", "192.0.2.55", "02:00:00:00:00:55", "trail")
        self.assertEqual(neigh("192.0.2.50"), ["192.0.2.50 dev ar0 lladdr 02:00:00:00:00:50 PERMANENT"])
        entry = neigh("192.0.2.51")[0]
        self.assertTrue(entry.startswith("192.0.2.51 dev ar0 lladdr 02:00:00:00:00:51 "), entry)
        self.assertNotIn("PERMANENT", entry)
        self.assertEqual(neigh("proxy"), ["192.0.2.52 dev ar0 proxy", "192.0.2.53 dev ar0 proxy"])
        self.assertEqual(neigh("192.0.2.54"), ["192.0.2.54 dev ar0 lladdr %s PERMANENT" % link_info("ar0")["address"]])
        # The two keywords without kernel support are reported and passed over.
        r = run("arp", "-s", "192.0.2.56", "02:00:00:00:00:56", "dontpub", "auto")
        self.assertEqual((r.returncode, r.stderr), (0, "arp: feature ATF_DONTPUB is not supported\n"
                                                       "arp: feature ATF_MAGIC is not supported\n"))
        self.assertEqual(neigh("192.0.2.56"), ["192.0.2.56 dev ar0 lladdr 02:00:00:00:00:56 PERMANENT"])

    def test_delete_private_published_and_absent(self):
        self.ok("-s", "192.0.2.60", "02:00:00:00:00:60")
        self.ok("-i", "ar0", "-s", "192.0.2.60", "02:00:00:00:00:60", "pub")
        self.ok("-i", "ar0", "-s", "192.0.2.61", "02:00:00:00:00:61", "pub")
        # The private entry goes first, and alone.
        self.assertEqual(self.ok("-d", "192.0.2.60"), "")
        self.assertEqual(neigh("192.0.2.60"), [])
        self.assertEqual(neigh("proxy"), ["192.0.2.60 dev ar0 proxy", "192.0.2.61 dev ar0 proxy"])
        # Without a private entry the published one is deleted.
        self.ok("-i", "ar0", "-d", "192.0.2.61")
        self.ok("-d", "192.0.2.60", "pub", "dev", "ar0")
        self.assertEqual(neigh("proxy"), [])
        for args in (["-d", "192.0.2.77"], ["-d", "192.0.2.77", "priv"], ["-i", "ar0", "-d", "192.0.2.77", "pub"]):
            r = run("arp", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (255, "No ARP entry for 192.0.2.77\n", ""), args)
        # A name is reported as given.
        nclab.use_local_names("192.0.2.78 gone.test\n")
        r = run("arp", "-d", "gone.test")
        self.assertEqual((r.returncode, r.stdout), (255, "No ARP entry for gone.test\n"))

    def test_display(self):
        self.ok("-s", "192.0.2.40", "02:00:00:00:00:40")
        self.ok("-s", "192.0.2.41", "02:00:00:00:00:41", "temp")
        sh("ping -c 1 -W 1 192.0.2.42", check=False)  # nobody answers: an incomplete entry
        nclab.use_local_names("192.0.2.40 forty.test\n")
        out = self.ok()
        lines = out.splitlines()
        self.assertIn("forty.test (192.0.2.40) at 02:00:00:00:00:40 [ether] PERM on ar0", lines)
        self.assertIn("? (192.0.2.41) at 02:00:00:00:00:41 [ether] on ar0", lines)
        self.assertIn("? (192.0.2.42) at <incomplete> on ar0", lines)
        self.assertIn("? (192.0.2.2) at %s [ether] on ar0" % self.far_mac, lines)
        with open("/proc/net/arp") as f:
            entries = len(f.readlines()) - 1
        self.assertEqual(len(lines), entries)
        numeric = self.ok("-n").splitlines()
        self.assertEqual(self.ok("-v", "-a", "-n").splitlines(), numeric)
        self.assertIn("? (192.0.2.40) at 02:00:00:00:00:40 [ether] PERM on ar0", numeric)
        self.assertEqual(self.ok("-a", "-n", "192.0.2.40"), "? (192.0.2.40) at 02:00:00:00:00:40 [ether] PERM on ar0\n")
        self.assertEqual(self.ok("-n", "forty.test"), "? (192.0.2.40) at 02:00:00:00:00:40 [ether] PERM on ar0\n")
        self.assertEqual(sorted(self.ok("-n", "-i", "ar0").splitlines()), sorted(numeric))
        self.assertEqual(self.ok("-n", "-H", "ether", "-i", "ar0", "192.0.2.41"),
                         "? (192.0.2.41) at 02:00:00:00:00:41 [ether] on ar0\n")
        # Nothing matches: the number of entries read.
        self.assertEqual(self.ok("-n", "-i", "ar9"), "No match found in %d entries\n" % entries)
        self.assertEqual(self.ok("-n", "192.0.2.250"), "No match found in %d entries\n" % entries)

    def test_bad_input(self):
        rows = [
            (["-A", "inet6"], "arp: inet6: kernel only supports 'inet'\n"),
            (["-A", "ipx"], "arp: ipx: unknown address family\n"),
            (["-H", "fddi"], "arp: fddi: unknown hardware type\n"),
            (["-t", "loop", "-n"], "arp: loop: hardware type without ARP support\n"),
            (["-s"], "arp: need host name\n"),
            (["-d"], "arp: need host name\n"),
            (["-s", "192.0.2.45"], "arp: need hardware address\n"),
            (["-s", "192.0.2.45", "zz:00:00:00:00:45"], "arp: invalid hardware address\n"),
            (["-s", "no-such-host.test", "02:00:00:00:00:45"], "arp: no-such-host.test: Unknown host\n"),
            (["-s", "192.0.2.45", "02:00:00:00:00:45", "netmask", "no-such-mask.test"],
             "arp: no-such-mask.test: Unknown host\n"),
            (["-Ds", "192.0.2.45", "nosuch0"], "arp: cant get HW-Address for 'nosuch0': No such device\n"),
            (["-H", "ether", "-Ds", "192.0.2.45", "lo"], "arp: protocol type mismatch\n"),
            (["-s", "203.0.113.5", "02:00:00:00:00:45"], "arp: SIOCSARP: Network is unreachable\n"),
            (["-s", "192.0.2.45", "02:00:00:00:00:45", "pub"], "arp: SIOCSARP: No such device\n"),
            (["-s", "192.0.2.45", "02:00:00:00:00:45", "netmask", "255.255.255.0", "pub", "dev", "ar0"],
             "arp: SIOCSARP: Invalid argument\n"),
            (["-s", "192.0.2.45", "02:00:00:00:00:45", "permanent"], USAGE),
            (["-s", "192.0.2.45", "02:00:00:00:00:45", "dev"], USAGE),
            (["-d", "192.0.2.45", "netmask"], USAGE),
            (["-d", "192.0.2.45", "pub", "extra"], USAGE),
            (["-x"], USAGE),
        ]
        for args, message in rows:
            r = run("arp", *args)
            self.assertEqual(r.returncode, 1, args)
            if message == USAGE:
                self.assertIn(USAGE, r.stderr, args)
            else:
                self.assertEqual(r.stderr, message, args)
        self.assertEqual(neigh("192.0.2.45"), [])


class FixtureCache(unittest.TestCase):
    def test_flags_and_fields_of_the_table(self):
        table = ("IP address       HW type     Flags       HW address            Mask     Device\n"
                 "192.0.2.10       0x1         0x2         02:00:00:00:00:10     *        ar9\n"
                 "192.0.2.11       0x1         0x6         02:00:00:00:00:11     *        ar9\n"
                 "192.0.2.12       0x1         0x2e        02:00:00:00:00:12     255.255.255.0 ar9\n"
                 "192.0.2.13       0x1         0x8         00:00:00:00:00:00     *        ar9\n"
                 "192.0.2.14       0x1         0x0         00:00:00:00:00:00     *        ar8\n"
                 "192.0.2.15       0x1         0x16        02:00:00:00:00:15     *        ar8\n"
                 "192.0.2.16       0x200       0x2         02:00:00:00:00:16     *        ar8\n"
                 "192.0.2.17       0x1         0x2         02:00:00:00:00:17\n"
                 "192.0.2.18       0x1\n"
                 "192.0.2.19       0x1         0x2         02:00:00:00:00:19     *        ar8\n")
        fix = nclab.fixture_dir("arp", {"arp": table})
        r = nclab.run_with_proc_net(fix, "arp", "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout,
                         "? (192.0.2.10) at 02:00:00:00:00:10 [ether] on ar9\n"
                         "? (192.0.2.11) at 02:00:00:00:00:11 [ether] PERM on ar9\n"
                         "? (192.0.2.12) at 02:00:00:00:00:12 [ether] netmask 255.255.255.0 PERM PUP on ar9\n"
                         "? (192.0.2.13) at * PUP on ar9\n"
                         "? (192.0.2.14) at <incomplete> on ar8\n"
                         "? (192.0.2.15) at 02:00:00:00:00:15 [ether] PERM TRAIL on ar8\n"
                         "? (192.0.2.16) at 02:00:00:00:00:16 [ppp] on ar8\n"
                         "? (192.0.2.17) at 02:00:00:00:00:17 [ether] on -\n")
        r = nclab.run_with_proc_net(fix, "arp", "-n", "-i", "ar8")
        self.assertEqual(r.stdout, "? (192.0.2.14) at <incomplete> on ar8\n"
                                   "? (192.0.2.15) at 02:00:00:00:00:15 [ether] PERM TRAIL on ar8\n"
                                   "? (192.0.2.16) at 02:00:00:00:00:16 [ppp] on ar8\n")
        # A line of fewer than four fields ends the table.
        r = nclab.run_with_proc_net(fix, "arp", "-n", "192.0.2.19")
        self.assertEqual(r.stdout, "No match found in 8 entries\n")
        r = nclab.run_with_proc_net(fix, "arp", "-n", "-H", "ether", "-i", "ar8")
        self.assertEqual(r.stdout, "? (192.0.2.14) at <incomplete> on ar8\n"
                                   "? (192.0.2.15) at 02:00:00:00:00:15 [ether] PERM TRAIL on ar8\n")
        fix = nclab.fixture_dir("noarp", {})
        r = nclab.run_with_proc_net(fix, "arp", "-n")
        self.assertEqual((r.returncode, r.stderr), (1, "arp: can't open '/proc/net/arp': No such file or directory\n"))


def read_pcap(path):
    """Frames of a pcap file (the classic format tcpdump -w writes)."""
    with open(path, "rb") as f:
        data = f.read()
    frames, pos = [], 24
    while pos + 16 <= len(data):
        incl = struct.unpack("<I", data[pos + 8:pos + 12])[0]
        frames.append(data[pos + 16:pos + 16 + incl])
        pos += 16 + incl
    return frames


class Announcement(unittest.TestCase):
    MAC = "02:00:5e:00:53:aa"

    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.NetNS()
        netlab.link(netlab.Here(), "an0", [], cls.peer, "eth0", [])
        sh("ip link add anbr0 type bridge && ip link set anbr0 address %s && "
           "ip addr add 198.51.100.1/24 dev anbr0 && ip link set anbr0 up && ip link add an9 type veth peer name an8"
           % cls.MAC)
        for n in ("an0", "anbr0"):
            sh("sysctl -qw net.ipv6.conf.%s.disable_ipv6=1" % n)
        cls.peer.run("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1")

    @classmethod
    def tearDownClass(cls):
        for n in ("an0", "anbr0", "an9"):
            remove_link(n)
        netlab.stop(cls.peer.proc)

    def capture(self, argv, seconds=1.5):
        """Runs arp while tcpdump listens on the far end: (result, frames)."""
        pcap = netlab.path("announce.pcap")
        dump = self.peer.popen(["tcpdump", "-i", "eth0", "-n", "--immediate-mode", "-U", "-w", pcap, "arp"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        dump.stderr.readline()  # "listening on eth0 ..."
        time.sleep(0.1)
        r = run("arp", *argv)
        time.sleep(seconds)
        dump.terminate()
        dump.wait()
        return r, read_pcap(pcap)

    def test_three_identical_frames_and_no_cache_change(self):
        before = sh("ip neigh show").stdout
        r, frames = self.capture(["-c", "anbr0", "-i", "an0"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        mac = bytes.fromhex(self.MAC.replace(":", ""))
        ip = bytes([198, 51, 100, 1])
        expected = (b"\xff" * 6 + mac + b"\x08\x06" + b"\x00\x01\x08\x00\x06\x04\x00\x01" + mac + ip +
                    b"\x00" * 6 + ip + b"\x00" * 18)
        self.assertEqual(len(expected), 60)
        self.assertEqual(frames, [expected] * 3)
        self.assertEqual(sh("ip neigh show").stdout, before)

    def test_abandoned_announcements(self):
        rows = [
            # Without -i the value of -c is taken as an address family.
            (["-c", "anbr0"], "arp: anbr0: unknown address family\n"),
            (["-c", "nosuch0", "-i", "an0"], "vesk,arp ,SIOCGIFADDR failed\narp: nosuch0: unknown address family\n"),
            (["-c", "an9", "-i", "an0"], "vesk,arp ,SIOCGIFADDR failed\narp: an9: unknown address family\n"),
            (["-c", "anbr0", "-i", "nosuch0"], "SIOCGIFINDEX failed\narp: anbr0: unknown address family\n"),
        ]
        for args, message in rows:
            r, frames = self.capture(args, seconds=0.3)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", message), args)
            self.assertEqual(frames, [], args)


if __name__ == "__main__":
    nclab.main()
