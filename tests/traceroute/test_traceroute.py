"""traceroute and traceroute6 on routed networks of namespaces made here:

    here --a0/b0-- r1 --(MTU 1280)-- r2 --dn0-- target
                                      +--dn1-- stub (and an on-link address nobody has)

The routers are real kernels answering with time exceeded, port unreachable,
prohibit and unreachable routes, a missing route, a failed neighbour, the
fragmentation-needed message of the small link, and (when told to be) with
silence. Debian's traceroute on the same network is the peer for the hop
addresses. A scripted responder on a tun device makes the answers no kernel
makes on demand (two routers for one hop, set delays, non-answers, every
unreachable code). /var is the sandbox's own, so /var/TRPid, /var/TRStats and
/var/TRStatsTmp are read exactly where the management software reads them.

Run as: test_traceroute.py ZARVEX [TestClass ...]."""
import os
import re
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import netlab  # noqa: E402
from netlab import sh  # noqa: E402

PID_FILE = "/var/TRPid"
STATS_FILE = "/var/TRStats"
COPY_FILE = "/var/TRStatsTmp"
DEBIAN_TRACEROUTE = "/usr/bin/traceroute.db"

TARGET = "203.0.113.2"
R1 = "198.51.100.2"       # r1 seen from here
R2 = "198.51.100.134"     # r2 seen from r1
TARGET6 = "2001:db8:a3::2"
R1_6 = "2001:db8:a1::2"
R2_6 = "2001:db8:a2::2"

# The scripted responder: reads the probes routed into a tun device and
# writes back answers chosen by the probe's destination.
RESPONDER = r"""
import fcntl, os, select, struct, sys, threading, time
TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454ca, 0x0001, 0x1000
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", b"trtun0", IFF_TUN | IFF_NO_PI))
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def ip4(src, dst, payload, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, ttl, 1, 0, src, dst)
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload
def icmp4(t, code, rest, quoted):
    m = struct.pack("!BBH", t, code, 0) + rest + quoted
    return m[:2] + struct.pack("!H", csum(m)) + m[4:]
def a4(text): return bytes(int(x) for x in text.split("."))
def ip6(src, dst, payload):
    return struct.pack("!IHBB", 0x60000000, len(payload), 58, 64) + src + dst + payload
def icmp6(src, dst, t, code, rest, quoted):
    m = struct.pack("!BBH", t, code, 0) + rest + quoted
    pseudo = src + dst + struct.pack("!I", len(m)) + b"\0\0\0\x3a"
    return m[:2] + struct.pack("!H", csum(pseudo + m)) + m[4:]
import socket
def a6(text): return socket.inet_pton(socket.AF_INET6, text)
count = {}
print("ready", flush=True)
while True:
    pkt = os.read(fd, 65536)
    if pkt[0] >> 4 == 6:
        src, dst = pkt[8:24], pkt[24:40]
        d = socket.inet_ntop(socket.AF_INET6, dst)
        hops = pkt[7]
        quoted = pkt[:200]
        if d == "2001:db8:ff::30":
            # A message too short to quote anything, one quoting the probe but
            # of another type, then the answer.
            os.write(fd, ip6(a6("2001:db8:ff::9"), src, icmp6(a6("2001:db8:ff::9"), src, 129, 0, b"\0\0\0\0", b"")))
            os.write(fd, ip6(a6("2001:db8:ff::9"), src, icmp6(a6("2001:db8:ff::9"), src, 2, 0, struct.pack("!I", 1280), quoted)))
            os.write(fd, ip6(a6("2001:db8:ff::1"), src, icmp6(a6("2001:db8:ff::1"), src, 1, 4, b"\0\0\0\0", quoted)))
        elif d == "2001:db8:ff::10":
            n = count[d] = count.get(d, 0) + 1
            r = a6("2001:db8:ff::1" if n % 2 else "2001:db8:ff::2")
            t, code = (3, 0) if hops == 1 else (1, 4)
            if hops > 1: r = dst
            os.write(fd, ip6(r, src, icmp6(r, src, t, code, b"\0\0\0\0", quoted)))
        continue
    ihl = (pkt[0] & 15) * 4
    src, dst = pkt[12:16], pkt[16:20]
    d = ".".join(str(x) for x in dst)
    ttl = pkt[8]
    quoted = pkt[:ihl + 8]
    if d == "198.18.0.10":
        # Two routers share hop 1: answers alternate between them.
        n = count[d] = count.get(d, 0) + 1
        if ttl == 1:
            r = a4("198.18.1.1" if n % 2 else "198.18.1.2")
            os.write(fd, ip4(r, src, icmp4(11, 0, b"\0\0\0\0", quoted)))
        else:
            os.write(fd, ip4(dst, src, icmp4(3, 3, b"\0\0\0\0", quoted)))
    elif d == "198.18.0.20":
        # Set delays; the destination answers with a TTL of 1.
        if ttl == 1:
            time.sleep(0.030)
            os.write(fd, ip4(a4("198.18.1.1"), src, icmp4(11, 0, b"\0\0\0\0", quoted)))
        else:
            time.sleep(0.050)
            os.write(fd, ip4(dst, src, icmp4(3, 3, b"\0\0\0\0", quoted), ttl=1))
    elif d == "198.18.0.30":
        # Non-answers first: another type quoting the probe, an answer to
        # another probe; then the answer. (Messages too short for an ICMP
        # header never reach a raw socket: the kernel drops them.)
        other = bytearray(quoted); other[ihl + 3] ^= 1
        os.write(fd, ip4(a4("198.18.1.9"), src, icmp4(5, 1, a4("198.18.1.8"), quoted)))
        os.write(fd, ip4(a4("198.18.1.9"), src, icmp4(11, 0, b"\0\0\0\0", bytes(other))))
        os.write(fd, ip4(a4("198.18.1.1"), src, icmp4(11, 0, b"\0\0\0\0", quoted) if ttl == 1 else icmp4(3, 3, b"\0\0\0\0", quoted)))
    elif d.startswith("198.18.2."):
        # Unreachable with the code named by the last byte (next-hop MTU 1234).
        code = dst[3]
        os.write(fd, ip4(a4("198.18.1.1"), src, icmp4(3, code, struct.pack("!HH", 0, 1234), quoted)))
    elif d == "198.18.0.50":
        # No answer, but a stream of ICMP messages for others.
        def stream(src=src):
            end = time.time() + 8
            while time.time() < end:
                os.write(fd, ip4(a4("198.18.1.9"), src, icmp4(0, 0, b"\x12\x34\0\1", b"x" * 30)))
                time.sleep(0.2)
        threading.Thread(target=stream, daemon=True).start()
    elif d == "198.18.0.70":
        # Every second probe goes unanswered.
        n = count[d] = count.get(d, 0) + 1
        if n % 2:
            os.write(fd, ip4(a4("198.18.1.1"), src, icmp4(11, 0, b"\0\0\0\0", quoted)))
    elif d == "198.18.0.60" and pkt[9] == 1:
        # ICMP mode: the destination's echo reply with a TTL of 1.
        echo = pkt[ihl:]
        os.write(fd, ip4(dst, src, icmp4(0, 0, echo[4:8], echo[8:]), ttl=1))
"""

