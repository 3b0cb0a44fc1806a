"""netstat over sockets the test opens in the sandbox's network namespace,
compared with ss (iproute2) and net-tools netstat; option selection; the
routing table; exact texts, bogus lines and missing tables from fixture
/proc/net files."""
import os
import socket
import unittest

import nclab
from nclab import run, sh

LISTEN_PORT = 8080      # "http-alt" in the services database
CLIENT_PORT = 40123     # no service
INET_HEADER = "\nProto Recv-Q Send-Q Local Address           Foreign Address         State\n"
UNIX_HEADER = "\nProto RefCnt Flags       Type       State         I-Node Path\n"
TCP_STATES = {"LISTEN": "LISTEN", "ESTAB": "ESTABLISHED", "TIME-WAIT": "TIME_WAIT", "SYN-SENT": "SYN_SENT",
              "SYN-RECV": "SYN_RECV", "FIN-WAIT-1": "FIN_WAIT1", "FIN-WAIT-2": "FIN_WAIT2",
              "CLOSE-WAIT": "CLOSE_WAIT", "LAST-ACK": "LAST_ACK", "CLOSING": "CLOSING"}


def split_endpoint(text):
    host, port = text.rsplit(":", 1)
    host = host.strip("[]")
    if host == "*":
        host = "::"
    if "%" in host:
        host = host.split("%")[0]
    return host, "0" if port == "*" else port


def our_inet(out):
    """{(kind, local, remote, state)} of netstat -n lines (state only for TCP)."""
    rows = set()
    for line in out.splitlines():
        f = line.split()
        if f and f[0] in ("tcp", "udp", "raw"):
            state = f[5] if f[0] == "tcp" and len(f) > 5 else ""
            rows.add((f[0], split_endpoint(f[3]), split_endpoint(f[4]), state))
    return rows


def ss_inet(options):
    rows = set()
    for line in sh("ss -H -n " + options).stdout.splitlines():
        f = line.split()
        kind = f[0]
        state = TCP_STATES.get(f[1], f[1]) if kind == "tcp" else ""
        rows.add((kind, split_endpoint(f[4]), split_endpoint(f[5]), state))
    return rows


