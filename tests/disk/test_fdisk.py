"""fdisk -l on loop devices partitioned by util-linux sfdisk (512- and
4096-byte sectors), under the names a gateway gives its disks."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, DiskTest, applet, image, main, node, sfdisk, sfdisk_json

LAYOUT = """label: dos
start=2048, size=20480, type=b, bootable
size=10240, type=83
size=30000, type=5
size=8192, type=83
size=4096, type=82
size=2047, type=7
"""
# sfdisk of util-linux 2.38 places logical partitions on 4096-byte sectors
# only where told.
LAYOUT_4K = """label: dos
start=256, size=20480, type=b, bootable
start=20736, size=10240, type=83
start=30976, size=30000, type=5
start=31232, size=8192, type=83
start=39680, size=4096, type=82
start=44032, size=2047, type=7
"""
ROW = re.compile(r"^(\S+) +([* ?]) +(\d+) +(\d+) +(\d+)([+ ]) +([0-9a-f]+) (.*)$")
NAMES = {"b": "Win95 FAT32", "83": "Linux", "5": "Extended", "82": "Linux swap", "7": "HPFS/NTFS"}


def rows(out):
    """Partition rows: name -> match."""
    found = {}
    for line in out.split("\n"):
        m = ROW.match(line)
        if m and m.group(1).startswith("/dev/"):
            found[m.group(1)] = m
    return found


class Listing(DiskTest):
    def disk(self, size=64 << 20, sector_size=512, name="/dev/sda", layout=LAYOUT):
        img = image(self.path("disk.img"), size)
        loop = self.loop(img, sector_size=sector_size)
        sfdisk(loop.path, layout)
        table = sfdisk_json(loop.path)
        return loop.alias(name), table

    def check_rows(self, out, table, name, sector_size, units=1):
        found = rows(out)
        expected = {}
        for p in table["partitions"]:
            number = p["node"][len(table["device"]):].lstrip("p")
            expected["%s%s%s" % (name, "p" if name[-1].isdigit() else "", number)] = p
        self.assertEqual(sorted(found), sorted(expected), out)
        for part, p in expected.items():
            m = found[part]
            start, end = p["start"], p["start"] + p["size"] - 1
            if units > 1:
                start, end = start // units + 1, end // units + 1
            blocks, rest = divmod(p["size"] * sector_size, 1024)
            self.assertEqual(m.group(2), "*" if p.get("bootable") else " ", part)
            self.assertEqual((int(m.group(3)), int(m.group(4)), int(m.group(5))), (start, end, blocks), part)
            self.assertEqual(m.group(6), "+" if rest else " ", part)
            self.assertEqual((m.group(7), m.group(8)), (p["type"], NAMES[p["type"]]), part)

    def test_primary_and_logical_partitions_in_sectors(self):
        dev, table = self.disk()
        r = applet("fdisk", "-l", "-u", dev)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("\nDisk /dev/sda: 67 MB, 67108864 bytes\n"
                                            "255 heads, 63 sectors/track, 8 cylinders, total 131072 sectors\n"
                                            "Units = sectors of 1 * 512 = 512 bytes\n\n"
                                            "   Device Boot      Start         End      Blocks  Id System\n"),
                        r.stdout)
        self.check_rows(r.stdout, table, dev, 512)
        self.assertNotIn("not in disk order", r.stdout)

    def test_cylinder_units(self):
        dev, table = self.disk()
        r = applet("fdisk", "-l", dev, check=0)
        self.assertIn("\nUnits = cylinders of 16065 * 512 = 8225280 bytes\n\n", r.stdout)
        self.check_rows(r.stdout, table, dev, 512, units=16065)

    def test_four_kilobyte_sectors(self):
        dev, table = self.disk(size=256 << 20, sector_size=4096, layout=LAYOUT_4K)
        self.assertEqual(table["sectorsize"], 4096)
        r = applet("fdisk", "-l", "-u", dev, check=0)
        self.assertTrue(r.stdout.startswith("Note: sector size is 4096 (not 512)\n\n"
                                            "Disk /dev/sda: 268 MB, 268435456 bytes\n"
                                            "255 heads, 63 sectors/track, 4 cylinders, total 65536 sectors\n"
                                            "Units = sectors of 1 * 4096 = 4096 bytes\n"), r.stdout)
        self.check_rows(r.stdout, table, dev, 4096)

    def test_device_names(self):
        for name, column in (("/dev/mmcblk0", "        Device"), ("/dev/sdb", "   Device")):
            dev, table = self.disk(name=name)
            r = applet("fdisk", "-l", "-u", dev, check=0)
            self.assertIn("\n%s Boot      Start" % column, r.stdout)
            self.check_rows(r.stdout, table, dev, 512)
            self.tearDown()
            self.setUp()

    def test_size_texts(self):
        for size, text in ((20000000000, "20.0 GB, 20000000000 bytes"), (9999000064, "9999 MB, 9999000064 bytes"),
                           (10000000000, "10.0 GB, 10000000000 bytes"), (12345678848, "12.3 GB, 12345678848 bytes")):
            loop = self.loop(image(self.path("big.img"), size))
            r = applet("fdisk", "-l", loop.path, check=0)
            self.assertIn("\nDisk %s: %s\n" % (loop.path, text), r.stdout)
            self.assertIn("doesn't contain a valid partition table", r.stdout)
            loop.detach()
            self.loops.remove(loop)

    def test_sector_size_option(self):
        # Read as 2048-byte sectors, the extended table lies beyond the end.
        dev, table = self.disk()
        r = applet("fdisk", "-l", "-u", "-b", "2048", dev)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "fdisk: cannot read from /dev/sda\n"))
        self.tearDown()
        self.setUp()
        dev, table = self.disk(layout="label: dos\nstart=2048, size=2000, type=83\nsize=9, type=82\n")
        r = applet("fdisk", "-l", "-u", "-b", "2048", dev, check=0)
        self.assertNotIn("Note:", r.stdout)
        self.assertIn("Units = sectors of 1 * 2048 = 2048 bytes", r.stdout)
        self.check_rows(r.stdout, table, dev, 2048)
        r = applet("fdisk", "-l", "-b", "1024", dev, dev, check=0)
        self.assertTrue(r.stdout.startswith("Warning: the -b (set sector size) option should be used with one "
                                            "specified device\n"), r.stdout)
        r = applet("fdisk", "-l", "-b", "4096", dev)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn("Usage: fdisk", r.stderr)

    def test_user_geometry(self):
        dev, table = self.disk()
        r = applet("fdisk", "-l", "-H", "16", "-S", "32", dev, check=0)
        self.assertIn("16 heads, 32 sectors/track, 256 cylinders\nUnits = cylinders of 512 * 512", r.stdout)
        self.check_rows(r.stdout, table, dev, 512, units=512)
        # Out-of-range values count as not given.
        r = applet("fdisk", "-l", "-H", "300", "-S", "64", dev, check=0)
        self.assertIn("255 heads, 63 sectors/track", r.stdout)

    def test_every_disk_of_proc_partitions(self):
        dev, table = self.disk()
        other = self.loop(image(self.path("other.img"), 1 << 20)).alias("/dev/sdc")
        # An IDE disk that cannot be written by anyone is taken for a CD drive.
        self.loop(image(self.path("cd.img"), 1 << 20)).alias("/dev/hdb")
        os.chmod("/dev/hdb", 0o444)
        fixture = self.path("partitions")
        with open(fixture, "w") as f:
            f.write("major minor  #blocks  name\n\n"
                    "   8        0      65536 sda\n   8        1      10240 sda1\n"
                    "   8       32       1024 sdc\n 179        0    1000000 mmcblk0\n"
                    "   3       64       1024 hdb\n   8       48       1024 sdz\n")
        subprocess.run(["mount", "--bind", fixture, "/proc/partitions"], check=True)
        self.mounted("/proc/partitions")
        r = applet("fdisk", "-l")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        disks = re.findall(r"^Disk (\S+):", r.stdout, re.M)
        self.assertEqual(disks, ["/dev/sda", "/dev/sdc"])
        self.assertIn("Disk /dev/sdc doesn't contain a valid partition table", r.stdout)
        self.check_rows(r.stdout, table, dev, 512, units=16065)

    def test_disks_that_cannot_be_opened(self):
        r = applet("fdisk", "-l", "/dev/nosuchdisk")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", "fdisk: can't open '/dev/nosuchdisk': No such file or directory\n"))
        dev, table = self.disk()
        os.chmod(dev, 0o600)
        r = applet("fdisk", "-l", dev, "/dev/nosuchdisk",
                   preexec_fn=lambda: (os.setgid(1000), os.setuid(1000)))
        self.assertEqual((r.returncode, r.stdout), (1, "Cannot open /dev/sda\n"))
        # A missing disk does not stop the others.
        r = applet("fdisk", "-l", "/dev/nosuchdisk", dev)
        self.assertEqual(r.returncode, 1)
        self.check_rows(r.stdout, table, dev, 512, units=16065)

    def test_hostile_table_on_a_device(self):
        # A table sfdisk would not write: the extended partition's first
        # table links to itself.
        loop = self.loop(image(self.path("bad.img"), 4 << 20))
        with open(loop.path, "r+b") as f:
            f.seek(446)
            f.write(bytes([0, 0, 0, 0, 0x05, 0, 0, 0]) + (2048).to_bytes(4, "little") + (4096).to_bytes(4, "little"))
            f.seek(510)
            f.write(b"\x55\xaa")
            f.seek(2048 * 512 + 446)
            f.write(bytes([0, 0, 0, 0, 0x83, 0, 0, 0]) + (63).to_bytes(4, "little") + (100).to_bytes(4, "little"))
            f.write(bytes([0, 0, 0, 0, 0x05, 0, 0, 0]) + (0).to_bytes(4, "little") + (4096).to_bytes(4, "little"))
            f.seek(2048 * 512 + 510)
            f.write(b"\x55\xaa")
        r = applet("fdisk", "-l", "-u", loop.path, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.count(" Linux\n"), 56)


if __name__ == "__main__":
    main()