HOP_LINE = re.compile(r"^([ \d]\d) (.*)$")
TIME = re.compile(r"^\d+(\.\d+)?(e[-+]\d+)?$")
ADDRESS = re.compile(r"^[0-9a-f]*[.:][0-9a-f.:]*$")


def parse_hops(text):
    """Hop lines of a trace: {ttl: [(address, ms or None, annotation), ...]};
    an address in parentheses after a name counts, the name is dropped."""
    hops = {}
    for line in text.splitlines():
        m = HOP_LINE.match(line)
        if not m:
            continue
        words = m.group(2).split()
        probes, address, i = [], None, 0
        while i < len(words):
            w = words[i]
            if w == "*":
                probes.append((None, None, ""))
            elif TIME.match(w) and i + 1 < len(words) and words[i + 1] == "ms":
                probes.append([address, float(w), ""])
                i += 1
            elif w.startswith("!") and probes:
                probes[-1][2] = w
            elif w.startswith("(") and w.endswith(")"):
                if ADDRESS.match(w[1:-1]):
                    address = w[1:-1]  # else the TTL of -l
            else:
                address = w
            i += 1
        hops[int(m.group(1))] = [tuple(p) for p in probes]
    return hops


def addresses(hops):
    return {ttl: [p[0] for p in probes] for ttl, probes in hops.items()}


def trace(*args, applet="traceroute", timeout=60):
    return subprocess.run([netlab.path("bin", applet)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)


def debian(*args, six=False, timeout=60):
    argv = [DEBIAN_TRACEROUTE] + (["-6"] if six else ["-4"]) + ["-N", "1"] + [str(a) for a in args]
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def clear_result_files():
    for f in (PID_FILE, STATS_FILE, COPY_FILE):
        if os.path.exists(f):
            os.unlink(f)


STATS = re.compile(r"^(\d+)\nResponseTime: (\d+) ms\nRouteHopsNumber:(\d+)\n((?:hop: \d+\nHopHost: .*\n"
                   r"HopHostAddress: .*\nHopErrorCode: \d+\nHopRTTimes: \d+(?:,\d+)*\n)*)$")
BLOCK = re.compile(r"hop: (\d+)\nHopHost: (.*)\nHopHostAddress: (.*)\nHopErrorCode: (\d+)\nHopRTTimes: (.*)\n")


def stats_of(text):
    """(line 1, response total, hop count, [(hop, host, address, code, [times])])."""
    m = STATS.match(text)
    assert m, "not a result file: %r" % text
    blocks = [(int(b[0]), b[1], b[2], int(b[3]), [int(x) for x in b[4].split(",")])
              for b in BLOCK.findall(m.group(4))]
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), blocks


def whole_ms(hops):
    """The response total a run should report: whole milliseconds of every answer."""
    return sum(int(p[1]) for probes in hops.values() for p in probes if p[1] is not None)


class Lab:
    made = False

    @classmethod
    def make(cls):
        if cls.made:
            return
        here = netlab.Here()
        with open("/etc/resolv.conf", "w") as f:  # the sandbox's copy: no outside server
            f.write("nameserver 127.0.0.1\n")
        sh("sysctl -qw net.ipv4.conf.all.accept_source_route=1 net.ipv4.conf.default.accept_source_route=1")
        cls.r1, cls.r2, cls.target, cls.stub = (netlab.NetNS() for _ in range(4))
        for r in (cls.r1, cls.r2):
            # No ICMP type passes the namespace's global ICMP limiter, so that
            # it can be shut for silence (silence_r1) and opened again.
            r.run("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 net.ipv4.icmp_ratemask=0 "
                  "net.ipv6.icmp.ratemask= "
                  "net.ipv4.conf.all.accept_source_route=1 net.ipv4.conf.default.accept_source_route=1")
        netlab.link(here, "a0", ["198.51.100.1/25", "2001:db8:a1::1/64"],
                    cls.r1, "up0", ["198.51.100.2/25", "2001:db8:a1::2/64"])
        netlab.link(here, "b0", ["198.51.100.129/30", "2001:db8:b1::1/64"],
                    cls.r1, "up1", ["198.51.100.130/30", "2001:db8:b1::2/64"])
        netlab.link(cls.r1, "dn0", ["198.51.100.133/30", "2001:db8:a2::1/64"],
                    cls.r2, "up0", ["198.51.100.134/30", "2001:db8:a2::2/64"])
        cls.r1.run("ip link set dn0 mtu 1280")
        cls.r2.run("ip link set up0 mtu 1280")
        netlab.link(cls.r2, "dn0", ["203.0.113.1/24", "2001:db8:a3::1/64"],
                    cls.target, "eth0", ["203.0.113.2/24", "2001:db8:a3::2/64"])
        netlab.link(cls.r2, "dn1", ["192.0.2.65/26", "2001:db8:a4::1/64"],
                    cls.stub, "eth0", ["192.0.2.66/26", "2001:db8:a4::2/64"])
        sh("ip route add 203.0.113.0/24 via 198.51.100.2 && ip route add 192.0.2.0/24 via 198.51.100.2 && "
           "ip route add 198.51.100.132/30 via 198.51.100.2 && "
           "for n in a2 a3 a4 a5; do ip -6 route add 2001:db8:$n::/64 via 2001:db8:a1::2; done && "
           "ip -6 route add 2001:db8:a3::/64 via 2001:db8:b1::2 dev b0 metric 2000")
        cls.r1.run("ip route add 203.0.113.0/24 via 198.51.100.134 && ip route add 192.0.2.0/24 via 198.51.100.134 && "
                   "ip route add prohibit 192.0.2.240/28 && "
                   "for n in a3 a4 a5; do ip -6 route add 2001:db8:$n::/64 via 2001:db8:a2::2; done")
        cls.r2.run("ip route add 198.51.100.0/24 via 198.51.100.133 && "
                   "ip route add prohibit 192.0.2.10 && ip route add unreachable 192.0.2.20 && "
                   "ip neigh add 192.0.2.70 lladdr 02:00:00:00:00:99 dev dn1 nud permanent && "
                   "ip route add 192.0.2.128/26 via 192.0.2.70 && ip addr add 192.0.2.241/32 dev lo && "
                   "ip -6 route add 2001:db8:a1::/64 via 2001:db8:a2::1 && "
                   "ip -6 route add 2001:db8:b1::/64 via 2001:db8:a2::1 && "
                   "ip -6 route add prohibit 2001:db8:a5::10 && ip -6 route add unreachable 2001:db8:a5::20 && "
                   # A neighbour that never answers fails fast.
                   "sysctl -qw net.ipv4.neigh.dn1.mcast_solicit=1 net.ipv4.neigh.dn1.retrans_time_ms=200 "
                   "net.ipv6.neigh.dn1.mcast_solicit=1 net.ipv6.neigh.dn1.retrans_time_ms=200")
        cls.target.run("ip route add default via 203.0.113.1 && ip -6 route add default via 2001:db8:a3::1")
        cls.stub.run("ip route add default via 192.0.2.65 && ip -6 route add default via 2001:db8:a4::1")
        # Sources of their own for the error answers, which the routers limit
        # per source address.
        for i in range(10, 30):
            sh("ip addr add 198.51.100.%d/25 dev a0" % i)
        for name in ("traceroute", "traceroute6"):
            if not os.path.exists(netlab.path("bin", name)):
                os.symlink(netlab.ZARVEX, netlab.path("bin", name))
        cls.wait_for_paths()
        cls.keep = set(netlab._started)
        cls.made = True

    @classmethod
    def wait_for_paths(cls):
        end = time.time() + 10
        while time.time() < end:
            if (sh("ping -c 1 -W 1 " + TARGET, check=False).returncode == 0 and
                    sh("ping -6 -c 1 -W 1 " + TARGET6, check=False).returncode == 0):
                return
            time.sleep(0.1)
        raise RuntimeError("the lab's paths do not work")

    @classmethod
    def silence_r1(cls, silent):
        """r1 goes on forwarding but sends no ICMPv4 at all (its limiter has
        no credit and gets none), or answers again."""
        if silent:
            cls.r1.run("sysctl -qw net.ipv4.icmp_ratemask=6168 net.ipv4.icmp_msgs_per_sec=0 "
                       "net.ipv4.icmp_msgs_burst=0")
        else:
            cls.r1.run("sysctl -qw net.ipv4.icmp_ratemask=0 net.ipv4.icmp_msgs_per_sec=100000 "
                       "net.ipv4.icmp_msgs_burst=100000")

    @classmethod
    def responder(cls):
        p = netlab.start(["/usr/bin/python3", "-c", RESPONDER], stdout=subprocess.PIPE, text=True)
        p.stdout.readline()
        sh("ip link set trtun0 up && ip addr add 198.19.255.1/32 dev trtun0 && "
           "ip route add 198.18.0.0/15 dev trtun0 && ip addr add 2001:db8:fe::1/128 dev trtun0 nodad && "
           "ip -6 route add 2001:db8:ff::/48 dev trtun0")
        return p