class LiveSockets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind(("127.0.0.1", LISTEN_PORT))
        lst.listen(8)
        cli = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cli.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        cli.bind(("127.0.0.1", CLIENT_PORT))
        cli.connect(("127.0.0.1", LISTEN_PORT))
        srv, _ = lst.accept()
        srv.send(b"x" * 5)  # five bytes wait in the client's receive queue
        lst6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        lst6.bind(("::", LISTEN_PORT + 1))
        lst6.listen(8)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("0.0.0.0", 53))
        udp6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        udp6.bind(("::1", 5354))
        udp6.connect(("::1", 53))
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        cls.unix_path = nclab.netlab.path("listener.sock")
        ux = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ux.bind(cls.unix_path)
        ux.listen(1)
        ud = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        ud.bind("\0zv-abstract")
        pair = socket.socketpair()
        cls.keep = [lst, cli, srv, lst6, udp, udp6, raw, ux, ud] + list(pair)

    @classmethod
    def tearDownClass(cls):
        for s in cls.keep:
            s.close()

    def test_all_internet_sockets_agree_with_ss_and_net_tools(self):
        r = run("netstat", "-antuw")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("Active Internet connections (servers and established)" + INET_HEADER))
        ours = our_inet(r.stdout)
        self.assertEqual(ours, ss_inet("-a -t -u -w"))
        peer = sh("/usr/bin/netstat -antuw").stdout
        self.assertEqual({(k, l, f, s) for k, l, f, s in ours},
                         {(k.rstrip("6"), l, f, s if k.startswith("tcp") else "") for k, l, f, s in our_inet(
                             peer.replace("tcp6 ", "tcp  ").replace("udp6 ", "udp  ").replace("raw6 ", "raw  "))})

    def test_exact_lines_numeric(self):
        out = run("netstat", "-an").stdout
        for line in (
                "tcp        0      0 127.0.0.1:8080          0.0.0.0:*               LISTEN      ",
                "tcp        5      0 127.0.0.1:40123         127.0.0.1:8080          ESTABLISHED ",
                "tcp        0      0 :::8081                 :::*                    LISTEN      ",
                "udp        0      0 0.0.0.0:53              0.0.0.0:*                           ",
                "udp        0      0 ::1:5354                ::1:53                  ESTABLISHED ",
                "raw        0      0 0.0.0.0:1               0.0.0.0:*               7           ",
                "unix  2      [ ACC ]     STREAM     LISTENING     %6d %s" % (os.fstat(self.keep[7].fileno()).st_ino,
                                                                         self.unix_path)):
            self.assertIn("\n" + line + "\n", out)
        self.assertIn("DGRAM", out)
        self.assertRegex(out, r"\nunix  \d+ +\[ \] +DGRAM +\d+ @zv-abstract\n")

    def test_unix_sockets_agree_with_ss(self):
        out = run("netstat", "-ax").stdout
        self.assertTrue(out.startswith("Active UNIX domain sockets (servers and established)" + UNIX_HEADER), out)
        ours = {(l.split()[-2], l.split()[-1]) for l in out.splitlines()[2:] if l.split()[-1].startswith(("/", "@"))}
        theirs = set()
        for line in sh("ss -H -a -x -n").stdout.splitlines():
            f = line.split()
            if f[4].startswith(("/", "@")):
                theirs.add((f[5], f[4]))
        self.assertEqual(ours, theirs)

    def test_selection(self):
        default = run("netstat", "-n").stdout
        self.assertTrue(default.startswith("Active Internet connections (w/o servers)" + INET_HEADER))
        kinds = our_inet(default)
        self.assertIn(("tcp", ("127.0.0.1", "40123"), ("127.0.0.1", "8080"), "ESTABLISHED"), kinds)
        self.assertIn(("udp", ("::1", "5354"), ("::1", "53"), ""), kinds)
        self.assertFalse([k for k in kinds if k[3] == "LISTEN"])
        self.assertNotIn(("udp", ("0.0.0.0", "53"), ("0.0.0.0", "0"), ""), kinds)
        self.assertIn("Active UNIX domain sockets (w/o servers)" + UNIX_HEADER, default)
        self.assertNotIn("LISTENING", default)

        servers = run("netstat", "-ln").stdout
        self.assertTrue(servers.startswith("Active Internet connections (only servers)" + INET_HEADER))
        kinds = our_inet(servers)
        self.assertEqual({k for k in kinds if k[0] == "tcp"},
                         {("tcp", ("127.0.0.1", "8080"), ("0.0.0.0", "0"), "LISTEN"),
                          ("tcp", ("::", "8081"), ("::", "0"), "LISTEN")})
        self.assertIn(("udp", ("0.0.0.0", "53"), ("0.0.0.0", "0"), ""), kinds)
        self.assertIn(("raw", ("0.0.0.0", "1"), ("0.0.0.0", "0"), ""), kinds)
        self.assertIn("LISTENING", servers)
        self.assertNotIn("CONNECTED", servers)

        tcp_only = run("netstat", "-tn").stdout
        self.assertEqual({k[0] for k in our_inet(tcp_only)}, {"tcp"})
        self.assertNotIn("UNIX", tcp_only)
        unix_only = run("netstat", "-x").stdout
        self.assertTrue(unix_only.startswith("Active UNIX domain sockets (w/o servers)" + UNIX_HEADER))
        self.assertNotIn("Internet", unix_only)
        both = run("netstat", "-uwan").stdout
        self.assertEqual({k[0] for k in our_inet(both)}, {"udp", "raw"})
        self.assertNotIn("UNIX", both)

    def test_names(self):
        out = run("netstat", "-t").stdout
        self.assertIn("\ntcp        5      0 localhost:40123         localhost:http-alt      ESTABLISHED \n", out)

    def test_wide(self):
        out = run("netstat", "-tanW").stdout
        self.assertIn("\nProto Recv-Q Send-Q %-51s %-51s State\n" % ("Local Address", "Foreign Address"), out)
        self.assertIn("\ntcp        0      0 %-51s %-51s LISTEN      \n" % ("127.0.0.1:8080", "0.0.0.0:*"), out)


def k4(dotted, port):
    return "%08X:%04X" % (int.from_bytes(socket.inet_aton(dotted), "little"), port)


def k6(text, port):
    b = socket.inet_pton(socket.AF_INET6, text)
    return "".join("%08X" % int.from_bytes(b[i:i + 4], "little") for i in range(0, 16, 4)) + ":%04X" % port


def inet_line(slot, local, remote, state, txq=0, rxq=0):
    return ("%4d: %s %s %02X %08X:%08X 00:00000000 00000000     0        0 %d 1 0000000000000000 100 0 0 10 0\n"
            % (slot, local, remote, state, txq, rxq, 1000 + slot))


INET_TABLE_HEADER = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                     "inode\n")
UNIX_TABLE_HEADER = "Num       RefCount Protocol Flags    Type St Inode Path\n"


def unix_line(flags, kind, state, inode, path):
    return "0000000000000000: %08X %08X %08X %04X %02X %5d%s\n" % (2, 0, flags, kind, state, inode,
                                                                     " " + path if path else "")


