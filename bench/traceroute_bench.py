"""traceroute and traceroute6 against Debian's traceroute run with sequential
probes (-N 1), alternately, on the chain of the system tests (here - r1 - r2 -
target, real kernels answering): the whole trace of the answered chain, and
the same chain while r1 sends no ICMP at all (one silent hop, 2 s wait).
Prints the medians of the wall-clock times and the ratio ours/Debian."""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "traceroute"))
import test_traceroute as lab  # noqa: E402  (the lab and the helpers of the tests)
import netlab  # noqa: E402

DEBIAN = lab.DEBIAN_TRACEROUTE


def timed(argv):
    start = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("%s: %d %s" % (argv, r.returncode, r.stderr))
    return took, r.stdout


def medians(ours, debian, rounds):
    timed(ours), timed(debian)  # warm-up
    o, d = [], []
    for _ in range(rounds):
        t, out_o = timed(ours)
        o.append(t)
        t, out_d = timed(debian)
        d.append(t)
    same = lab.addresses(lab.parse_hops(out_o)) == lab.addresses(lab.parse_hops(out_d))
    return statistics.median(o), statistics.median(d), same


def compare(title, ours, debian, rounds):
    om, dm, same = medians(ours, debian, rounds)
    print("  %-50s ours %9.2f ms  Debian %9.2f ms  ratio %.2f%s" %
          (title, om * 1000, dm * 1000, om / dm, "" if same else "  (hops differ!)"))


def main():
    netlab.setup(sys.argv)
    netlab.quiet_namespace(lambda c, check=True: netlab.sh(c, check=check))
    lab.Lab.make()
    ours = netlab.path("bin", "traceroute")
    ours6 = netlab.path("bin", "traceroute6")
    print("traceroute: ours vs Debian traceroute -N 1, medians of wall-clock time per trace")
    # Start-up alone, each program asked for its version: on the answered
    # chain it is most of the time.
    start = medians([ours6, "-V"], [DEBIAN, "-V"], 30)[:2]
    print("  %-50s ours %9.2f ms  Debian %9.2f ms" % ("start-up (-V)", start[0] * 1000, start[1] * 1000))
    compare("UDP, 3 hops x 3 probes (-n)", [ours, "-n", lab.TARGET],
            [DEBIAN, "-4", "-N", "1", "-n", lab.TARGET], 30)
    compare("ICMP, 3 hops x 3 probes (-n -I)", [ours, "-n", "-I", lab.TARGET],
            [DEBIAN, "-4", "-N", "1", "-n", "-I", lab.TARGET], 30)
    compare("UDP, result files (-n -D; Debian writes none)", [ours, "-n", "-D", lab.TARGET],
            [DEBIAN, "-4", "-N", "1", "-n", lab.TARGET], 30)
    compare("IPv6 UDP, 3 hops x 3 probes (-n)", [ours6, "-n", lab.TARGET6],
            [DEBIAN, "-6", "-N", "1", "-n", lab.TARGET6], 30)
    lab.Lab.silence_r1(True)
    compare("UDP, first hop silent, -w 2 (3 x 2 s waits)", [ours, "-n", "-w", "2", lab.TARGET],
            [DEBIAN, "-4", "-N", "1", "-n", "-w", "2", lab.TARGET], 3)
    netlab.stop_all()


if __name__ == "__main__":
    main()