class Base(netlab.TestCase):
    def setUp(self):
        Lab.make()
        clear_result_files()

    # The lab's namespaces live for the whole run; only what a test started stops.
    def tearDown(self):
        for p in list(netlab._started):
            if p not in Lab.keep:
                netlab.stop(p)
                netlab._started.remove(p)

    def assertHops(self, r, expect, msg=None):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(addresses(parse_hops(r.stdout)), expect, msg or r.stdout)


class Paths(Base):
    """Hop addresses and the output format on the answered chain."""

    def test_udp_and_icmp_probes_agree_with_debian(self):
        expect = {1: [R1] * 3, 2: [R2] * 3, 3: [TARGET] * 3}
        for mode in ([], ["-I"]):
            r = trace("-n", *mode, TARGET)
            self.assertEqual(r.stderr, "")
            self.assertTrue(r.stdout.startswith(
                "traceroute to 203.0.113.2 (203.0.113.2), 30 hops max, 38 byte packets\n"), r.stdout)
            self.assertHops(r, expect)
            lines = r.stdout.splitlines()
            self.assertEqual(len(lines), 4, "the run ends at the destination")
            self.assertRegex(lines[1], r"^ 1  198\.51\.100\.2  \d+\.\d{3} ms  \d+\.\d{3} ms  \d+\.\d{3} ms$")
            self.assertRegex(lines[3], r"^ 3  203\.0\.113\.2  \d+\.\d{3} ms  \d+\.\d{3} ms  \d+\.\d{3} ms$",
                             "no annotation when the destination's reply has TTL > 1")
            peer = debian("-n", *mode, TARGET)
            self.assertEqual(peer.returncode, 0, peer.stderr)
            self.assertEqual(addresses(parse_hops(peer.stdout)), expect, peer.stdout)

    def test_first_and_max_ttl_probe_count_and_reply_ttl(self):
        r = trace("-n", "-f", "2", "-m", "2", "-q", "1", TARGET)
        self.assertHops(r, {2: [R2]})
        self.assertIn(", 2 hops max, ", r.stdout)
        r = trace("-n", "-q", "5", "-l", TARGET)
        self.assertHops(r, {1: [R1] * 5, 2: [R2] * 5, 3: [TARGET] * 5})
        # -l: the TTL of each answer (64 less the routers on the way back).
        self.assertRegex(r.stdout.splitlines()[1], r"^ 1  198\.51\.100\.2  (\d+\.\d{3} ms \(64\)  ){4}"
                                                   r"\d+\.\d{3} ms \(64\)$")
        self.assertRegex(r.stdout.splitlines()[3], r" ms \(62\)$")

    def test_packet_length_and_interface(self):
        r = trace("-n", "-q", "1", TARGET, "1000")
        self.assertIn(", 30 hops max, 1000 byte packets\n", r.stdout)
        self.assertHops(r, {1: [R1], 2: [R2], 3: [TARGET]})
        r = trace("-n", "-q", "1", "-i", "a0", TARGET)
        self.assertHops(r, {1: [R1], 2: [R2], 3: [TARGET]})
        r = trace("-n", "-q", "1", "-i", "a0", "-s", "198.51.100.11", TARGET)
        self.assertTrue(r.stdout.startswith("traceroute to 203.0.113.2 (203.0.113.2) from 198.51.100.11, "))
        self.assertHops(r, {1: [R1], 2: [R2], 3: [TARGET]})
        r = trace("-n", "-q", "1", "-s", "198.51.100.129", "-i", "a0", TARGET)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "traceroute: 198.51.100.129 is not on interface a0\n"))
        r = trace("-n", "-i", "nosuch0", TARGET)
        self.assertEqual((r.returncode, r.stderr), (1, "traceroute: can't find interface nosuch0\n"))
        # -r: only hosts on an attached network are reached.
        r = trace("-n", "-r", "-q", "1", R1)
        self.assertHops(r, {1: [R1]})
        r = trace("-n", "-r", "-q", "1", TARGET)
        self.assertEqual((r.returncode, r.stderr), (1, "traceroute: sendto: Network is unreachable\n"))

    def test_names_forward_and_reverse(self):
        with open("/etc/hosts", "a") as f:
            f.write("198.51.100.2 r1.test\n198.51.100.134 r2.test\n203.0.113.2 far.test\n")
        with open("/etc/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\n")
        netlab.start_dnsmasq(["--host-record=far.test,203.0.113.2",
                              "--host-record=multi.test,203.0.113.2",
                              "--host-record=multi.test,192.0.2.66"])
        r = trace("-q", "1", "-D", "far.test")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0],
                         "traceroute to far.test (203.0.113.2), 30 hops max, 38 byte packets")
        self.assertRegex(r.stdout, r"\n 1  r1\.test \(198\.51\.100\.2\)  \d+\.\d{3} ms\n"
                                   r" 2  r2\.test \(198\.51\.100\.134\)  \d+\.\d{3} ms\n"
                                   r" 3  far\.test \(203\.0\.113\.2\)  \d+\.\d{3} ms\n$")
        blocks = stats_of(read(STATS_FILE))[3]
        self.assertEqual([(b[1], b[2]) for b in blocks],
                         [("r1.test", R1), ("r2.test", R2), ("far.test", TARGET)])
        r = trace("-n", "-q", "1", "-m", "1", "multi.test")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stderr, r"^traceroute: warning: multi\.test has multiple addresses; using "
                                   r"(203\.0\.113\.2|192\.0\.2\.66)\n$")
        r = trace("-n", "-D", "nosuch.test")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("traceroute: bad host nosuch.test"), r.stderr)
        self.assertIsNone(read(PID_FILE), "no stale pid file after a fatal error")
        r = trace("-n", "-g", "nosuch.test", TARGET)
        self.assertTrue(r.stderr.startswith("traceroute: bad host nosuch.test"), r.stderr)


