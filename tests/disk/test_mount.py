"""mount, umount and df on tmpfs, bind mounts and ext4 images on loop
devices, in the sandbox's private mount namespace."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, ZARVEX, DiskTest, applet, image, main, mount_of, mounts, sh

MS_FLAGS = re.compile(r"mount\((.*)\) = (-?\d+)")


def mountinfo(target):
    """Fields of the topmost /proc/self/mountinfo line of target."""
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == target:
                found = fields
    return found


def ext4(path, size=32 << 20):
    image(path, size)
    sh("mkfs.ext4 -q -F -E root_owner=0:0 %s" % path)
    return path


def traced_mount(*args):
    """The mount(2) calls of one mount run, as strace shows them."""
    r = subprocess.run(["strace", "-qq", "-e", "trace=mount", "-e", "signal=none", os.path.join(BIN, "mount")]
                       + list(args), capture_output=True, text=True, timeout=20)
    return r, [m.group(1) for m in MS_FLAGS.finditer(r.stderr)]


class Mount(DiskTest):
    def test_listing_matches_proc_mounts(self):
        t = self.mkdir("t")
        applet("mount", "-t", "tmpfs", "-o", "size=1m", "zv list", t, check=0)  # a blank in the source
        self.mounted(t)
        r = applet("mount", check=0)
        self.assertEqual(r.stdout, "".join("%s on %s type %s (%s)\n" % m for m in mounts()))
        self.assertIn("zv list on %s type tmpfs (rw,relatime,size=1024k" % t, r.stdout)
        r = applet("mount", "-t", "tmpfs", check=0)
        self.assertEqual(r.stdout, "".join("%s on %s type %s (%s)\n" % m for m in mounts() if m[2] == "tmpfs"))
        r = applet("mount", "-t", "notmpfs,proc", check=0)
        self.assertEqual(r.stdout, "".join("%s on %s type %s (%s)\n" % m for m in mounts()
                                           if m[2] not in ("tmpfs", "proc")))

    def test_tmpfs_with_options(self):
        t = self.mkdir("t")
        applet("mount", "-t", "tmpfs", "-o", "size=2m,mode=0700,nosuid,noexec", "zvtmp", t, check=0)
        self.mounted(t)
        src, target, fstype, opts = mount_of(t)
        self.assertEqual((src, fstype), ("zvtmp", "tmpfs"))
        for word in ("rw", "nosuid", "noexec", "size=2048k", "mode=700"):
            self.assertIn(word, opts.split(","))
        self.assertNotIn("nodev", opts.split(","))

    def test_directory_is_bound_and_bind_option_forms(self):
        src = self.mkdir("src")
        with open(os.path.join(src, "file"), "w") as f:
            f.write("x")
        for args in ([], ["--bind"], ["-o", "bind"]):
            dst = self.mkdir("dst")
            r = applet("mount", *args, src, dst)
            self.assertEqual((r.returncode, r.stderr), (0, ""), args)
            self.mounted(dst)
            self.assertTrue(os.path.exists(os.path.join(dst, "file")), args)
            # The file system of /var, from the bound directory on (mountinfo's
            # root field names it within its file system).
            self.assertEqual(mountinfo(dst)[2], mountinfo("/var")[2], args)
            self.assertEqual(mountinfo(dst)[3], src[len("/var"):], args)
            sh("umount %s" % dst)

    def test_option_list_reaches_the_kernel_once(self):
        src, dst = self.mkdir("src"), self.mkdir("dst")
        r, calls = traced_mount("--bind", "-o", "ro", src, dst)
        self.mounted(dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(calls), 1)
        self.assertTrue(calls[0].startswith('"%s", "%s", NULL, MS_RDONLY|MS_BIND|MS_SILENT, ' % (src, dst)), calls)
        t = self.mkdir("t")
        r, calls = traced_mount("-t", "tmpfs", "-o", "ro,size=1m", "-r", "--nr_inodes=9", "zv", t)
        self.mounted(t)
        self.assertEqual(calls, ['"zv", "%s", "tmpfs", MS_RDONLY|MS_SILENT, "nr_inodes=9,size=1m"' % t])

    def test_ext4_image_with_probed_type(self):
        loop = self.loop(ext4(self.path("fs.img")))
        e = self.mkdir("e")
        # A type the kernel does not have comes first: the next one is tried.
        with open("/etc/filesystems", "w") as f:
            f.write("# tried in order\n*\n\nnodev\tproc\n  nosuchfs\next4\n")
        r, calls = traced_mount(loop.path, e)
        self.mounted(e)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([c.split(", ")[2] for c in calls], ['"nosuchfs"', '"ext4"'])
        self.assertEqual(mount_of(e)[:3], (loop.path, e, "ext4"))
        os.unlink("/etc/filesystems")

    def test_read_only_device(self):
        loop = self.loop(ext4(self.path("fs.img")), read_only=True)
        e = self.mkdir("e")
        r = applet("mount", "-t", "ext4", loop.path, e)
        self.mounted(e)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(mount_of(e)[3].split(",")[0], "ro")
        sh("umount %s" % e)
        r = applet("mount", "-t", "ext4", "-o", "loud", loop.path, e)
        self.assertEqual((r.returncode, r.stderr), (0, "mount: %s is write-protected, mounting read-only\n"
                                                    % loop.path))

    def test_failures(self):
        t = self.mkdir("t")
        cases = [
            (["-t", "tmpfs", "zv", "/var/nothere"], "mount: mounting zv on /var/nothere failed: No such file or "
                                                    "directory\n"),
            (["-t", "nosuchfs", "zv", t], "mount: mounting zv on %s failed: No such device\n" % t),
            (["-t", "tmpfs", "-o", "bogus=1", "zv", t], "mount: mounting zv on %s failed: Invalid argument\n" % t),
        ]
        for args, err in cases:
            r = applet("mount", *args)
            self.assertEqual((r.returncode, r.stderr), (1, err), args)
        r = applet("mount", "a", "b", "c")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage: mount", r.stderr)

    def test_busy_device(self):
        loop = self.loop(ext4(self.path("fs.img")))
        holder = subprocess.Popen(["python3", "-c", "import os, sys; fd = os.open(%r, os.O_RDONLY | os.O_EXCL); "
                                   "print('held', flush=True); sys.stdin.read()" % loop.path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline(), "held\n")
            e = self.mkdir("e")
            r = applet("mount", "-t", "ext4", loop.path, e)
            self.assertEqual((r.returncode, r.stderr),
                             (1, "mount: mounting %s on %s failed: Device or resource busy\n" % (loop.path, e)))
        finally:
            holder.communicate("")

    def test_not_root(self):
        t = self.mkdir("t")
        r = subprocess.run(["setpriv", "--inh-caps=-all", "--bounding-set=-sys_admin", os.path.join(BIN, "mount"),
                            "-t", "tmpfs", "zv", t], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (1, "mount: permission denied. (are you root?)\n"))

    def test_propagation(self):
        t = self.mkdir("t")
        applet("mount", "-t", "tmpfs", "zv", t, check=0)
        self.mounted(t)
        self.assertFalse([f for f in mountinfo(t) if f.startswith("shared:")])
        applet("mount", "-o", "shared", t, check=0)
        self.assertTrue([f for f in mountinfo(t) if f.startswith("shared:")])
        applet("mount", "--private", t, check=0)
        self.assertFalse([f for f in mountinfo(t) if f.startswith("shared:")])
        applet("mount", "-o", "unbindable", t, check=0)
        self.assertIn("unbindable", mountinfo(t))
        r = applet("mount", "-o", "shared", "/var/nothere")
        self.assertEqual((r.returncode, r.stderr), (1, "mount: /var/nothere: No such file or directory\n"))

    def test_remount(self):
        # Remounting starts from the /proc/mounts entry, whose words
        # (relatime, inode64, ...) the kernel must accept back.
        t = self.mkdir("t")
        applet("mount", "-t", "tmpfs", "-o", "size=1m", "zv", t, check=0)
        self.mounted(t)
        r = applet("mount", "-o", "remount,ro", t)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(mount_of(t)[3].split(",")[0], "ro")
        applet("mount", "-o", "remount,rw,size=2m", t, check=0)
        self.assertEqual(mount_of(t)[3].split(",")[0], "rw")
        self.assertIn("size=2048k", mount_of(t)[3])
        loop = self.loop(ext4(self.path("fs.img")))
        e = self.mkdir("e")
        applet("mount", "-t", "ext4", "-o", "noatime", loop.path, e, check=0)
        self.mounted(e)
        applet("mount", "-o", "remount", "-r", loop.path, check=0)
        self.assertEqual(mount_of(e)[3].split(",")[:2], ["ro", "noatime"])

    def test_fstab(self):
        loop = self.loop(ext4(self.path("fs.img")))
        a, b, c, busy = (self.mkdir(n) for n in ("a", "b", "c", "busy"))
        applet("mount", "-t", "ext4", loop.path, busy, check=0)
        self.mounted(busy)
        with open("/etc/fstab", "w") as f:
            f.write("# the test's own table\n"
                    "zva %s tmpfs size=1m 0 0\n" % a +
                    "zvb %s tmpfs noauto 0 0\n" % b +
                    "zvc %s tmpfs sw 0 0\n" % c +
                    "zvbad /var/nothere tmpfs defaults 0 0\n"
                    "%s %s ext4 defaults 0 0\n" % (loop.path, busy) +
                    "zvr %s ramfs defaults 0 0\n" % c)
        for d in (a, b, c):
            self.mounted(d)
        # One failing entry; the busy one counts as mounted.
        r = applet("mount", "-a")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "mount: mounting zvbad on /var/nothere failed: No such file or directory\n"))
        self.assertEqual(mount_of(a)[:3], ("zva", a, "tmpfs"))
        self.assertEqual(mount_of(c)[:3], ("zvr", c, "ramfs"))
        self.assertIsNone(mount_of(b))
        # -t selects entries; options of the command line are added to theirs.
        sh("umount %s %s" % (a, c))
        r = applet("mount", "-a", "-t", "ramfs", "-o", "nosuid")
        self.assertEqual(r.returncode, 0)
        self.assertIsNone(mount_of(a))
        self.assertEqual(mount_of(c)[0], "zvr")
        self.assertIn("nosuid", mount_of(c)[3].split(","))
        # One operand: the entry of that directory (even a noauto one), found
        # also by its simplified path, with the command-line options added.
        applet("mount", "-o", "ro", b + "//./", check=0)
        self.assertEqual(mount_of(b)[0], "zvb")
        self.assertEqual(mount_of(b)[3].split(",")[0], "ro")
        # By device: the last matching entry wins.
        with open("/etc/fstab", "a") as f:
            f.write("zva %s tmpfs size=3m 0 0\n" % c)
        applet("mount", "zva", check=0)
        self.assertEqual(mount_of(c)[0], "zva")
        self.assertIn("size=3072k", mount_of(c)[3])
        r = applet("mount", "/var/nothere2")
        self.assertEqual((r.returncode, r.stderr), (1, "mount: can't find /var/nothere2 in /etc/fstab\n"))
        os.unlink("/etc/fstab")
        r = applet("mount", "-a")
        self.assertEqual((r.returncode, r.stderr), (1, "mount: cannot read /etc/fstab\n"))


class Umount(DiskTest):
    def tmpfs(self, name, source="tmpfs"):
        t = self.mkdir(name)
        applet("mount", "-t", "tmpfs", source, t, check=0)
        return self.mounted(t)

    def test_by_directory_and_by_device(self):
        t = self.tmpfs("t", "zvsource")
        r = applet("umount", t)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIsNone(mount_of(t))
        self.tmpfs("t", "zvsource")
        applet("umount", "zvsource", check=0)
        self.assertIsNone(mount_of(t))
        r = applet("umount", t)
        self.assertEqual((r.returncode, r.stderr), (1, "umount: cannot umount %s: Invalid argument\n" % t))
        r = applet("umount")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage: umount", r.stderr)

    def test_device_mounted_twice_goes_newest_first(self):
        loop = self.loop(ext4(self.path("fs.img")))
        a, b = self.mkdir("a"), self.mkdir("b")
        for d in (a, b):
            applet("mount", "-t", "ext4", loop.path, d, check=0)
            self.mounted(d)
        r = subprocess.run(["strace", "-qq", "-e", "trace=umount2", os.path.join(BIN, "umount"), loop.path],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(re.findall(r'umount2\("([^"]+)"', r.stderr), [b, a])
        self.assertIsNone(mount_of(a))
        self.assertIsNone(mount_of(b))
        # By one of its directories: the older mounts of the disk go too.
        for d in (a, b):
            applet("mount", "-t", "ext4", loop.path, d, check=0)
        applet("umount", b, check=0)
        self.assertIsNone(mount_of(a))

    def test_same_source_text_is_no_same_disk(self):
        # "tmpfs" names no disk: only the mount asked for goes, not the
        # sandbox's /var, /etc or /dev nor the other test mount.
        t1, t2 = self.tmpfs("t1"), self.tmpfs("t2")
        before = [m for m in mounts() if m[1] != t2]
        applet("umount", t2, check=0)
        self.assertEqual(mounts(), before)
        self.assertIsNotNone(mount_of(t1))

    def test_busy(self):
        loop = self.loop(ext4(self.path("fs.img")))
        e = self.mkdir("e")
        applet("mount", "-t", "ext4", loop.path, e, check=0)
        self.mounted(e)
        holder = subprocess.Popen(["sleep", "1000"], cwd=e)
        try:
            r = applet("umount", e)
            self.assertEqual((r.returncode, r.stderr), (1, "umount: cannot umount %s: Device or resource busy\n" % e))
            r = applet("umount", "-f", e)
            self.assertEqual((r.returncode, r.stderr), (1, "umount: forced umount of %s failed!\n"
                                                           "umount: cannot umount %s: Device or resource busy\n"
                                                           % (e, e)))
            r = applet("umount", "-r", e)
            self.assertEqual((r.returncode, r.stderr), (0, "umount: %s busy - remounted read-only\n" % loop.path))
            self.assertEqual(mount_of(e)[3].split(",")[0], "ro")
            r = applet("umount", "-l", e)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIsNone(mount_of(e))
        finally:
            holder.kill()
            holder.wait()

    def test_all(self):
        # Only in a mount namespace of its own within the sandbox.
        script = ("mkdir -p /var/ua /var/ub && mount -t ramfs zvr1 /var/ua && mount -t ramfs zvr2 /var/ub && "
                  "{z} umount -a -t ramfs; echo status $?; grep -c ramfs /proc/mounts; "
                  "{z} umount -a; echo status $?").format(z=ZARVEX)
        r = subprocess.run(["unshare", "--mount", "/bin/sh", "-c", script], capture_output=True, text=True,
                           timeout=20)
        lines = r.stdout.split()
        self.assertEqual(lines, ["status", "0", "0", "status", "1"], r.stdout + r.stderr)
        self.assertIn("umount: cannot umount /:", r.stderr)
        # The sandbox's /proc covers the one it started with.
        script = "while [ -e /proc/mounts ]; do umount -l /proc || exit 9; done; %s umount -a" % ZARVEX
        r = subprocess.run(["unshare", "--mount", "/bin/sh", "-c", script],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stderr), (1, "umount: cannot open /proc/mounts\n"))


class Df(DiskTest):
    HEADER = "Filesystem           1k-blocks      Used Available Use% Mounted on\n"

    def coreutils(self, target):
        """1024-byte blocks: total, used, available by coreutils df."""
        out = sh("df -k -P %s" % target).stdout.split("\n")[1].split()
        return int(out[1]), int(out[2]), int(out[3])

    def expected_percent(self, target):
        s = os.statvfs(target)
        used = s.f_blocks - s.f_bfree
        d = used + s.f_bavail
        return (used * 100 + d // 2) // d if d else 0

    def fill(self, target, kib):
        with open(os.path.join(target, "fill"), "wb") as f:
            f.write(b"x" * (kib * 1024))

    def test_figures_against_coreutils(self):
        t = self.mkdir("t")
        applet("mount", "-t", "tmpfs", "-o", "size=1000k", "zvdf", t, check=0)
        self.mounted(t)
        self.fill(t, 333)
        loop = self.loop(ext4(self.path("fs.img")))
        e = self.mkdir("e")
        applet("mount", "-t", "ext4", loop.path, e, check=0)
        self.mounted(e)
        self.fill(e, 5000)
        os.sync()
        r = applet("df", t, e)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0] + "\n", self.HEADER)
        for line, target, source in ((lines[1], t, "zvdf"), (lines[2], e, loop.path)):
            total, used, avail = self.coreutils(target)
            self.assertEqual(line, "%-20s %9d %9d %9d %3d%% %s" % (source, total, used, avail,
                                                                  self.expected_percent(target), target))

    @staticmethod
    def targets(out):
        """Mount directories of df's lines (a long source name has a line of its own)."""
        return [line.split()[-1] for line in out.split("\n")[1:] if len(line.split()) > 1]

    def test_all_file_systems(self):
        r = applet("df", check=0)
        self.assertTrue(r.stdout.startswith(self.HEADER))
        listed = self.targets(r.stdout)
        shown = [m[1] for m in mounts() if os.statvfs(m[1]).f_blocks]
        self.assertEqual(listed, shown)
        self.assertNotIn("/proc", listed)
        r = applet("df", "-a", check=0)
        self.assertEqual(self.targets(r.stdout), [m[1] for m in mounts()])

    def test_long_source_name_wraps(self):
        t = self.mkdir("t")
        name = "zv_source_name_25_chars_x"
        applet("mount", "-t", "tmpfs", "-o", "size=100k", name, t, check=0)
        self.mounted(t)
        r = applet("df", t, check=0)
        total, used, avail = self.coreutils(t)
        self.assertEqual(r.stdout, self.HEADER + "%s\n%20s %9d %9d %9d %3d%% %s\n" % (name, "", total, used, avail,
                                                                                     0, t))

    def test_operands(self):
        t = self.mkdir("t")
        applet("mount", "-t", "tmpfs", "zvop", t, check=0)
        self.mounted(t)
        os.makedirs(os.path.join(t, "sub"))
        r = applet("df", os.path.join(t, "sub"), "/var/nothere")
        self.assertEqual((r.returncode, r.stderr), (1, "df: /var/nothere: can't find mount point\n"))
        self.assertTrue(r.stdout.split("\n")[1].startswith("zvop "), r.stdout)
        self.assertTrue(r.stdout.split("\n")[1].endswith(" " + t), r.stdout)


if __name__ == "__main__":
    main()
