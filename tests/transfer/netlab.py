"""Helpers of the network system tests (run inside zv-sandbox --net --pid).

Everything lives in the sandbox: its own network namespace (loopback up),
further namespaces made with unshare and joined by veth pairs, tmpfs /var
for work files and result files, and a private copy of /etc. Only processes
started here are stopped, by their pid.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

ZARVEX = None
WORK = None
_started = []


def setup(argv):
    """Takes the zarvex path off the command line; makes the work directory."""
    global ZARVEX, WORK
    ZARVEX = os.path.abspath(argv.pop(1))
    WORK = tempfile.mkdtemp(dir="/var", prefix="nettest.")
    os.chmod(WORK, 0o755)  # servers' users reach their directories below it
    os.makedirs(os.path.join(WORK, "bin"))
    for name in ("ping", "ping6", "wget", "ftpget", "ftpput"):
        os.symlink(ZARVEX, os.path.join(WORK, "bin", name))


def path(*parts):
    return os.path.join(WORK, *parts)


def sh(cmd, check=True, **kw):
    """Runs a shell command line; its CompletedProcess."""
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %d\n%s%s" % (cmd, r.returncode, r.stdout, r.stderr))
    return r


def applet(name, *args, timeout=60, input=None, env=None):
    """Runs an applet through its link; CompletedProcess with text output."""
    return subprocess.run([path("bin", name)] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=timeout, input=input, env=env)


def start(argv, **kw):
    """Starts a daemon of the test; stopped at exit."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
    _started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.kill()
        p.wait()


def stop_all():
    for p in reversed(_started):
        stop(p)
    _started.clear()


def wait_tcp(port, host="127.0.0.1", timeout=10.0):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    end = time.time() + timeout
    while time.time() < end:
        s = socket.socket(fam, socket.SOCK_STREAM)
        try:
            s.connect((host, port))
            return
        except OSError:
            time.sleep(0.02)
        finally:
            s.close()
    raise RuntimeError("nothing listens on %s port %d" % (host, port))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- DNS ---------------------------------------------------------------------------

def start_dnsmasq(args, log=None):
    """dnsmasq on 127.0.0.1 and ::1 port 53 serving only the given records
    (e.g. "--host-record=dual.test,192.0.2.77,2001:db8::77")."""
    log = log or path("dnsmasq.log")
    p = start(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
               "--listen-address=127.0.0.1,::1", "--port=53", "--user=root", "--group=root",
               "--pid-file=" + path("dnsmasq.pid"), "--log-queries", "--log-facility=" + log]
              + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.time() + 10
    while time.time() < end and not dns_answers("127.0.0.1") and p.poll() is None:
        time.sleep(0.05)
    return p


def dns_answers(server, port=53):
    """True when something answers a DNS query on server."""
    fam = socket.AF_INET6 if ":" in server else socket.AF_INET
    q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x04test\x00\x00\x01\x00\x01"
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(q, (server, port))
        return s.recv(512)[:2] == b"\x12\x34"
    except OSError:
        return False
    finally:
        s.close()


# ---- namespaces ---------------------------------------------------------------------

class NetNS:
    """A further network namespace, held by a sleeping process of ours."""

    def __init__(self):
        self.proc = start(["unshare", "-n", "sleep", "3600"])
        mine = os.readlink("/proc/self/ns/net")
        end = time.time() + 5
        while os.readlink("/proc/%d/ns/net" % self.proc.pid) == mine:
            if time.time() > end:
                raise RuntimeError("namespace not made")
            time.sleep(0.01)
        self.pid = self.proc.pid
        self.run("ip link set lo up")
        quiet_namespace(self.run)

    def prefix(self):
        return "nsenter -t %d -n " % self.pid

    def run(self, cmd, check=True):
        return sh(self.prefix() + "sh -c '%s'" % cmd.replace("'", "'\\''"), check=check)

    def popen(self, argv, **kw):
        return start(["nsenter", "-t", str(self.pid), "-n"] + argv, **kw)


def quiet_namespace(run):
    """No duplicate-address detection, no ICMP rate limits."""
    for k in ("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
              "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0",
              "net.ipv4.icmp_msgs_per_sec=100000", "net.ipv4.icmp_msgs_burst=100000"):
        run("sysctl -qw %s" % k, check=False)


class Here:
    """The sandbox's own namespace, in the same shape as NetNS."""
    pid = None

    def prefix(self):
        return ""

    def run(self, cmd, check=True):
        return sh(cmd, check=check)

    def popen(self, argv, **kw):
        return start(argv, **kw)


def link(a, a_if, a_addrs, b, b_if, b_addrs):
    """A veth pair between namespaces a and b with addresses ("192.0.2.1/24")."""
    if isinstance(a, Here):
        sh("ip link add %s type veth peer name %s netns %d" % (a_if, b_if, b.pid))
    else:
        a.run("ip link add %s type veth peer name %s netns %d" % (a_if, b_if, b.pid))
    for ns, ifname, addrs in ((a, a_if, a_addrs), (b, b_if, b_addrs)):
        for addr in addrs:
            extra = " nodad" if ":" in addr else ""
            ns.run("ip addr add %s dev %s%s" % (addr, ifname, extra))
        ns.run("ip link set %s up" % ifname)


class TestCase(unittest.TestCase):
    def tearDown(self):
        stop_all()


def main():
    warnings.simplefilter("ignore", ResourceWarning)
    setup(sys.argv)
    quiet_namespace(lambda cmd, check=True: sh(cmd, check=check))
    try:
        unittest.main(verbosity=2)
    finally:
        stop_all()
        shutil.rmtree(WORK, ignore_errors=True)