class Wire(Base):
    """The probes as a capture at r1 shows them."""

    def capture(self, args, count_filter="udp or icmp"):
        pcap = netlab.path("cap.pcap")
        p = Lab.r1.popen(["tcpdump", "-Z", "root", "-i", "up0", "-U", "--immediate-mode", "-n", "-w", pcap,
                          "src host 198.51.100.1 and (%s)" % count_filter],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        p.stderr.readline()  # "listening on ..."
        r = trace(*args)
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
        p.stderr.close()
        return r, read_pcap(pcap)

    def test_udp_probes(self):
        r, packets = self.capture(["-n", TARGET])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(packets), 9)
        ident = packets[0]["sport"]
        self.assertTrue(ident & 0x8000)
        for i, p in enumerate(packets):
            seq = i + 1
            self.assertEqual((p["len"], p["ulen"], p["proto"]), (38, 18, 17))
            self.assertEqual(p["ttl"], 1 + i // 3)
            self.assertEqual(p["dport"], 33434 + seq, "ports run on across hops")
            self.assertEqual(p["sport"], ident)
            self.assertEqual(p["id"], (ident + seq) & 0xFFFF)
            self.assertEqual(p["data"][:2], bytes([seq, p["ttl"]]))
            self.assertTrue(p["ip_ok"] and p["udp_ok"], p)
            self.assertEqual((p["df"], p["tos"]), (False, 0))

    def test_options_on_the_wire(self):
        r, packets = self.capture(["-n", "-F", "-t", "16", "-p", "40000", "-q", "2", "-m", "1", TARGET, "39"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(p["len"], p["df"], p["tos"], p["dport"]) for p in packets],
                         [(39, True, 16, 40001), (39, True, 16, 40002)])
        self.assertTrue(all(p["udp_ok"] for p in packets), "odd length: last byte counts as a high byte")
        r, packets = self.capture(["-n", "-x", "-q", "1", "-m", "1", TARGET])
        self.assertEqual(r.stderr, "traceroute: warning: ip checksums disabled\n")
        self.assertEqual(packets[0]["ucsum"], 0)
        r, packets = self.capture(["-n", "-x", "-x", "-q", "1", "-m", "1", TARGET])
        self.assertEqual(r.stderr, "", "a second -x switches the checksums on again")
        self.assertTrue(packets[0]["udp_ok"] and packets[0]["ucsum"] != 0)
        r, packets = self.capture(["-n", "-I", "-q", "2", "-m", "1", TARGET, "41"])
        self.assertEqual([(p["proto"], p["type"], p["seq"], p["len"]) for p in packets],
                         [(1, 8, 1, 41), (1, 8, 2, 41)])
        self.assertTrue(all(p["icmp_ok"] for p in packets))

    def test_pause_between_probes(self):
        r, packets = self.capture(["-n", "-z", "300", "-q", "3", "-m", "1", TARGET])
        self.assertEqual(r.returncode, 0)
        gaps = [b["time"] - a["time"] for a, b in zip(packets, packets[1:])]
        self.assertEqual(len(gaps), 2)
        self.assertTrue(all(g >= 0.29 for g in gaps), gaps)
        r, packets = self.capture(["-n", "-q", "3", "-m", "1", TARGET])
        self.assertTrue(all(b["time"] - a["time"] < 0.29 for a, b in zip(packets, packets[1:])))

    def test_loose_source_route(self):
        # r1 refuses the direct way to 192.0.2.241 (an address of r2); the
        # source route through r2 gets there.
        r = trace("-n", "-q", "1", "-s", "198.51.100.20", "192.0.2.241")
        self.assertHops(r, {1: [R1]})
        self.assertRegex(r.stdout, r" !A\n$")
        r, packets = self.capture(["-n", "-q", "1", "-g", R2, "192.0.2.241"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("traceroute to 192.0.2.241 (192.0.2.241), 30 hops max, "
                                            "46 byte packets\n"))
        self.assertEqual(addresses(parse_hops(r.stdout))[1], [R1])
        self.assertEqual(len(parse_hops(r.stdout)), 2, r.stdout)
        p = packets[0]
        self.assertEqual(p["options"], bytes([1, 131, 7, 4, 192, 0, 2, 241]))
        self.assertEqual(p["dst"], R2)
        self.assertTrue(p["ip_ok"] and p["udp_ok"])
        gateways = []
        for i in range(9):
            gateways += ["-g", "192.0.2.%d" % (i + 1)]
        r = trace("-n", *gateways, TARGET)
        self.assertEqual((r.returncode, r.stderr), (1, "traceroute: no more than 8 gateways\n"))


class Answers(Base):
    """Unreachable answers of real kernels, the small link, silent hops."""

    def test_unreachable_codes(self):
        cases = [
            ("192.0.2.10", "!A", 13, 2),   # prohibit route at r2
            ("192.0.2.20", "!H", 1, 2),    # unreachable route at r2
            ("192.0.2.99", "!H", 1, 3),    # on-link address nobody has: r2 tries at TTL 3
            ("192.0.2.201", "!N", 0, 2),   # no route at r2
        ]
        for n, (dst, note, code, hop) in enumerate(cases):
            source = "198.51.100.%d" % (10 + n)
            r = trace("-n", "-D", "-s", source, dst)
            hops = parse_hops(r.stdout)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(hops), list(range(1, hop + 1)), r.stdout)
            self.assertEqual([p[2] for p in hops[hop]], [note] * 3, r.stdout)
            last = stats_of(read(STATS_FILE))[3][-1]
            self.assertEqual((last[0], last[3]), (hop, code))
            os.unlink(STATS_FILE)
            peer = debian("-n", "-s", "198.51.100.%d" % (20 + n), dst)
            self.assertEqual(addresses(parse_hops(peer.stdout)), addresses(hops), peer.stdout)

    def test_fragmentation_needed(self):
        r = trace("-n", "-F", "-D", "-s", "198.51.100.15", TARGET, "1400")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertRegex(lines[2], r"^ 2  198\.51\.100\.2  \d+\.\d{3} ms !F-1280  \d+\.\d{3} ms !F-1280  "
                                   r"\d+\.\d{3} ms !F-1280$")
        self.assertEqual(stats_of(read(STATS_FILE))[3][-1][3], 4)
        r = trace("-n", "-q", "1", TARGET, "1400")
        self.assertHops(r, {1: [R1], 2: [R2], 3: [TARGET]}, "without -F the router fragments")

    def test_silent_hop(self):
        # r1 forwards but sends no ICMP at all.
        Lab.silence_r1(True)
        try:
            r = trace("-n", "-w", "2", "-D", TARGET)
            peer = debian("-n", "-w", "2", TARGET)
        finally:
            Lab.silence_r1(False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[1], " 1  * * *")
        hops = parse_hops(r.stdout)
        self.assertEqual(addresses(hops), {1: [None] * 3, 2: [R2] * 3, 3: [TARGET] * 3})
        self.assertEqual(addresses(parse_hops(peer.stdout)), addresses(hops), peer.stdout)
        state, total, count, blocks = stats_of(read(STATS_FILE))
        self.assertEqual(blocks[0], (1, "*", "*", 0, [0, 0, 0]))
        self.assertEqual(total, 3 * 2 + whole_ms(hops), "each probe without answer adds the wait in seconds")
        self.assertEqual((state, count), (0, 3))

    def test_dead_end(self):
        r = trace("-n", "-w", "2", "-q", "1", "-m", "4", "192.0.2.130")
        self.assertHops(r, {1: [R1], 2: [R2], 3: [None], 4: [None]})


class ResultFiles(Base):
    """/var/TRPid and /var/TRStats as the management software sees them."""

    def watch(self, argv):
        """Runs a trace and collects every version of the result files."""
        p = subprocess.Popen([netlab.path("bin", "traceroute")] + argv, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        versions, pids = [], set()
        while p.poll() is None:
            text = read(STATS_FILE)
            if text is not None and (not versions or versions[-1] != text):
                versions.append(text)
            pid = read(PID_FILE)
            if pid is not None:
                pids.add(pid)
            time.sleep(0.003)
        out, err = p.communicate()
        text = read(STATS_FILE)
        if text is not None and (not versions or versions[-1] != text):
            versions.append(text)
        return p, out, err, versions, pids

    def test_versions_while_running_and_at_the_end(self):
        p, out, err, versions, pids = self.watch(["-n", "-D", "-z", "250", TARGET])
        self.assertEqual((p.returncode, err), (0, ""))
        self.assertEqual(pids, {"%d\n" % p.pid})
        self.assertIsNone(read(PID_FILE))
        self.assertIsNone(read(COPY_FILE))
        self.assertEqual([f for f in os.listdir("/var") if f.startswith("TR")], ["TRStats"])
        parsed = [stats_of(v) for v in versions]  # never a partial file
        # One version per hop, then the final one; the last hop's own version
        # is replaced by the final one within microseconds.
        self.assertIn([v[0] for v in parsed], ([1, 2, 3, 0], [1, 2, 0]))
        self.assertEqual([v[2] for v in parsed][:2] + [parsed[-1][2]], [1, 2, 3])
        hops = parse_hops(out)
        final = parsed[-1]
        before = parsed[-2]
        self.assertEqual(final[3][:before[2]], before[3], "the final update leaves the blocks alone")
        self.assertEqual([(b[0], b[1], b[2], b[3]) for b in final[3]],
                         [(1, "", R1, 0), (2, "", R2, 0), (3, "", TARGET, 3)])
        for b in final[3]:
            self.assertEqual(b[4], [int(t[1]) for t in hops[b[0]]])
        self.assertEqual(final[1], whole_ms(hops))

    def test_leftovers_are_continued(self):
        r = trace("-n", "-D", "-q", "1", "-m", "2", TARGET)
        self.assertEqual(r.returncode, 0)
        r = trace("-n", "-D", "-q", "1", "-f", "2", "-m", "3", TARGET)
        state, total, count, blocks = stats_of(read(STATS_FILE))
        self.assertEqual((state, count), (0, 4))
        self.assertEqual([(b[0], b[2]) for b in blocks], [(1, R1), (2, R2), (2, R2), (3, TARGET)])
        # A leftover that is not ours keeps only the first two lines.
        with open(STATS_FILE, "w") as f:
            f.write("garbage\n")
        r = trace("-n", "-D", "-q", "1", "-m", "2", TARGET)
        self.assertRegex(read(STATS_FILE), r"^0\nResponseTime: \d+ ms\n$")
        # A fresh run starting at TTL 2 counts its first hop as 2.
        os.unlink(STATS_FILE)
        trace("-n", "-D", "-q", "1", "-f", "2", "-m", "2", TARGET)
        self.assertEqual(stats_of(read(STATS_FILE))[2], 2)

    def test_stopped_by_the_management_software(self):
        Lab.silence_r1(True)
        try:
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                clear_result_files()
                p = subprocess.Popen([netlab.path("bin", "traceroute"), "-n", "-D", "-w", "5", TARGET],
                                     stdout=subprocess.PIPE, text=True)
                end = time.time() + 5
                while read(PID_FILE) is None and time.time() < end:
                    time.sleep(0.01)
                self.assertEqual(read(PID_FILE), "%d\n" % p.pid)
                time.sleep(0.3)
                p.send_signal(sig)
                out, _ = p.communicate(timeout=5)
                self.assertEqual(p.returncode, -sig)
                self.assertIsNone(read(PID_FILE))
                self.assertEqual(out, "traceroute to 203.0.113.2 (203.0.113.2), 30 hops max, "
                                      "38 byte packets\n 1 ")
        finally:
            Lab.silence_r1(False)

    def test_fatal_errors_leave_no_pid_file(self):
        for args in (["-i", "nosuch0"], ["-f", "9", "-m", "3"], ["-r"]):
            r = trace("-n", "-D", *args, TARGET)
            self.assertEqual(r.returncode, 1, args)
            self.assertIsNone(read(PID_FILE), args)
            self.assertIsNone(read(STATS_FILE), args)


class BadInput(Base):
    def test_ranges_and_usage(self):
        cases = [
            (["-m", "0"], "number 0 is not in 1..255 range"),
            (["-m", "256"], "number 256 is not in 1..255 range"),
            (["-f", "0"], "number 0 is not in 1..255 range"),
            (["-q", "0"], "number 0 is not in 1..2147483647 range"),
            (["-w", "1"], "number 1 is not in 2..86400 range"),
            (["-t", "256"], "number 256 is not in 0..255 range"),
            (["-z", "3600001"], "number 3600001 is not in 0..3600000 range"),
            (["-p", "65536"], "number 65536 is not in 0..65535 range"),
            (["-q", "x"], "invalid number 'x'"),
            (["-f", "5", "-m", "3"], "first ttl (5) may not be greater than max ttl (3)"),
        ]
        for args, text in cases:
            r = trace(*args, TARGET)
            self.assertEqual((r.returncode, r.stderr), (1, "traceroute: %s\n" % text), args)
        for args, text in (([TARGET, "37"], "number 37 is not in 38..32768 range"),
                           ([TARGET, "32769"], "number 32769 is not in 38..32768 range"),
                           (["-g", R2, TARGET, "45"], "number 45 is not in 46..32768 range")):
            r = trace(*args)
            self.assertEqual((r.returncode, r.stderr), (1, "traceroute: %s\n" % text), args)
        for args in ([], [TARGET, "40", "x"], ["-y", TARGET]):
            r = trace(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn("Usage: traceroute ", r.stderr)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            netlab.path("bin", "traceroute"), "-s", "198.51.100.1", TARGET],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (1, "traceroute: -s 198.51.100.1: permission denied\n"))
        r = trace("-n", "-q", "1", "-m", "1", "-d", TARGET)
        self.assertEqual(r.returncode, 0, "-d is accepted")


def injected(call, error, when, argv):
    """argv run with the when-th call of a system call failing with error
    (strace fault injection): the kernel here refuses none of these calls."""
    return subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=" + call,
                           "-e", "inject=%s:error=%s:when=%d" % (call, error, when)] + argv,
                          capture_output=True, text=True, timeout=60)


