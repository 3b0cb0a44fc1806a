"""The lab of the zcip system tests: zcip on one end of a veth pair in the
sandbox's namespace, a scripted ARP peer on the other end in a namespace of
its own (it logs every ARP frame it receives and answers or claims addresses
on command), and a user script that logs each call with its environment.

Times are CLOCK_BOOTTIME seconds on both sides (the script reads
/proc/uptime), so frames and script calls can be put in one order."""
import json
import os
import socket
import subprocess
import threading
import time

import nclab
from nclab import netlab, sh

PEER = r"""
import json, socket, struct, sys, threading, time
iface, mode, mac = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind((iface, 0))
lock = threading.Lock()

def frame(op, dst, sha, spa, tha, tpa):
    return dst + mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, op) + sha + spa + tha + tpa

def commands():
    for line in sys.stdin:
        w = line.split()
        ip = socket.inet_aton(w[1])
        if w[0] == "claim":      # someone else announces the address as its own
            with lock:
                s.send(frame(1, b"\xff" * 6, mac, ip, b"\0" * 6, ip))

threading.Thread(target=commands, daemon=True).start()
answered = 0
print("ready", flush=True)
while True:
    f = s.recv(2048)
    if len(f) < 42 or f[6:12] == mac:
        continue
    rec = {"t": time.clock_gettime(time.CLOCK_BOOTTIME), "len": len(f), "hex": f[:42].hex(),
           "op": struct.unpack("!H", f[20:22])[0], "spa": socket.inet_ntoa(f[28:32]),
           "tpa": socket.inet_ntoa(f[38:42])}
    print(json.dumps(rec), flush=True)
    limit = int(mode.split(":")[1]) if mode.startswith("answer-probes:") else 0
    if rec["op"] == 1 and rec["spa"] == "0.0.0.0" and answered < limit:
        answered += 1
        with lock:   # the address is taken: a reply to the prober
            s.send(frame(2, f[6:12], mac, f[38:42], f[22:28], b"\0" * 4))
"""

SCRIPT = """#!/bin/sh
read up idle < /proc/uptime
echo "$up $1 $interface $ip" >> %(log)s
case "$1" in
config) ip addr add $ip/16 dev $interface ;;
deconfig) ip addr del $ip/16 dev $interface ;;
esac
exit %(status)d
"""


def boottime():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


class Lab:
    """One veth pair zcip <-> peer; names from a prefix so labs can run side by side."""

    def __init__(self, name, mode="watch"):
        self.name = name
        self.ifname = name + "0"
        self.zcip = self.peer = None
        self.peer_ns = netlab.NetNS()
        try:
            self._make(mode)
        except BaseException:
            self.close()
            raise

    def _make(self, mode):
        netlab.link(netlab.Here(), self.ifname, [], self.peer_ns, "eth0", [])
        sh("sysctl -qw net.ipv6.conf.%s.disable_ipv6=1" % self.ifname)
        self.peer_ns.run("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1")
        self.mac = nclab.link_info(self.ifname)["address"].replace(":", "")
        self.peer_mac = nclab.link_info("eth0", ns=self.peer_ns)["address"].replace(":", "")
        self.log = netlab.path(self.name + ".log")
        if os.path.exists(self.log):  # from an earlier lab of the same name
            os.unlink(self.log)
        self.script = self.make_script(0)
        self.frames = []
        self.cond = threading.Condition()
        # (netlab.start closes standard input; the peer takes commands there)
        self.peer = subprocess.Popen(["nsenter", "-t", str(self.peer_ns.pid), "-n", "/usr/bin/python3", "-c", PEER,
                                      "eth0", mode, self.peer_mac], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        netlab._started.append(self.peer)
        assert self.peer.stdout.readline() == "ready\n"
        threading.Thread(target=self._collect, daemon=True).start()

    def make_script(self, status):
        path = netlab.path("%s-script-%d.sh" % (self.name, status))
        with open(path, "w") as f:
            f.write(SCRIPT % {"log": self.log, "status": status})
        os.chmod(path, 0o755)
        return path

    def _collect(self):
        for line in self.peer.stdout:
            with self.cond:
                self.frames.append(json.loads(line))
                self.cond.notify_all()

    def start(self, *options, script=None):
        self.started = boottime()
        self.zcip = netlab.start([netlab.path("bin", "zcip")] + list(options) + [self.ifname, script or self.script],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return self.zcip

    def wait_frames(self, count, timeout):
        with self.cond:
            self.cond.wait_for(lambda: len(self.frames) >= count, timeout)
            return list(self.frames)

    def wait_calls(self, action, count=1, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            calls = [c for c in self.calls() if c[1] == action]
            if len(calls) >= count:
                return calls
            time.sleep(0.05)
        return [c for c in self.calls() if c[1] == action]

    def calls(self):
        """[(time, action, interface, ip)] of the script."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [tuple(l.rstrip("\n").split(" ")) for l in f]

    def claim(self, address):
        self.peer.stdin.write("claim %s\n" % address)
        self.peer.stdin.flush()

    def probe_hex(self, address):
        ip = socket.inet_aton(address).hex()
        return "ff" * 6 + self.mac + "0806" + "0001080006040001" + self.mac + "00000000" + "00" * 6 + ip

    def announcement_hex(self, address):
        ip = socket.inet_aton(address).hex()
        return "ff" * 6 + self.mac + "0806" + "0001080006040001" + self.mac + ip + self.mac + ip

    def close(self):
        for p in (self.zcip, self.peer, self.peer_ns.proc):
            if p:
                netlab.stop(p)
        nclab.remove_link(self.ifname)


def in_link_local_range(address):
    a = socket.inet_aton(address)
    return a[0] == 169 and a[1] == 254 and 1 <= a[2] <= 254
