"""zcip on a veth pair whose far end is a scripted ARP peer: a quiet link is
claimed with three probes and three announcements (frame bytes, order and
spacing, the script's calls and environment), -r picks the first address,
a link taken down gives the address up, and bad options and failing
scripts end the program."""
import subprocess
import time
import unittest

import nclab
from nclab import netlab, sh
from zcip_lab import Lab, in_link_local_range


class QuietLink(unittest.TestCase):
    def setUp(self):
        self.lab = Lab("zq")

    def tearDown(self):
        self.lab.close()

    def test_claim_and_quit(self):
        lab = self.lab
        p = lab.start("-f", "-q")
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, err), (0, ""))
        frames = lab.wait_frames(6, 5)
        self.assertEqual(len(frames), 6, frames)
        address = frames[0]["tpa"]
        self.assertTrue(in_link_local_range(address), address)
        self.assertEqual([f["hex"] for f in frames],
                         [lab.probe_hex(address)] * 3 + [lab.announcement_hex(address)] * 3)
        calls = lab.calls()
        self.assertEqual([c[1:] for c in calls], [("init", "zq0", ""), ("config", "zq0", address)])
        self.assertEqual(out, "init zq0\nconfig zq0 %s\n" % address)
        self.assertIn({"local": address, "prefixlen": 16},
                      [{"local": a[0], "prefixlen": a[1]} for a in nclab.addr_info("zq0")["inet"]])
        # Spacing (only a lower bound is firm on a loaded machine): the first
        # probe within a second, probes 1 to 2 s apart, announcements 2 s
        # apart, the address taken 2 s after the last one.
        t = [f["t"] for f in frames] + [float(calls[1][0])]
        slack = 1.0
        self.assertLess(t[0] - float(calls[0][0]), 1.0 + slack)
        for gap in (t[1] - t[0], t[2] - t[1], t[3] - t[2]):
            self.assertGreaterEqual(gap, 0.9)  # (the peer's clock reads on arrival)
            self.assertLess(gap, 2.0 + slack)
        for gap in (t[4] - t[3], t[5] - t[4], t[6] - t[5]):
            self.assertGreaterEqual(gap, 1.9)
            self.assertLess(gap, 2.0 + slack)

    def test_requested_address_is_probed_first(self):
        lab = self.lab
        p = lab.start("-f", "-r", "169.254.0.5")
        frames = lab.wait_frames(1, 5)
        netlab.stop(p)
        self.assertEqual(frames[0]["hex"], lab.probe_hex("169.254.0.5"))

    def test_link_going_down_gives_the_address_up(self):
        lab = self.lab
        p = lab.start("-v")  # -v implies -f: messages on our side only
        self.assertEqual(len(lab.wait_calls("config", timeout=20)), 1)
        address = lab.calls()[1][3]
        time.sleep(0.2)
        sh("ip link set zq0 down")
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(err, "zcip: iface zq0 is down\n")
        self.assertEqual(out, "init zq0\nconfig zq0 %s\ndeconfig zq0 %s\n" % (address, address))
        self.assertEqual([c[1:] for c in lab.calls()],
                         [("init", "zq0", ""), ("config", "zq0", address), ("deconfig", "zq0", address)])


class BadStarts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("zb")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def zcip(self, *args):
        return subprocess.run([netlab.path("bin", "zcip")] + list(args), capture_output=True, text=True, timeout=10)

    def test_options_and_failing_scripts(self):
        lab = self.lab
        usage = "Usage: zcip "
        rows = [
            (["-f", "zb0"], 1, usage),
            (["-f", "zb0", lab.script, "extra"], 1, usage),
            (["-f", "-x", "zb0", lab.script], 1, usage),
            (["-f", "-r", "10.0.0.1", "zb0", lab.script], 1, "zcip: invalid link address\n"),
            (["-f", "-r", "169.254.0.300", "zb0", lab.script], 1, "zcip: invalid link address\n"),
            (["-f", "-r", "169.255.0.1", "zb0", lab.script], 1, "zcip: invalid link address\n"),
            (["-f", "zb0", lab.make_script(3)], 1, "zcip: script %s init failed, exitcode=3\n" % lab.make_script(3)),
            (["-f", "zb0", netlab.path("no-such-script")], 1, "zcip: init zb0: No such file or directory\n"),
            (["-f", "nosuch0", lab.script], 1, "zcip: bind: No such device\n"),
        ]
        for args, status, message in rows:
            r = self.zcip(*args)
            self.assertEqual(r.returncode, status, args)
            if message == usage:
                self.assertIn(usage, r.stderr, args)
            else:
                self.assertEqual(r.stderr, message, args)
        # Only the starts that got past their options called the script.
        self.assertEqual([c[1:] for c in lab.calls()], [("init", "zb0", ""), ("init", "nosuch0", "")])


if __name__ == "__main__":
    nclab.main()