class FailedCalls(Base):
    def test_socket_options_and_interface_list(self):
        v4 = [netlab.path("bin", "traceroute"), "-n", "-q", "1", "-m", "1", R1]
        cases = [
            ("setsockopt", "EINVAL", 1, 1, "traceroute: SO_SNDBUF: Invalid argument\n"),
            ("setsockopt", "EINVAL", 2, 1, "traceroute: IP_HDRINCL: Invalid argument\n"),
            ("ioctl", "EINVAL", 1, 1, "traceroute: SIOCGIFCONF: ifreq struct too small (32768 bytes)\n"),
            ("ioctl", "EPERM", 1, 1, "traceroute: SIOCGIFCONF: Operation not permitted\n"),
            ("ioctl", "EPERM", 2, 1, "traceroute: SIOCGIFFLAGS: lo: Operation not permitted\n"),
            ("ioctl", "ENXIO", 2, 0, ""),  # an interface gone meanwhile is left out
            ("setsockopt", "ENOPROTOOPT", 2, 0, ""),  # own IP headers are the raw socket's default
        ]
        for call, error, when, status, err in cases:
            r = injected(call, error, when, v4)
            self.assertEqual((r.returncode, r.stderr), (status, err), (call, error, when))
        v6 = [netlab.path("bin", "traceroute6"), "-n", "-q", "1", R1_6]
        cases = [
            ("socket", "EMFILE", 1, 1, "traceroute6: icmp socket: Too many open files\n"),
            ("socket", "EMFILE", 2, 5, "traceroute: UDP socket: Too many open files\n"),
            ("setsockopt", "EINVAL", 1, 2, "setsockopt(RAW_CHECKSUM): Invalid argument\n"),
            ("setsockopt", "EINVAL", 2, 6, "traceroute: SO_SNDBUF: Invalid argument\n"),
            ("connect", "ENETUNREACH", 1, 1, "connect: Network is unreachable\n"),
        ]
        for call, error, when, status, err in cases:
            r = injected(call, error, when, v6)
            self.assertEqual((r.returncode, r.stderr), (status, err), (call, error, when))


