"""vconfig on this kernel, which has no VLAN support: without
/proc/net/vlan/config the program stops at once; with a fixture that
provides it, the command line is checked and the request reaches the real
kernel, which refuses it ("Package not installed"). The request bytes are
checked by the unit tests; creating a real VLAN cannot be tested here."""
import unittest

import nclab
from nclab import run

USAGE = "Usage: vconfig "


class Vconfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = nclab.fixture_dir("vlan", {"vlan/config": "VLAN Dev name    | VLAN ID\n"
                                                                "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"})

    def vconfig(self, *args):
        return nclab.run_with_proc_net(self.fixture, "vconfig", *args)

    def test_without_vlan_support(self):
        r = run("vconfig", "add", "eth0", "5")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "vconfig: can't open '/proc/net/vlan/config': No such file or directory\n")
        for args in ([], ["add"]):
            r = run("vconfig", *args)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn(USAGE, r.stderr, args)

    def test_the_kernel_refuses_each_command(self):
        for args in (["add", "eth0", "5"], ["ADD", "eth0", "4095"], ["rem", "eth0.5"],
                     ["set_ingress_map", "eth0.5", "3", "7"], ["set_egress_map", "eth0.5", "4000000000", "0"],
                     ["set_name_type", "DEV_PLUS_VID_NO_PAD"], ["set_flag", "eth0.5", "1", "1"],
                     ["nfmark_to_priority", "eth0.5", "29"]):
            r = self.vconfig(*args)
            self.assertEqual((r.returncode, r.stdout), (1, ""), args)
            self.assertEqual(r.stderr, "vconfig: ioctl error for %s: Package not installed\n" % args[0], args)

    def test_bad_command_lines(self):
        rows = [
            (["add", "eth0"], USAGE),
            (["add", "eth0", "5", "6"], USAGE),
            (["remove", "eth0.5"], USAGE),
            (["set_name_type", "PLUS_VID"], USAGE),
            (["set_flag", "eth0.5", "1"], USAGE),
            (["add", "eth0", "4096"], "vconfig: number 4096 is not in 0..4095 range\n"),
            (["add", "eth0", "-1"], "vconfig: invalid number '-1'\n"),
            (["add", "a-sixteen-chars!", "1"], "vconfig: if_name >= 16 chars\n"),
            (["set_flag", "eth0.5", "2", "1"], "vconfig: number 2 is not in 0..1 range\n"),
            (["set_ingress_map", "eth0.5", "1", "8"], "vconfig: number 8 is not in 0..7 range\n"),
            (["nfmark_to_priority", "eth0.5", "30"], "vconfig: number 30 is not in 0..29 range\n"),
        ]
        for args, message in rows:
            r = self.vconfig(*args)
            self.assertEqual(r.returncode, 1, args)
            if message == USAGE:
                self.assertIn(USAGE, r.stderr, args)
            else:
                self.assertEqual(r.stderr, message, args)


if __name__ == "__main__":
    nclab.main()
