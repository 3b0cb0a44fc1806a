"""Helpers of the network configuration system tests (run inside
zv-sandbox --net --pid, through the shared netlab helpers).

Besides netlab's namespaces and veth pairs: links named after the six
applets, a runner that binds a fixture directory over /proc/net for one
command (a private mount namespace per run), and JSON views of iproute2.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import netlab  # noqa: E402
from netlab import sh  # noqa: E402

APPLETS = ("ifconfig", "route", "netstat", "arp", "vconfig", "zcip")


def run(name, *args, timeout=30, input=None, env=None):
    """An applet through its link: CompletedProcess with text output."""
    return netlab.applet(name, *args, timeout=timeout, input=input, env=env)


def fixture_dir(name, files, keep=()):
    """A copy of this namespace's /proc/net files named in keep, plus files
    {relative path: content}; returns its path."""
    d = netlab.path("fixture-" + name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for f in keep:
        with open("/proc/net/" + f) as src, open(os.path.join(d, f), "w") as dst:
            dst.write(src.read())
    for rel, content in files.items():
        p = os.path.join(d, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as out:
            out.write(content)
    return d


def run_with_proc_net(fixture, name, *args, timeout=30):
    """An applet that reads fixture as its /proc/net (the bind covers only
    this process: exec keeps the pid /proc/self resolves to)."""
    script = 'mount --bind "$0" /proc/$$/net && exec "$@"'
    return subprocess.run(["unshare", "-m", "sh", "-c", script, fixture, netlab.path("bin", name)] +
                          [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)


def ip_json(*args, ns=None):
    prefix = ns.prefix() if ns else ""
    return json.loads(sh(prefix + "ip -j " + " ".join(args)).stdout or "[]")


def addr_info(ifname, ns=None):
    """{family: [(local, prefixlen, broadcast, label)]} of ip -j addr."""
    out = {}
    for link in ip_json("addr show dev", ifname, ns=ns):
        for a in link.get("addr_info", []):
            out.setdefault(a["family"], []).append(
                (a["local"], a["prefixlen"], a.get("broadcast"), a.get("label")))
    return out


def link_info(ifname, ns=None):
    return ip_json("-d link show dev", ifname, ns=ns)[0]


def veth(a, b, ipv6=False):
    """A veth pair in this namespace, both ends up; without IPv6 unless asked
    for (no link-local addresses or IPv6 traffic of their own)."""
    sh("ip link add %s type veth peer name %s" % (a, b))
    for n in (a, b):
        if not ipv6:
            sh("sysctl -qw net.ipv6.conf.%s.disable_ipv6=1" % n)
        sh("ip link set %s up" % n)


def use_local_names(hosts=""):
    """Name look-ups stay inside: no DNS server (127.0.0.1 refuses at once)
    and the given hosts-file lines. /etc is the sandbox's own copy."""
    with open("/etc/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\n")
    with open("/etc/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost\n" + hosts)


def remove_link(name):
    sh("ip link del %s" % name, check=False)


def main():
    warnings.simplefilter("ignore", ResourceWarning)
    netlab.setup(sys.argv)
    for name in APPLETS:
        os.symlink(netlab.ZARVEX, netlab.path("bin", name))
    netlab.quiet_namespace(lambda cmd, check=True: sh(cmd, check=check))
    use_local_names()
    try:
        unittest.main(verbosity=2)
    finally:
        netlab.stop_all()
        shutil.rmtree(netlab.WORK, ignore_errors=True)