class Scripted(Base):
    """Answers from the responder on the tun device."""

    @classmethod
    def setUpClass(cls):
        Lab.make()
        cls.responder = Lab.responder()
        Lab.keep.add(cls.responder)

    @classmethod
    def tearDownClass(cls):
        Lab.keep.discard(cls.responder)
        netlab.stop(cls.responder)

    def test_two_routers_in_one_hop(self):
        r = trace("-n", "-D", "198.18.0.10")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.splitlines()[1], r"^ 1  198\.18\.1\.1  \S+ ms 198\.18\.1\.2  \S+ ms "
                                                   r"198\.18\.1\.1  \S+ ms$")
        r = trace("-n", "-q", "4", "-m", "1", "198.18.0.10")
        seen = addresses(parse_hops(r.stdout))[1]
        self.assertEqual(set(seen), {"198.18.1.1", "198.18.1.2"})
        self.assertEqual(seen, seen[:2] * 2, "the answers alternate")
        self.assertEqual(r.stdout.splitlines()[1].count("198.18.1."), 4)
        # The result file names the router of the hop's last probe.
        blocks = stats_of(read(STATS_FILE))[3]
        self.assertEqual(blocks[0][2], "198.18.1.1")

    def test_delays_in_whole_milliseconds(self):
        r = trace("-n", "-D", "198.18.0.20")
        self.assertEqual(r.returncode, 0, r.stderr)
        hops = parse_hops(r.stdout)
        self.assertTrue(all(30 <= p[1] < 1000 for p in hops[1]), hops)
        self.assertTrue(all(50 <= p[1] < 1000 for p in hops[2]), hops)
        self.assertEqual([p[2] for p in hops[2]], ["!"] * 3, "the destination's reply has TTL 1")
        state, total, count, blocks = stats_of(read(STATS_FILE))
        self.assertEqual([b[4] for b in blocks], [[int(p[1]) for p in hops[1]], [int(p[1]) for p in hops[2]]])
        self.assertEqual(total, whole_ms(hops))
        r = trace("-n", "-I", "-q", "1", "198.18.0.60")
        self.assertRegex(r.stdout, r"\n 1  198\.18\.0\.60  \S+ ms !\n$")

    def test_non_answers(self):
        r = trace("-n", "-q", "1", "-v", "198.18.0.30")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        self.assertIn("\n36 bytes from 198.18.1.9 to 198.19.255.1: icmp type 5 (Redirect) code 1\n"
                      " 4: x45000026\n", out)
        self.assertIn("\n36 bytes from 198.18.1.9 to 198.19.255.1: icmp type 11 (Time Exceeded) code 0\n", out)
        self.assertRegex(out, r"\[ 38 bytes\n\t( [0-9a-f]{4}){8}\n\t( [0-9a-f]{4}){8}\n\t( [0-9a-f]{4}){3}\]\n")
        self.assertRegex(out, r"\n 198\.18\.1\.1 36 bytes to 198\.19\.255\.1  \d+\.\d{3} ms\n")
        self.assertRegex(out, r" 198\.18\.1\.1 36 bytes to 198\.19\.255\.1  \d+\.\d{3} ms\n$")
        # Without -v they change nothing.
        r = trace("-n", "-q", "1", "198.18.0.30")
        self.assertHops(r, {1: ["198.18.1.1"], 2: ["198.18.1.1"]})

    def test_hop_with_a_lost_answer(self):
        r = trace("-n", "-D", "-w", "2", "-m", "1", "198.18.0.70")
        self.assertRegex(r.stdout.splitlines()[1], r"^ 1  198\.18\.1\.1  \S+ ms \*  \S+ ms$")
        state, total, count, blocks = stats_of(read(STATS_FILE))
        hops = parse_hops(r.stdout)
        # The hop's last probe was answered: its router is the hop's.
        self.assertEqual(blocks, [(1, "", "198.18.1.1", 0, [int(hops[1][0][1]), 0, int(hops[1][2][1])])])
        self.assertEqual(total, 2 + whole_ms(hops))

    def test_other_messages_do_not_prolong_the_wait(self):
        start = time.time()
        r = trace("-n", "-q", "1", "-w", "2", "-m", "1", "198.18.0.50")
        took = time.time() - start
        self.assertEqual(r.stdout.splitlines()[1:], [" 1  *"])
        self.assertLess(took, 6, "the wait is not restarted by every other message")

    def test_every_unreachable_code(self):
        notes = {0: "!N", 1: "!H", 2: "!P", 4: "!F-1234", 5: "!S", 6: "!U", 7: "!U", 8: "!I", 9: "!A",
                 10: "!C", 11: "!T", 12: "!T", 13: "!A", 14: "!V", 15: "!C", 16: "!<16>", 3: ""}
        for code, note in sorted(notes.items()):
            r = trace("-n", "-D", "-m", "2", "198.18.2.%d" % code)
            hops = parse_hops(r.stdout)
            self.assertEqual(list(hops), [1], (code, r.stdout))
            self.assertEqual([p[2] for p in hops[1]], [note] * 3, code)
            self.assertEqual(stats_of(read(STATS_FILE))[3][-1][3], code)
            os.unlink(STATS_FILE)


