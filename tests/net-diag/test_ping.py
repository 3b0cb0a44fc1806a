"""ping and ping6 on real networks of namespaces made here: a target joined
by a veth pair, a chain over two routers, a silent address, and a scripted
responder (raw sockets) for delays, duplicates, foreign identifiers and other
ICMP types. The result files /var/pingPid and /var/pingStats are read the way
the management software reads them."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import netlab  # noqa: E402
from netlab import applet, sh  # noqa: E402

PID_FILE = "/var/pingPid"
STATS_FILE = "/var/pingStats"

RESPONDER = r"""
import socket, struct, sys, time
mode = sys.argv[1]
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return struct.pack("!H", ~s & 0xffff)
def icmp(t, code, rest):
    m = bytes([t, code]) + b"\0\0" + rest
    if t != 0: m += b"\0" * max(0, 64 - len(m))  # not shorter than a probe
    return m[:2] + csum(m) + m[4:]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("ready", flush=True)
while True:
    pkt, (src, _) = s.recvfrom(70000)
    ihl = (pkt[0] & 15) * 4
    m = pkt[ihl:]
    if m[0] != 8: continue
    ident, seq = struct.unpack("!HH", m[4:8])
    reply = icmp(0, 0, m[4:])
    if mode.startswith("delay:"):
        time.sleep(int(mode[6:]) / 1000.0); s.sendto(reply, (src, 0))
    elif mode == "dup":
        s.sendto(reply, (src, 0)); s.sendto(reply, (src, 0))
    elif mode == "wrongid":
        s.sendto(icmp(0, 0, struct.pack("!HH", ident ^ 1, seq) + m[8:]), (src, 0))
    elif mode == "others":
        s.sendto(icmp(13, 0, struct.pack("!HH", ident, seq) + b"\0" * 12), (src, 0))
        s.sendto(icmp(3, 1, struct.pack("!HH", ident, 0) + pkt[:28]), (src, 0))
        s.sendto(icmp(42, 0, struct.pack("!HH", ident, 0)), (src, 0))
        s.sendto(reply, (src, 0))
    elif mode == "short":
        s.sendto(icmp(0, 0, m[4:8]), (src, 0))
        s.sendto(reply, (src, 0))
