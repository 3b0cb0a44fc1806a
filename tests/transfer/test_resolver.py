"""The loopback DNS resolver, seen through wget ("The IP is [...]") and ping
("PING name (address)"): against dnsmasq, and against a scripted server for
wrong ids, broken replies, compression loops and silence."""
import os
import socket
import struct
import subprocess
import threading
import time

import netlab
from netlab import applet, sh


def closed_port():
    return netlab.free_port()


def resolved_by_wget(name):
    """(exit status, stdout) of a wget that only needs the name resolved."""
    r = applet("wget", "-g", "-P", closed_port(), "-r", "/", "-l", netlab.path("out"), name,
               timeout=60)
    return r.returncode, r.stdout


class Dnsmasq(netlab.TestCase):
    def setUp(self):
        netlab.start_dnsmasq([
            "--host-record=dual.test,192.0.2.77,2001:db8::77",
            "--host-record=four.test,192.0.2.5",
            "--cname=alias.test,dual.test",
            "--address=/nx.test/",
        ])

    def test_ipv6_preferred_literals_unchanged(self):
        cases = [
            ("dual.test", "The IP is [2001:db8::77]\n"),
            ("alias.test", "The IP is [2001:db8::77]\n"),
            ("four.test", "The IP is [192.0.2.5]\n"),
            ("198.51.100.1", "The IP is [198.51.100.1]\n"),
            ("2001:db8::1", "The IP is [2001:db8::1]\n"),
        ]
        for name, out in cases:
            status, stdout = resolved_by_wget(name)
            self.assertEqual(stdout, out, name)
            self.assertEqual(status, 241, name)

    def test_unknown_names(self):
        for name in ("nx.test", "unknown.test"):
            status, stdout = resolved_by_wget(name)
            self.assertEqual(stdout, "Please check your Http URL %s! \n" % name)
            self.assertNotEqual(status, 0)
        r = applet("ping", "-c", "1", "nx.test")
        self.assertEqual(r.stderr, "ping: bad address 'nx.test'\n")
        self.assertEqual(r.returncode, 1)

    def test_ipv6_switched_off_gives_ipv4(self):
        # The gateway kernel's switch, made here on a tmpfs over the directory.
        d = "/proc/sys/net/ipv6/conf/all"
        sh("mount -t tmpfs none %s && echo 0 > %s/enable" % (d, d))
        try:
            status, stdout = resolved_by_wget("dual.test")
            self.assertEqual(stdout, "The IP is [192.0.2.77]\n")
            with open(d + "/enable", "w") as f:
                f.write("1\n")
            status, stdout = resolved_by_wget("dual.test")
            self.assertEqual(stdout, "The IP is [2001:db8::77]\n")
        finally:
            sh("umount %s" % d)


class ScriptedServer:
    """UDP port 53 on 127.0.0.1 and ::1; answer(server, query) gives the reply
    bytes or None (silence). Every query is kept with the server it reached."""

    def __init__(self, answer):
        self.answer = answer
        self.queries = []
        self.socks = []
        for fam, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            s = socket.socket(fam, socket.SOCK_DGRAM)
            s.bind((addr, 53))
            s.settimeout(0.1)
            self.socks.append((addr, s))
        self.running = True
        self.threads = [threading.Thread(target=self.serve, args=x, daemon=True) for x in self.socks]
        for t in self.threads:
            t.start()

    def serve(self, addr, s):
        while self.running:
            try:
                q, peer = s.recvfrom(512)
            except socket.timeout:
                continue
            self.queries.append((addr, q))
            reply = self.answer(addr, q, len(self.queries))
            if reply is not None:
                s.sendto(reply, peer)

    def close(self):
        self.running = False
        for t in self.threads:
            t.join()
        for _, s in self.socks:
            s.close()


def qinfo(q):
    """(id, name, type) of a query."""
    qid = struct.unpack("!H", q[:2])[0]
    pos, labels = 12, []
    while q[pos]:
        labels.append(q[pos + 1:pos + 1 + q[pos]].decode())
        pos += 1 + q[pos]
    qtype = struct.unpack("!H", q[pos + 1:pos + 3])[0]
    return qid, ".".join(labels), qtype


