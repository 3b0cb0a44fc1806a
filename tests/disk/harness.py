"""Shared fixture of the disk-tool system tests.

Each module runs inside a sandbox (private mount namespace, tmpfs /var, copy
of /etc, minimal /dev), so mounts, fstab entries and device nodes are the
test's own. Disk images live on the sandbox's /var and are attached to loop
devices with the auto-clear flag while the test holds them open: a loop
device goes away when its test ends, however it ends; tearDown also detaches
it at once. util-linux (sfdisk, mount, blockdev), coreutils df and the
kernel's /proc/mounts serve as the independent oracles.
"""
import fcntl
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

ZARVEX = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "zarvex"
BIN = tempfile.mkdtemp(prefix="zvbin.", dir="/var")
os.chmod(BIN, 0o755)  # tests also run the applets as other users
for _applet in ("mount", "umount", "df", "fdisk"):
    os.symlink(ZARVEX, os.path.join(BIN, _applet))

LOOP_MAJOR = 7
LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LOOP_CLR_FD = 0x4C01
LO_FLAGS_READ_ONLY = 1
LO_FLAGS_AUTOCLEAR = 4
# struct loop_config: fd, block_size, struct loop_info64 (232 bytes), 64 reserved bytes.
LOOP_INFO64 = struct.Struct("=QQQQQIIII64s64s32sQQ")
LOOP_CONFIG_SIZE = 8 + LOOP_INFO64.size + 64


def applet(name, *args, check=None, timeout=20, **kw):
    r = subprocess.run([os.path.join(BIN, name)] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=timeout, **kw)
    if check is not None:
        assert r.returncode == check, "%s %s: status %d\n%s%s" % (name, args, r.returncode, r.stdout, r.stderr)
    return r


def sh(cmd, check=True, **kw):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, **kw)
    if check:
        assert r.returncode == 0, "%s: status %d\n%s%s" % (cmd, r.returncode, r.stdout, r.stderr)
    return r


def node(path, kind, major, minor, mode=0o660):
    if os.path.lexists(path):
        os.unlink(path)
    os.mknod(path, mode | kind, os.makedev(major, minor))
    os.chmod(path, mode)


class Loop:
    """An image file attached to a free loop device (node /dev/loopN)."""

    def __init__(self, image, sector_size=512, read_only=False):
        if not os.path.exists("/dev/loop-control"):
            node("/dev/loop-control", stat.S_IFCHR, 10, 237, 0o600)
        ctl = os.open("/dev/loop-control", os.O_RDWR)
        try:
            self.number = fcntl.ioctl(ctl, LOOP_CTL_GET_FREE)
        finally:
            os.close(ctl)
        self.path = "/dev/loop%d" % self.number
        node(self.path, stat.S_IFBLK, LOOP_MAJOR, self.number)
        backing = os.open(image, os.O_RDONLY if read_only else os.O_RDWR)
        # A loop device opened read-only is configured read-only.
        self.fd = os.open(self.path, os.O_RDONLY if read_only else os.O_RDWR)
        flags = LO_FLAGS_AUTOCLEAR | (LO_FLAGS_READ_ONLY if read_only else 0)
        info = LOOP_INFO64.pack(0, 0, 0, 0, 0, 0, 0, 0, flags, b"", b"", b"", 0, 0)
        config = struct.pack("=II", backing, sector_size) + info + bytes(64)
        assert len(config) == LOOP_CONFIG_SIZE
        try:
            fcntl.ioctl(self.fd, LOOP_CONFIGURE, config)
        finally:
            os.close(backing)

    def alias(self, path):
        """Another node for the same device, e.g. /dev/sda."""
        node(path, stat.S_IFBLK, LOOP_MAJOR, self.number)
        return path

    def detach(self):
        if self.fd is not None:
            try:
                fcntl.ioctl(self.fd, LOOP_CLR_FD)
            except OSError:
                pass  # still in use: auto-clear removes it on its last close
            os.close(self.fd)
            self.fd = None


def image(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def sfdisk(target, script):
    subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", target], input=script, text=True,
                   check=True, capture_output=True)


def sfdisk_json(target):
    return json.loads(subprocess.run(["sfdisk", "-J", target], capture_output=True, text=True,
                                     check=True).stdout)["partitiontable"]


class DiskTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir="/var")
        self.loops = []
        self.mounts = []

    def tearDown(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], capture_output=True)
        for loop in self.loops:
            loop.detach()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def loop(self, image_path, **kw):
        loop = Loop(image_path, **kw)
        self.loops.append(loop)
        return loop

    def mkdir(self, name):
        p = self.path(name)
        os.makedirs(p, exist_ok=True)
        return p

    def mounted(self, target):
        """Remembers a mount point for tearDown."""
        self.mounts.append(target)
        return target


def mounts():
    """(source, target, type, options) of /proc/mounts, octal escapes decoded as getmntent does."""
    def unescape(s):
        return s.encode().decode("unicode_escape") if "\\" in s else s

    rows = []
    with open("/proc/mounts") as f:
        for line in f:
            src, target, fstype, opts = line.split()[:4]
            rows.append((unescape(src), unescape(target), fstype, opts))
    return rows


def mount_of(target):
    """The topmost /proc/mounts entry at target, or None."""
    found = [m for m in mounts() if m[1] == target]
    return found[-1] if found else None


def main():
    unittest.main(verbosity=2)
