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

    # Resolver latency: one process per look-up, both sides.
    netlab.start_dnsmasq(["--host-record=bench.test,192.0.2.2,2001:db8::2"])
    with open("/etc/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\n")
    closed = str(netlab.free_port())
    wget = [netlab.path("bin", "wget"), "-g", "-P", closed, "-r", "/", "-l", "/dev/null",
            "bench.test"]
    getent = ["getent", "ahosts", "bench.test"]

    def batch(argv, n):
        start = time.perf_counter()
        for _ in range(n):
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return (time.perf_counter() - start) / n

    # The same commands with a literal address make no look-up: their
    # difference is the look-up itself.
    wget_literal = wget[:-1] + ["192.0.2.2"]
    getent_literal = ["getent", "ahosts", "192.0.2.2"]
    runs = {"wget": wget, "wget literal": wget_literal, "getent": getent,
            "getent literal": getent_literal}
    for argv in runs.values():
        batch(argv, 20)
    times = {k: [] for k in runs}
    for _ in range(5):
        for k, argv in runs.items():
            times[k].append(batch(argv, 200))
    med = {k: statistics.median(v) * 1e6 for k, v in times.items()}
    ours = med["wget"] - med["wget literal"]
    peer = med["getent"] - med["getent literal"]
    print("resolver: 1000 look-ups of bench.test (AAAA and A records) against dnsmasq")
    print("  per process: wget %.0f us (literal %.0f us), getent ahosts %.0f us (literal %.0f us)"
          % (med["wget"], med["wget literal"], med["getent"], med["getent literal"]))
    print("  look-up alone: ours %.0f us, C library %.0f us, ratio %.2f" % (ours, peer, ours / peer))
    netlab.stop_all()


if __name__ == "__main__":
    main()
