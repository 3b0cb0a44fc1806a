"""zcip meeting other hosts: a peer that answers probes (the address is
taken, probing starts over elsewhere), a peer that claims the configured
address (one conflict is defended, a second within ten seconds gives the
address up), and two zcip instances that start on the same address."""
import os
import subprocess
import unittest

import nclab
from nclab import netlab
from zcip_lab import Lab, SCRIPT, in_link_local_range


class Conflicts(unittest.TestCase):
    def test_taken_addresses_are_left_while_probing(self):
        lab = Lab("zc", mode="answer-probes:2")
        try:
            p = lab.start("-f", "-q")
            out, err = p.communicate(timeout=40)
            self.assertEqual((p.returncode, err), (0, ""))
            frames = lab.wait_frames(8, 5)
            targets = [f["tpa"] for f in frames]
            first, second, final = targets[0], targets[1], targets[2]
            self.assertEqual(len({first, second, final}), 3, targets)
            self.assertTrue(all(in_link_local_range(a) for a in (first, second, final)), targets)
            self.assertEqual([f["hex"] for f in frames],
                             [lab.probe_hex(first), lab.probe_hex(second)] + [lab.probe_hex(final)] * 3 +
                             [lab.announcement_hex(final)] * 3)
            self.assertEqual([c[1:] for c in lab.calls()], [("init", "zc0", ""), ("config", "zc0", final)])
        finally:
            lab.close()

    def test_defence_and_loss_of_the_address(self):
        lab = Lab("zd")
        try:
            lab.start("-f")
            self.assertEqual(len(lab.wait_calls("config", timeout=20)), 1)
            address = lab.calls()[1][3]
            seen = len(lab.wait_frames(6, 2))
            # One host claims our address: we announce it at once and keep it.
            lab.claim(address)
            frames = lab.wait_frames(seen + 1, 3)
            self.assertEqual(frames[seen]["hex"], lab.announcement_hex(address))
            # A second claim within ten seconds: the address is given up and a new one probed.
            lab.claim(address)
            calls = lab.wait_calls("deconfig", timeout=5)
            self.assertEqual([c[1:] for c in calls], [("deconfig", "zd0", address)])
            frames = lab.wait_frames(seen + 2, 3)
            self.assertEqual(frames[seen + 1]["spa"], "0.0.0.0")
            self.assertNotEqual(frames[seen + 1]["tpa"], address)
            self.assertNotIn("inet", nclab.addr_info("zd0"))
        finally:
            lab.close()


class TwoInstances(unittest.TestCase):
    def test_same_first_address_ends_in_two_addresses(self):
        a, b = netlab.NetNS(), netlab.NetNS()
        netlab.link(a, "eth0", [], b, "eth0", [])
        procs, logs = [], []
        try:
            for n, ns in enumerate((a, b)):
                ns.run("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1")
                log = netlab.path("two-%d.log" % n)
                if os.path.exists(log):
                    os.unlink(log)
                script = netlab.path("two-%d.sh" % n)
                with open(script, "w") as f:
                    f.write(SCRIPT % {"log": log, "status": 0})
                os.chmod(script, 0o755)
                logs.append(log)
                procs.append(subprocess.Popen(["nsenter", "-t", str(ns.pid), "-n", netlab.path("bin", "zcip"),
                                               "-f", "-q", "-r", "169.254.0.5", "eth0", script],
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            for p in procs:
                p.communicate(timeout=45)
                self.assertEqual(p.returncode, 0)
            claimed = []
            for log, ns in zip(logs, (a, b)):
                with open(log) as f:
                    calls = [l.split() for l in f]
                self.assertEqual([c[1] for c in calls], ["init", "config"])
                claimed.append(calls[1][3])
                self.assertIn(calls[1][3], [x[0] for x in nclab.addr_info("eth0", ns=ns)["inet"]])
            self.assertNotEqual(claimed[0], claimed[1])
            self.assertTrue(all(c.startswith("169.254.") for c in claimed), claimed)
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            netlab.stop(a.proc)
            netlab.stop(b.proc)


if __name__ == "__main__":
    nclab.main()