class Trace6(Base):
    """traceroute6: its own messages, codes and output streams."""

    def test_chain_agrees_with_debian(self):
        r = trace("-n", TARGET6, applet="traceroute6")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "traceroute to 2001:db8:a3::2 (2001:db8:a3::2) from 2001:db8:a1::1, "
                                   "30 hops max, 16 byte packets\n")
        expect = {1: [R1_6] * 3, 2: [R2_6] * 3, 3: [TARGET6] * 3}
        self.assertEqual(addresses(parse_hops(r.stdout)), expect, r.stdout)
        self.assertRegex(r.stdout.splitlines()[2], r"^ 3  2001:db8:a3::2  [\d.e-]+ ms  [\d.e-]+ ms  [\d.e-]+ ms$")
        peer = debian("-n", TARGET6, six=True)
        self.assertEqual(addresses(parse_hops(peer.stdout)), expect, peer.stdout)

    def test_one_port_for_all_probes(self):
        pcap = netlab.path("cap6.pcap")
        p = Lab.r1.popen(["tcpdump", "-Z", "root", "-i", "up0", "-U", "--immediate-mode", "-n", "-w", pcap,
                          "ip6 and udp and src host 2001:db8:a1::1"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        p.stderr.readline()
        r = trace("-n", "-p", "40000", "-q", "2", TARGET6, "20", applet="traceroute6")
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
        p.stderr.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        packets = read_pcap(pcap)
        self.assertEqual([q["dport"] for q in packets], [40000] * 6)
        self.assertEqual([q["hlim"] for q in packets], [1, 1, 2, 2, 3, 3])
        self.assertEqual([len(q["data"]) for q in packets], [20] * 6)
        # The payload in host byte order: identifier (the same in all), sequence.
        self.assertEqual(len({q["data"][:4] for q in packets}), 1)
        self.assertEqual([struct.unpack("=I", q["data"][4:8])[0] for q in packets], [1, 2, 3, 4, 5, 6])

    def test_unreachable_codes(self):
        cases = (("2001:db8:a5::10", "!S", 2),  # prohibit route at r2
                 ("2001:db8:a5::20", "!N", 2),  # unreachable route at r2
                 ("2001:db8:a4::99", "!H", 3))  # no neighbour answers
        for dst, note, last in cases:
            r = trace("-n", dst, applet="traceroute6")
            self.assertEqual(r.returncode, 0, r.stderr)
            hops = parse_hops(r.stdout)
            expect = {1: [R1_6] * 3, 2: [R2_6] * 3, 3: [R2_6] * 3}
            self.assertEqual(addresses(hops), {h: expect[h] for h in range(1, last + 1)}, r.stdout)
            self.assertEqual([p[2] for p in hops[last]], [note] * 3)
            peer = debian("-n", dst, six=True)
            self.assertEqual(addresses(parse_hops(peer.stdout)), addresses(hops), peer.stdout)

    def test_interface_and_source(self):
        r = trace("-n", "-q", "1", "-i", "b0", TARGET6, applet="traceroute6")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(" from 2001:db8:b1::1, ", r.stderr)
        self.assertEqual(addresses(parse_hops(r.stdout)), {1: [R1_6], 2: [R2_6], 3: [TARGET6]})
        r = trace("-n", "-q", "1", "-s", "2001:db8:b1::1", "-m", "2", TARGET6, applet="traceroute6")
        self.assertIn(" from 2001:db8:b1::1, 2 hops max, ", r.stderr)
        self.assertEqual(addresses(parse_hops(r.stdout)), {1: [R1_6], 2: [R2_6]})
        r = trace("-n", "-i", "nosuch0", "-q", "1", "-m", "2", TARGET6, applet="traceroute6")
        self.assertTrue(r.stderr.startswith("WARNING: interface is ignored: No such device\n"), r.stderr)
        self.assertEqual(r.returncode, 0)

    def test_names(self):
        with open("/etc/hosts", "a") as f:
            f.write("2001:db8:a1::2 r1six.test\n")
        netlab.start_dnsmasq(["--host-record=far6.test,2001:db8:a3::2"])
        r = trace("-q", "1", "far6.test", applet="traceroute6")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.startswith("traceroute to far6.test (2001:db8:a3::2) from "), r.stderr)
        self.assertRegex(r.stdout, r"^ 1  r1six\.test \(2001:db8:a1::2\)  \S+ ms\n")
        self.assertRegex(r.stdout, r"\n 2  2001:db8:a2::2 \(2001:db8:a2::2\)  \S+ ms\n")
        r = trace("nosuch.test", applet="traceroute6")
        self.assertEqual((r.returncode, r.stderr), (1, "traceroute: unknown host nosuch.test\n"))

    def test_options_and_messages(self):
        usage = ("Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
                 "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n")
        cases = [
            (["-m", "1", TARGET6], 1, "", "traceroute: max ttl must be >1.\n"),
            (["-p", "65536", TARGET6], 1, "", "traceroute: port must be >0.\n"),
            (["-q", "0", TARGET6], 1, "", "traceroute: nprobes must be >0.\n"),
            (["-w", "1", TARGET6], 1, "", "traceroute: wait must be >1 sec.\n"),
            (["-s", "198.51.100.1", TARGET6], 1, "traceroute: unknown addr 198.51.100.1\n", ""),
            (["-V"], 0, "traceroute6 utility, quorvil-ss020927", ""),
            (["-t", "4", TARGET6], 1, "", usage),
            ([], 1, "", usage),
            ([TARGET6, "15"], 1, "", "traceroute: packet size must be 16 <= s < 65535.\n"),
            ([TARGET6, "65535"], 1, "", "traceroute: packet size must be 16 <= s < 65535.\n"),
        ]
        for args, status, out, err in cases:
            r = trace(*args, applet="traceroute6")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err), args)
        r = trace("-z", TARGET6, applet="traceroute6")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith(usage))
        r = trace("-n", "-q", "1", "-g", R2_6, "-d", "-r", "-m", "2", R1_6, applet="traceroute6")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.startswith("Sorry, rthdr is not yet supported\n"))
        self.assertEqual(addresses(parse_hops(r.stdout)), {1: [R1_6]})
        r = trace("-n", "-q", "1", "-m", "2", R1_6, "16", applet="traceroute6")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = trace("-n", "-q", "1", "-w", "2", "-m", "2", R1_6, "65534", applet="traceroute6")
        self.assertIn(", 2 hops max, 65534 byte packets\n", r.stderr)
        self.assertIn("sendto: Message too long\n", r.stderr)
        self.assertEqual(r.stdout, " 1 traceroute: wrote 2001:db8:a1::2 65534 chars, ret=-1\n *\n"
                                   " 2 traceroute: wrote 2001:db8:a1::2 65534 chars, ret=-1\n *\n")

    def test_scripted_answers(self):
        p = Lab.responder()
        try:
            r = trace("-n", "-v", "-q", "1", "2001:db8:ff::30", applet="traceroute6")
            r2 = trace("-n", "2001:db8:ff::10", applet="traceroute6")
        finally:
            netlab.stop(p)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\n8 bytes from 2001:db8:ff::9 to 2001:db8:fe::1: icmp type 129 (Echo Reply) code 0\n",
                      r.stdout)
        self.assertIn("\n72 bytes from 2001:db8:fe::1 to 2001:db8:ff::30: icmp type 2 (Packet Too Big) code 0\n"
                      "40: x6", r.stdout)
        self.assertTrue(r.stdout.startswith(" 1 \n8 bytes from "), r.stdout)
        self.assertRegex(r.stdout, r"\n 2001:db8:ff::1  [\d.e-]+ ms\n$")
        self.assertRegex(r2.stdout, r"^ 1  2001:db8:ff::1  \S+ ms 2001:db8:ff::2  \S+ ms 2001:db8:ff::1  \S+ ms\n"
                                    r" 2  2001:db8:ff::10  \S+ ms  \S+ ms  \S+ ms\n$")


