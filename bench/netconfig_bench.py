"""The network configuration reports against net-tools and iproute2, inside
a sandbox's network namespace: ifconfig -a over 200 interfaces (100 veth
pairs with IPv4 and IPv6 addresses), route -n over 5000 routes, netstat -an
over 5000 sockets. Each round runs ours and the peers alternately with the
output thrown away; the medians and ours/peer ratios are printed."""
import os
import resource
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "transfer"))
import netlab  # noqa: E402

ROUNDS = 21


def timed(argv):
    start = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("%s: status %d" % (argv, r.returncode))
    return elapsed


def compare(title, commands):
    """commands: [(label, argv)], ours first."""
    for _, argv in commands:  # warm-up
        timed(argv)
    times = {label: [] for label, _ in commands}
    for _ in range(ROUNDS):
        for label, argv in commands:
            times[label].append(timed(argv))
    medians = {label: statistics.median(t) for label, t in times.items()}
    ours = commands[0][0]
    print(title)
    for label, _ in commands:
        line = "  %-22s median %7.2f ms" % (label, medians[label] * 1000)
        if label != ours:
            line += "   ours/peer %.2f" % (medians[ours] / medians[label])
        print(line)


def make_interfaces():
    with open(netlab.path("links.batch"), "w") as f:
        for n in range(100):
            f.write("link add bq%da type veth peer name bq%db\n" % (n, n))
        for n in range(100):
            f.write("addr add 198.18.%d.1/24 dev bq%da\n" % (n, n))
            f.write("addr add 2001:db8:%x::1/64 dev bq%da nodad\n" % (n, n))
            f.write("link set bq%da up\nlink set bq%db up\n" % (n, n))
    netlab.sh("ip -batch " + netlab.path("links.batch"))


def make_routes():
    with open(netlab.path("routes.batch"), "w") as f:
        for n in range(5000):
            f.write("route add 203.%d.%d.0/24 via 198.18.0.2 dev bq0a\n" % (n // 256, n % 256))
    netlab.sh("ip -batch " + netlab.path("routes.batch"))


def make_sockets():
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    keep = []
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(4096)
    keep.append(lst)
    for _ in range(2000):
        c = socket.socket()
        c.connect(lst.getsockname())
        s, _ = lst.accept()
        keep += [c, s]
    for _ in range(999):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        keep.append(u)
    return keep


def main():
    netlab.setup(sys.argv)
    netlab.quiet_namespace(lambda c, check=True: netlab.sh(c, check=check))
    for name in ("ifconfig", "route", "netstat"):
        os.symlink(netlab.ZARVEX, netlab.path("bin", name))
    bin_ = lambda name: netlab.path("bin", name)  # noqa: E731

    make_interfaces()
    count = len(os.listdir("/sys/class/net"))
    compare("ifconfig -a, %d interfaces" % count,
            [("ours", [bin_("ifconfig"), "-a"]), ("net-tools ifconfig", ["/usr/sbin/ifconfig", "-a"]),
             ("ip addr", ["ip", "addr"])])

    make_routes()
    with open("/proc/net/route") as f:
        count = len(f.readlines()) - 1
    compare("route -n, %d routes" % count,
            [("ours", [bin_("route"), "-n"]), ("net-tools route", ["/usr/sbin/route", "-n"]),
             ("ip route", ["ip", "route"])])

    keep = make_sockets()
    compare("netstat -an, %d sockets of the run" % len(keep),
            [("ours", [bin_("netstat"), "-an"]), ("net-tools netstat", ["/usr/bin/netstat", "-an"]),
             ("ss -an", ["ss", "-an"])])
    for s in keep:
        s.close()


if __name__ == "__main__":
    main()