def reply_for(q, records, qid=None, flags=0x8180):
    """A reply echoing the question with answer records [(type, rdata)] owned
    by the question name."""
    pos = 12
    while q[pos]:
        pos += 1 + q[pos]
    question = q[12:pos + 5]
    head = struct.pack("!HHHHHH", qid if qid is not None else struct.unpack("!H", q[:2])[0],
                       flags, 1, len(records), 0, 0)
    body = b"".join(struct.pack("!HHHIH", 0xC00C, t, 1, 60, len(d)) + d for t, d in records)
    return head + question + body


A = lambda text: (1, socket.inet_pton(socket.AF_INET, text))
AAAA = lambda text: (28, socket.inet_pton(socket.AF_INET6, text))


class Scripted(netlab.TestCase):
    def serve(self, answer):
        self.server = ScriptedServer(answer)
        self.addCleanup(self.server.close)
        return self.server

    def test_silence_four_attempts_per_family_same_id(self):
        srv = self.serve(lambda addr, q, n: None)
        start = time.time()
        status, stdout = resolved_by_wget("quiet.test")
        took = time.time() - start
        self.assertEqual(stdout, "Please check your Http URL quiet.test! \n")
        order = [(addr, qinfo(q)[2]) for addr, q in srv.queries]
        self.assertEqual(order, [("::1", 28)] * 2 + [("127.0.0.1", 28)] * 2 +
                         [("127.0.0.1", 1)] * 2 + [("::1", 1)] * 2)
        ids = [qinfo(q)[0] for _, q in srv.queries]
        self.assertEqual(len(set(ids[:4])), 1, "one id for every attempt of a lookup")
        self.assertEqual(len(set(ids[4:])), 1)
        self.assertGreater(took, 15)  # 8 waits of 2 s

    def test_nobody_listening_fails_at_once(self):
        start = time.time()
        status, stdout = resolved_by_wget("none.test")
        self.assertEqual(stdout, "Please check your Http URL none.test! \n")
        self.assertLess(time.time() - start, 8)  # not the 16 s of waits

    def test_broken_replies_count_as_failed_attempts(self):
        # AAAA: a wrong id, then a reply pointing into itself; the second
        # server: truncated, then a good answer.
        def answer(addr, q, n):
            if n == 1:
                return reply_for(q, [AAAA("2001:db8::1")], qid=(qinfo(q)[0] + 1) & 0xFFFF)
            if n == 2:
                r = bytearray(reply_for(q, [AAAA("2001:db8::1")]))
                pos = len(r) - 16 - 12
                r[pos:pos + 2] = struct.pack("!H", 0xC000 | pos)
                return bytes(r)
            if n == 3:
                return reply_for(q, [AAAA("2001:db8::1")])[:-5]
            return reply_for(q, [AAAA("2001:db8::3")])
        srv = self.serve(answer)
        status, stdout = resolved_by_wget("broken.test")
        self.assertEqual(stdout, "The IP is [2001:db8::3]\n")
        self.assertEqual([a for a, _ in srv.queries], ["::1", "::1", "127.0.0.1", "127.0.0.1"])

    def test_refusals_fall_back_to_ipv4(self):
        # AAAA answered with an error code and with an alias alone; A works.
        def answer(addr, q, n):
            qid, name, qtype = qinfo(q)
            if qtype == 28:
                if addr == "::1":
                    return reply_for(q, [], flags=0x8183)
                cname = b"\x05other\x04test\x00"
                return reply_for(q, [(5, cname)])
            return reply_for(q, [(5, b"\x05other\x04test\x00"), A("192.0.2.44")])
        srv = self.serve(answer)
        status, stdout = resolved_by_wget("fallback.test")
        self.assertEqual(stdout, "The IP is [192.0.2.44]\n")
        r = applet("ping", "-c", "1", "-W", "1", "fallback.test")
        self.assertTrue(r.stdout.startswith("PING fallback.test (192.0.2.44): 56 data bytes\n"),
                        r.stdout + r.stderr)

    def test_ids_differ_between_lookups(self):
        srv = self.serve(lambda addr, q, n: reply_for(q, [AAAA("2001:db8::9")]))
        for _ in range(3):
            self.assertEqual(resolved_by_wget("id.test")[1], "The IP is [2001:db8::9]\n")
        ids = [qinfo(q)[0] for _, q in srv.queries]
        self.assertEqual(len(ids), 3)
        self.assertEqual(len(set(ids)), 3, ids)


if __name__ == "__main__":
    netlab.main()