class FixtureTables(unittest.TestCase):
    def test_exact_text_bogus_lines_and_a_missing_table(self):
        tcp = (INET_TABLE_HEADER + inet_line(0, k4("127.0.0.1", 53), k4("0.0.0.0", 0), 10) +
               inet_line(1, k4("192.0.2.1", 22), k4("198.51.100.7", 40000), 1, txq=3, rxq=4) +
               "   2: 0100007F:0035 00000000:0000 0A 0\n" +
               inet_line(3, k4("192.0.2.1", 80), k4("198.51.100.8", 40001), 6) +
               inet_line(4, k4("192.0.2.1", 81), k4("198.51.100.8", 40002), 12))
        udp = (INET_TABLE_HEADER + inet_line(0, k4("0.0.0.0", 53), k4("0.0.0.0", 0), 7) +
               inet_line(1, k4("192.0.2.1", 5000), k4("192.0.2.2", 53), 1) +
               inet_line(2, k4("192.0.2.1", 5001), k4("192.0.2.3", 53), 2) + "garbage\n")
        udp6 = INET_TABLE_HEADER + inet_line(0, k6("2001:db8::1", 123), k6("2001:db8::2", 123), 1)
        raw = INET_TABLE_HEADER + inet_line(0, k4("0.0.0.0", 1), k4("0.0.0.0", 0), 7)
        raw6 = INET_TABLE_HEADER + inet_line(0, k6("::", 58), k6("::", 0), 7)
        unix = (UNIX_TABLE_HEADER + unix_line(0x10000, socket.SOCK_STREAM, 1, 100, "/run/a.sock") +
                unix_line(0, socket.SOCK_DGRAM, 3, 101, "") +
                "0000000000000000: 00000002 zz\n" + "\n" +
                unix_line(0, socket.SOCK_SEQPACKET, 1, 102, "@abs"))
        fix = nclab.fixture_dir("tables", {"tcp": tcp, "udp": udp, "udp6": udp6, "raw": raw, "raw6": raw6,
                                           "unix": unix})
        r = nclab.run_with_proc_net(fix, "netstat", "-an")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout,
                         "Active Internet connections (servers and established)" + INET_HEADER +
                         "tcp        0      0 127.0.0.1:53            0.0.0.0:*               LISTEN      \n"
                         "tcp        4      3 192.0.2.1:22            198.51.100.7:40000      ESTABLISHED \n"
                         "tcp        0      0 192.0.2.1:80            198.51.100.8:40001      TIME_WAIT   \n"
                         "tcp        0      0 192.0.2.1:81            198.51.100.8:40002      UNKNOWN     \n"
                         "udp        0      0 0.0.0.0:53              0.0.0.0:*                           \n"
                         "udp        0      0 192.0.2.1:5000          192.0.2.2:53            ESTABLISHED \n"
                         "udp        0      0 192.0.2.1:5001          192.0.2.3:53            UNKNOWN     \n"
                         "udp        0      0 2001:db8::1:123         2001:db8::2:123         ESTABLISHED \n"
                         "raw        0      0 0.0.0.0:1               0.0.0.0:*               7           \n"
                         "raw        0      0 :::58                   :::*                    7           \n"
                         "Active UNIX domain sockets (servers and established)" + UNIX_HEADER +
                         "unix  2      [ ACC ]     STREAM     LISTENING        100 /run/a.sock\n"
                         "unix  2      [ ]         DGRAM      CONNECTED        101 \n"
                         "unix  2      [ ]         SEQPACKET                   102 @abs\n")
        self.assertEqual(r.stderr,
                         "netstat: warning, got bogus tcp line\n"
                         "netstat: no support for 'AF INET6 (tcp)' on this system\n"
                         "netstat: warning, got bogus udp line\n"
                         "netstat: got bogus unix line '0000000000000000: 00000002 zz'\n")

        # Names: the hosts file and the services database.
        nclab.use_local_names("192.0.2.1 gateway.test\n")
        try:
            r = nclab.run_with_proc_net(fix, "netstat", "-t")
            self.assertIn("\ntcp        4      3 gateway.test:ssh        198.51.100.7:40000      ESTABLISHED \n",
                          r.stdout)
            self.assertTrue(r.stdout.startswith("Active Internet connections (w/o servers)"))
        finally:
            nclab.use_local_names()

    def test_every_table_missing(self):
        fix = nclab.fixture_dir("none", {})
        r = nclab.run_with_proc_net(fix, "netstat", "-a")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "Active Internet connections (servers and established)" + INET_HEADER +
                         "Active UNIX domain sockets (servers and established)" + UNIX_HEADER)
        self.assertEqual(r.stderr, "".join("netstat: no support for '%s' on this system\n" % label for label in (
            "AF INET (tcp)", "AF INET6 (tcp)", "AF INET (udp)", "AF INET6 (udp)", "AF INET (raw)",
            "AF INET6 (raw)", "AF UNIX")))


class RoutingTable(unittest.TestCase):
    # (apart from the sockets above: one of them holds the DNS port the reverse look-ups ask)
    def test_routing_table(self):
        nclab.veth("ns0", "ns1")
        try:
            sh("ip addr add 192.0.2.1/24 dev ns0 && ip route add 198.51.100.0/24 via 192.0.2.9 metric 3 mtu 1400")
            # netstat -r has the extended columns by default, -e the metric ones.
            self.assertEqual(run("netstat", "-rn").stdout, run("route", "-ne").stdout)
            self.assertEqual(run("netstat", "-rne").stdout, run("route", "-n").stdout)
            self.assertEqual(run("netstat", "-r").stdout, run("route", "-e").stdout)
            self.assertIn("198.51.100.0    192.0.2.9       255.255.255.0   UG    3      0        0 ns0\n",
                          run("netstat", "-rne").stdout)
        finally:
            nclab.remove_link("ns0")


if __name__ == "__main__":
    nclab.main()