"""

REPLY_LINE = re.compile(r"^(\d+) bytes from (\S+): seq=(\d+) ttl=(-?\d+)( time=(\d+)\.(\d{3}) ms)?( \(DUP!\))?$")


class Lab:
    made = False

    @classmethod
    def make(cls):
        if cls.made:
            return
        here = netlab.Here()
        cls.target = netlab.NetNS()
        cls.scripted = netlab.NetNS()
        cls.r1, cls.r2, cls.far = netlab.NetNS(), netlab.NetNS(), netlab.NetNS()
        netlab.link(here, "tgt0", ["192.0.2.1/24", "2001:db8::1/64"],
                    cls.target, "eth0", ["192.0.2.2/24", "2001:db8::2/64"])
        netlab.link(here, "scr0", ["198.51.100.1/28"], cls.scripted, "eth0", ["198.51.100.2/28"])
        cls.scripted.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1")
        # The chain: here - r1 - r2 - far.
        netlab.link(here, "chn0", ["198.51.100.17/30", "2001:db8:1::1/64"],
                    cls.r1, "up0", ["198.51.100.18/30", "2001:db8:1::2/64"])
        netlab.link(cls.r1, "dn0", ["198.51.100.21/30", "2001:db8:2::1/64"],
                    cls.r2, "up0", ["198.51.100.22/30", "2001:db8:2::2/64"])
        netlab.link(cls.r2, "dn0", ["203.0.113.1/24", "2001:db8:3::1/64"],
                    cls.far, "eth0", ["203.0.113.2/24", "2001:db8:3::2/64"])
        for r in (cls.r1, cls.r2):
            r.run("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1")
        sh("ip route add 203.0.113.0/24 via 198.51.100.18 && "
           "ip -6 route add 2001:db8:3::/64 via 2001:db8:1::2")
        cls.r1.run("ip route add 203.0.113.0/24 via 198.51.100.22 && "
                   "ip -6 route add 2001:db8:3::/64 via 2001:db8:2::2")
        cls.r2.run("ip route add 198.51.100.16/30 via 198.51.100.21 && "
                   "ip -6 route add 2001:db8:1::/64 via 2001:db8:2::1")
        cls.far.run("ip route add default via 203.0.113.1 && ip -6 route add default via 2001:db8:3::1")
        # A silent address: on the link, but its frames go to a MAC nobody has.
        sh("ip neigh add 192.0.2.99 lladdr 02:00:00:00:00:99 dev tgt0 nud permanent")
        # An interface with no IPv4 address.
        cls.only6 = netlab.NetNS()
        netlab.link(here, "six0", ["2001:db8:6::1/64"], cls.only6, "eth0", ["2001:db8:6::2/64"])
        time.sleep(0.2)
        cls.made = True

    @classmethod
    def responder(cls, mode):
        p = cls.scripted.popen(["/usr/bin/python3", "-c", RESPONDER, mode], stdout=subprocess.PIPE,
                               text=True)
        p.stdout.readline()
        return p


def clear_files():
    for f in (PID_FILE, STATS_FILE):
        if os.path.exists(f):
            os.unlink(f)


def replies(out):
    return [REPLY_LINE.match(l) for l in out.splitlines() if " bytes from " in l]


def stats_lines(text):
    return text.split("\n")


STATS_FORMAT = re.compile(r"^([01])\nHost = (\S+)\nSent = (\d+)\nReceive = (\d+)\nLost = (\d+)\n"
                          r"Min = (\d+\.\d{3}) ms\nMax = (\d+\.\d{3}) ms\nAverage = (\d+\.\d{3}) ms\n$")


class Ping(netlab.TestCase):
    def setUp(self):
        Lab.make()
        clear_files()

    # Lab processes live for the whole run; tearDown only stops what a test started.
    def tearDown(self):
        keep = {Lab.target.proc, Lab.scripted.proc, Lab.r1.proc, Lab.r2.proc, Lab.far.proc,
                Lab.only6.proc}
        for p in list(netlab._started):
            if p not in keep:
                netlab.stop(p)
                netlab._started.remove(p)

    def test_default_run(self):
        start = time.time()
        r = applet("ping", "192.0.2.2")
        took = time.time() - start
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "PING 192.0.2.2 (192.0.2.2): 56 data bytes")
        got = replies(r.stdout)
        self.assertEqual([m.group(3) for m in got], ["0", "1", "2"])
        for m in got:
            self.assertEqual((m.group(1), m.group(2), m.group(4)), ("64", "192.0.2.2", "64"))
            self.assertIsNotNone(m.group(5))
        self.assertIn("\n--- 192.0.2.2 ping statistics ---\n3 packets transmitted, "
                      "3 packets received, 0% packet loss\nround-trip min/avg/max = ", r.stdout)
        self.assertTrue(1.9 < took < 8, took)  # ends once 3 replies came, not after the final wait

    def test_chain_ttl_and_ping6(self):
        r = applet("ping", "-c", "2", "203.0.113.2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual({m.group(4) for m in replies(r.stdout)}, {"62"})
        r = applet("ping6", "-c", "2", "2001:db8:3::2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith("PING 2001:db8:3::2 (2001:db8:3::2): 56 data bytes\n"))
        got = replies(r.stdout)
        self.assertEqual([(m.group(2), m.group(4)) for m in got], [("2001:db8:3::2", "62")] * 2)
        r = applet("ping6", "-c", "1", "192.0.2.2")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(replies(r.stdout)[0].group(4), "64", "an IPv4 literal pings over IPv4")

    def test_silent_target_with_result_files(self):
        start = time.time()
        r = applet("ping", "-c", "2", "-W", "1", "-w", "192.0.2.99")
        took = time.time() - start
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.endswith("\n--- 192.0.2.99 ping statistics ---\n2 packets "
                                          "transmitted, 0 packets received, 100% packet loss\n"),
                        r.stdout)
        self.assertTrue(1.8 < took < 8, took)  # -W 1, not the default 10 s
        with open(STATS_FILE) as f:
            self.assertEqual(f.read(), "1\nHost = 192.0.2.99\nSent = 2\nReceive = 0\nLost = 100\n"
                             "Min = 4294967.295 ms\nMax = 4294967.295 ms\nAverage = 4294967.295 ms\n")
        self.assertFalse(os.path.exists(PID_FILE))
        self.assertEqual([f for f in os.listdir("/var") if f.startswith("ping")], ["pingStats"])

    def test_result_files_while_running(self):
        p = subprocess.Popen([netlab.path("bin", "ping"), "-w", "-c", "3", "192.0.2.2"],
                             stdout=subprocess.PIPE, text=True)
        seen = []
        pid_texts = set()
        while p.poll() is None:
            try:
                with open(STATS_FILE) as f:
                    text = f.read()
                if text and (not seen or seen[-1] != text):
                    seen.append(text)
            except FileNotFoundError:
                pass
            try:
                with open(PID_FILE) as f:
                    pid_texts.add(f.read())
            except FileNotFoundError:
                pass
            time.sleep(0.002)
        out = p.stdout.read()
        with open(STATS_FILE) as f:
            text = f.read()
        if seen[-1] != text:
            seen.append(text)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(pid_texts, {"%d\n" % p.pid})
        self.assertFalse(os.path.exists(PID_FILE))
        for text in seen:
            self.assertRegex(text, STATS_FORMAT, "never a partial file")
        running = [STATS_FORMAT.match(t).groups() for t in seen if t.startswith("0")]
        # The third running version is replaced by the final one at once.
        expect = [("0", "1", "1"), ("0", "2", "2"), ("0", "3", "3")]
        got = [(g[2], g[3], g[4]) for g in running]
        self.assertGreaterEqual(len(got), 2)
        self.assertEqual(got, expect[:len(got)])
        final = STATS_FORMAT.match(seen[-1]).groups()
        self.assertEqual(final[:5], ("1", "192.0.2.2", "3", "3", "0"))
        rtt = re.search(r"round-trip min/avg/max = (\S+)/(\S+)/(\S+) ms", out).groups()
        self.assertEqual((final[5], final[7], final[6]), rtt)

    def test_interrupt_ends_with_statistics(self):
        p = subprocess.Popen([netlab.path("bin", "ping"), "-w", "-c", "0", "192.0.2.2"],
                             stdout=subprocess.PIPE, text=True)
        time.sleep(2.5)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=5)
        self.assertEqual(p.returncode, 0)
        self.assertRegex(out, r"\n3 packets transmitted, 3 packets received, 0% packet loss\n")
        with open(STATS_FILE) as f:
            self.assertTrue(f.read().startswith("1\nHost = 192.0.2.2\nSent = 3\nReceive = 3\n"))
        self.assertFalse(os.path.exists(PID_FILE))

    def test_terminate_removes_the_pid_file(self):
        p = subprocess.Popen([netlab.path("bin", "ping"), "-w", "-c", "0", "192.0.2.2"],
                             stdout=subprocess.DEVNULL)
        time.sleep(1.5)
        with open(PID_FILE) as f:
            self.assertEqual(f.read(), "%d\n" % p.pid)
        p.terminate()
        p.wait(timeout=5)
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertFalse(os.path.exists(PID_FILE))

    def test_packet_sizes(self):
        for size in ("0", "3"):
            r = applet("ping", "-c", "1", "-s", size, "192.0.2.2")
            self.assertEqual(r.returncode, 0, r.stderr)
            got = replies(r.stdout)
            self.assertEqual(got[0].group(1), str(8 + int(size)))
            self.assertIsNone(got[0].group(5), "no send time in the probe")
            self.assertNotIn("round-trip", r.stdout)
        r = applet("ping", "-c", "1", "-s", "4", "192.0.2.2")
        self.assertIsNotNone(replies(r.stdout)[0].group(5))
        r = applet("ping", "-c", "1", "-s", "65535", "-w", "192.0.2.2")
        self.assertEqual((r.returncode, r.stderr), (1, "ping: sendto: Message too long\n"))
        self.assertFalse(os.path.exists(PID_FILE), "no stale pid file after a fatal error")
        r = applet("ping", "-c", "1", "-s", "65536", "192.0.2.2")
        self.assertEqual(r.returncode, 1)

    def test_scripted_responder(self):
        p = Lab.responder("dup")
        r = applet("ping", "-c", "2", "198.51.100.2")
        netlab.stop(p)
        self.assertEqual(r.returncode, 0)
        flags = [bool(m.group(8)) for m in replies(r.stdout)]
        # The run ends at the second distinct reply, before its copy.
        self.assertEqual(flags, [False, True, False])
        self.assertIn("2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss",
                      r.stdout)

        p = Lab.responder("wrongid")
        r = applet("ping", "-c", "2", "-W", "1", "198.51.100.2")
        netlab.stop(p)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(replies(r.stdout), [])

        p = Lab.responder("others")
        r = applet("ping", "-c", "1", "198.51.100.2")
        netlab.stop(p)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "ping: warning: got ICMP 13 (Timestamp Request)\n"
                                   "ping: warning: got ICMP 3 (Destination Unreachable)\n"
                                   "ping: warning: got ICMP 42 (unknown ICMP type)\n")

        p = Lab.responder("short")
        r = applet("ping", "-c", "1", "198.51.100.2")
        netlab.stop(p)
        self.assertEqual(len(replies(r.stdout)), 1, "the short reply is ignored")

    def test_round_trip_of_a_delayed_reply(self):
        p = Lab.responder("delay:50")
        r = applet("ping", "-c", "2", "198.51.100.2")
        netlab.stop(p)
        for m in replies(r.stdout):
            ms = int(m.group(6)) + int(m.group(7)) / 1000
            self.assertTrue(50.0 <= ms < 100, ms)  # accuracy itself is measured by bench/ping-rtt

    def test_interface_options(self):
        r = applet("ping", "-c", "1", "-I", "tgt0", "192.0.2.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = applet("ping", "-c", "1", "-W", "1", "-I", "lo", "192.0.2.2")
        self.assertEqual(r.returncode, 1, "bound to the wrong device: no reply")
        r = applet("ping", "-c", "1", "-I", "192.0.2.1", "192.0.2.2")
        self.assertTrue(r.stdout.startswith("PING 192.0.2.2 (192.0.2.2) from 192.0.2.1: 56 data bytes\n"))
        self.assertEqual(r.returncode, 0)
        r = applet("ping", "-c", "1", "-i", "tgt0", "192.0.2.2")
        self.assertEqual(r.returncode, 0)
        r = applet("ping", "-c", "1", "-w", "-i", "six0", "192.0.2.2")
        self.assertEqual((r.returncode, r.stdout), (1, "Interface not get address yet"))
        self.assertFalse(os.path.exists(PID_FILE))
        r = applet("ping6", "-c", "1", "-I", "tgt0", "fe80::1")
        self.assertIn("PING fe80::1 (fe80::1", r.stdout)
        r = applet("ping", "-c", "1", "-t", "99", "-4", "192.0.2.2")
        self.assertEqual(r.returncode, 0, "-t and -4 accepted")

    def test_names_and_bad_input(self):
        netlab.start_dnsmasq(["--host-record=target.test,192.0.2.2,2001:db8::2",
                              "--host-record=v4.test,192.0.2.2"])
        r = applet("ping", "-c", "1", "target.test")
        self.assertTrue(r.stdout.startswith("PING target.test (2001:db8::2): 56 data bytes\n"),
                        r.stdout)
        r = applet("ping", "-c", "1", "v4.test")
        self.assertTrue(r.stdout.startswith("PING v4.test (192.0.2.2)"))
        r = applet("ping", "-w", "nosuch.test")
        self.assertEqual((r.returncode, r.stderr), (1, "ping: bad address 'nosuch.test'\n"))
        self.assertFalse(os.path.exists(PID_FILE))
        for args in ((), ("a", "b"), ("-q", "-v", "x"), ("-c", "x", "h"), ("-c", "99999999999", "h")):
            r = applet("ping", *args)
            self.assertEqual(r.returncode, 1, args)
        r = subprocess.run(["capsh", "--drop=cap_net_raw", "--", "-c",
                            netlab.path("bin", "ping") + " -c 1 192.0.2.2"],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (1, "ping: permission denied. (are you root?)\n"))

    def test_quiet(self):
        r = applet("ping", "-q", "-c", "2", "192.0.2.2")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(replies(r.stdout), [])
        self.assertIn("2 packets received", r.stdout)


if __name__ == "__main__":
    netlab.main()