# ---- capture files -------------------------------------------------------------------

def ones(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def read_pcap(path):
    """The IPv4/IPv6 packets of an Ethernet capture, with their fields."""
    with open(path, "rb") as f:
        data = f.read()
    pos, packets = 24, []
    while pos + 16 <= len(data):
        sec, usec, caplen, _ = struct.unpack("=IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        kind = struct.unpack("!H", frame[12:14])[0]
        pkt = frame[14:]
        p = {"time": sec + usec / 1e6}
        if kind == 0x0800:
            ihl = (pkt[0] & 15) * 4
            p.update(len=struct.unpack("!H", pkt[2:4])[0], tos=pkt[1], id=struct.unpack("!H", pkt[4:6])[0],
                     df=bool(pkt[6] & 0x40), ttl=pkt[8], proto=pkt[9], options=pkt[20:ihl],
                     dst=".".join(str(x) for x in pkt[16:20]), ip_ok=ones(pkt[:ihl]) == 0xFFFF)
            t = pkt[ihl:p["len"]]
            if p["proto"] == 17:
                p.update(sport=struct.unpack("!H", t[0:2])[0], dport=struct.unpack("!H", t[2:4])[0],
                         ulen=struct.unpack("!H", t[4:6])[0], ucsum=struct.unpack("!H", t[6:8])[0], data=t[8:])
                final = pkt[ihl - 4:ihl] if ihl > 20 else pkt[16:20]
                pseudo = pkt[12:16] + final + struct.pack("!BBH", 0, 17, len(t))
                p["udp_ok"] = ones(pseudo + t) == 0xFFFF
            elif p["proto"] == 1:
                p.update(type=t[0], seq=struct.unpack("!H", t[6:8])[0], icmp_ok=ones(t) == 0xFFFF)
        elif kind == 0x86DD:
            p.update(hlim=pkt[7], dport=struct.unpack("!H", pkt[42:44])[0], data=pkt[48:])
        else:
            continue
        packets.append(p)
    return packets


if __name__ == "__main__":
    netlab.main()
