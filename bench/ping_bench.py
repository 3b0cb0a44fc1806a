"""ping against iputils ping on the same namespaced path, and the loopback
resolver against the C library's (getent ahosts), in one run inside a
sandbox: round-trip accuracy against a responder with a known delay (1 ms
and 50 ms), the probe interval over 20 probes, CPU time, and the latency of
1000 look-ups against dnsmasq."""
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "transfer"))
import netlab  # noqa: E402

RESPONDER = r"""
import socket, struct, sys, time
delay = float(sys.argv[1]) / 1000.0
log = open(sys.argv[2], "w", buffering=1)
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return struct.pack("!H", ~s & 0xffff)
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("ready", flush=True)
while True:
    pkt, (src, _) = s.recvfrom(70000)
    t = time.monotonic()
    m = pkt[(pkt[0] & 15) * 4:]
    if m[0] != 8: continue
    log.write("%.6f\n" % t)
    r = b"\0\0\0\0" + m[4:]
    r = r[:2] + csum(r) + r[4:]
    while time.monotonic() < t + delay: pass
    s.sendto(r, (src, 0))
"""

TIME = re.compile(r" time=([\d.]+) ms")


def responder(ns, delay_ms, log):
    p = ns.popen(["/usr/bin/python3", "-c", RESPONDER, str(delay_ms), log],
                 stdout=subprocess.PIPE, text=True)
    p.stdout.readline()
    return p


def run_ping(argv):
    """(reply times in ms, user+system CPU seconds)."""
    start = os.times()
    r = subprocess.run(argv, capture_output=True, text=True)
    end = os.times()
    cpu = (end.children_user - start.children_user) + (end.children_system - start.children_system)
    return [float(x) for x in TIME.findall(r.stdout)], cpu


def main():
    netlab.setup(sys.argv)
    netlab.quiet_namespace(lambda c, check=True: netlab.sh(c, check=check))
    here = netlab.Here()
    peer = netlab.NetNS()
    netlab.link(here, "bench0", ["192.0.2.1/24"], peer, "eth0", ["192.0.2.2/24"])
    peer.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1")
    ours = netlab.path("bin", "ping")
    iputils = "/usr/bin/ping"
    print("ping: ours vs iputils ping, 192.0.2.2 through a veth pair, scripted responder")

    for delay in (1, 50):
        log = netlab.path("rx.log")
        p = responder(peer, delay, log)
        o_all, i_all = [], []
        for _ in range(3):  # alternating; the first reply of a run is left out (cold path)
            o_all += run_ping([ours, "-c", "5", "192.0.2.2"])[0][1:]
            i_all += run_ping([iputils, "-n", "-c", "5", "192.0.2.2"])[0][1:]
        netlab.stop(p)
        om, im = statistics.median(o_all), statistics.median(i_all)
        print("  delay %2d ms: median rtt ours %.3f ms, iputils %.3f ms, difference %+.0f us, "
              "ours minus delay %+.0f us" % (delay, om, im, (om - im) * 1000, (om - delay) * 1000))

    for name, argv in (("ours", [ours, "-c", "20", "-q", "192.0.2.2"]),
                       ("iputils", [iputils, "-n", "-q", "-c", "20", "192.0.2.2"])):
        log = netlab.path("rx-%s.log" % name)
        p = responder(peer, 0, log)
        _, cpu = run_ping(argv)
        netlab.stop(p)
        with open(log) as f:
            t = [float(x) for x in f.read().split()]
        gaps = [b - a for a, b in zip(t, t[1:])]
        print("  interval over %d probes (%s): mean %.4f s, min %.4f s, max %.4f s; cpu %.3f s"
              % (len(t), name, statistics.mean(gaps), min(gaps), max(gaps), cpu))

    # Resolver latency: 1000 look-ups in one process each way (the C library
    # through getaddrinfo, as getent ahosts does), so start-up costs stay out.
    netlab.start_dnsmasq(["--host-record=bench.test,192.0.2.2,2001:db8::2"])
    with open("/etc/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\n")
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    core = os.path.join(os.path.dirname(netlab.ZARVEX), "libzarvex_core.a")
    exe = netlab.path("resolver_bench")
    netlab.sh("g++ -std=gnu++20 -O2 -o %s %s/bench/resolver_bench.cpp -I%s/zarvex/frame "
              "-I%s/zarvex/transfer %s -lssl -lcrypto -lz -lcrypt" % (exe, top, top, top, core))
    print("resolver: 1000 look-ups of bench.test against dnsmasq on 127.0.0.1")
    print(netlab.sh("%s bench.test 200" % exe).stdout, end="")
    netlab.stop_all()


if __name__ == "__main__":
    main()
