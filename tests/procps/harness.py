"""Shared fixture of the process-tool system tests.

Each module runs inside its own sandbox with a pid namespace (a shell is pid 1
and reaps orphans), so the process table holds only what the test starts:
sleepers under crafted names, a busy loop, niced, stopped and zombie
processes, other users. The applets are the real executable, called through
links named after them (the applet is picked by that name); procps (ps,
pgrep) and Python's own view of /proc serve as the independent oracles.
"""
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ZARVEX = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "zarvex"
BIN = tempfile.mkdtemp(prefix="zvbin.", dir="/var")
os.chmod(BIN, 0o755)  # tests also run the applets as other users
NAMES = os.path.join(BIN, "names")
os.makedirs(NAMES)
for _applet in ("kill", "killall", "ps", "top"):
    os.symlink(ZARVEX, os.path.join(BIN, _applet))
SLEEP = shutil.which("sleep")
PY = "/usr/bin/python3"


def applet(name, *args, check=None, timeout=20, **kw):
    """Runs one applet; returns the CompletedProcess (text)."""
    r = subprocess.run([os.path.join(BIN, name)] + [str(a) for a in args], capture_output=True,
                       text=True, timeout=timeout, **kw)
    if check is not None:
        assert r.returncode == check, "%s %s: status %d\n%s%s" % (name, args, r.returncode, r.stdout, r.stderr)
    return r


def link_named(name, target):
    """A link called name to target: the kernel takes a program's name from the path it was run by."""
    path = os.path.join(NAMES, name)
    if not os.path.lexists(path):
        os.symlink(target, path)
    return path


def read(path):
    with open(path) as f:
        return f.read()


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().rstrip("\n")
    except OSError:
        return None


def state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def alive(pid):
    s = state(pid)
    return s is not None and s != "Z"


def wait_until(predicate, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class Processes:
    """Processes started by a test, all killed at its end."""

    def __init__(self):
        self.procs = []

    def start(self, argv, name=None, expect_comm=None, **kw):
        argv = list(argv)
        if name:
            argv[0] = link_named(name, shutil.which(argv[0]) or argv[0])
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        want = expect_comm or (name or os.path.basename(argv[0]))[:15]
        assert wait_until(lambda: comm(p.pid) == want), "pid %d is %r, not %r" % (p.pid, comm(p.pid), want)
        return p

    def sleeper(self, name=None, **kw):
        return self.start([SLEEP, "1000"], name=name, **kw)

    def zombie_parent(self):
        """A sleeper whose finished child it never reaps; returns (parent, zombie pid)."""
        p = self.start(["/bin/sh", "-c", "sleep 0 & exec sleep 1000"], expect_comm="sleep")
        children = lambda: [int(c) for c in read("/proc/%d/task/%d/children" % (p.pid, p.pid)).split()]
        assert wait_until(lambda: children() and state(children()[0]) == "Z")
        return p, children()[0]

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.kill()
                except ProcessLookupError:
                    pass
            p.wait()
        self.procs = []


class ProcTest(unittest.TestCase):
    def setUp(self):
        self.ps = Processes()

    def tearDown(self):
        self.ps.stop_all()


def procps(*args):
    """Lines of procps ps."""
    return subprocess.run(["ps"] + list(args), capture_output=True, text=True, check=True).stdout.splitlines()


def user_text(uid):
    """What the applets show for a uid: the name cut to 11 characters, or the number."""
    try:
        return pwd.getpwuid(uid).pw_name[:11]
    except KeyError:
        return str(uid)


def cmdline_text(pid):
    """The command line as the applets show it: control bytes as blanks, or [comm]."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            raw = f.read()
    except OSError:
        raw = b""
    if not raw:
        return "[%s]" % comm(pid)
    return "".join(" " if b < 32 else chr(b) for b in raw)


def main():
    unittest.main(verbosity=2)
