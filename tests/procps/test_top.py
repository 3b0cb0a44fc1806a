"""top on a known process set; /proc/meminfo, /proc/loadavg and /proc/stat
replaced by fixtures bound over them where exact figures are wanted (a FIFO
for /proc/stat hands out one counter line per sample)."""
import contextlib
import os
import re
import select
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, PY, ProcTest, applet, cmdline_text, main, procps, user_text

HEADER = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND"
MEMINFO_NOW = ("MemTotal:        4028880 kB\nMemFree:          218344 kB\nMemAvailable:    2810428 kB\n"
               "Buffers:          196736 kB\nCached:          2367224 kB\nSwapCached:         9876 kB\n"
               "Active:          1779112 kB\nShmem:             47344 kB\n")
MEM_NOW = "Mem: 3810536K used, 218344K free, 0K shrd, 196736K buff, 2367224K cached"
# Columns widen for figures that do not fit (sanitizer builds map terabytes).
ROW = re.compile(r"^([ \d]{5,})([ \d]{6,}) (.{8}) (.{3})( *\d+m?) *(\d+)% *(\d+)% (.*)$")


@contextlib.contextmanager
def bound(target, content=None, fifo=None):
    """A fixture file (or a FIFO) bound over target for the duration."""
    d = tempfile.mkdtemp(dir="/var")
    path = os.path.join(d, "fixture")
    if fifo:
        os.mkfifo(path)
    else:
        with open(path, "w") as f:
            f.write(content)
    subprocess.run(["mount", "--bind", path, target], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", target], check=True)


def feed(fifo, lines):
    """Hands out one text per opening of the FIFO, in a thread. Each text is
    held until its reader closed, so that the next one goes to the next
    opening."""

    def run():
        for text in lines:
            fd = os.open(fifo, os.O_WRONLY)
            try:
                os.write(fd, text.encode())
                p = select.poll()
                p.register(fd, select.POLLERR)
                p.poll(10000)
            except BrokenPipeError:
                pass
            os.close(fd)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def screens(out):
    """The batch output cut into screens; each a list of lines."""
    assert out.endswith("\n\n"), repr(out[-100:])
    parts = out[:-1].split("Mem: ")[1:]
    return [("Mem: " + p).rstrip("\n").split("\n") for p in parts]


def rows(screen):
    """pid -> row match of one screen."""
    assert screen[3] == HEADER, screen[:4]
    found = {}
    for line in screen[4:]:
        m = ROW.match(line)
        assert m, "unexpected row %r" % line
        assert len(line) <= 79, line
        found[int(m.group(1))] = m
    return found


def vsz_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[20]) // 1024


def mapper(kib):
    """argv of a process that maps kib KiB more than an idle interpreter."""
    return [PY, "-c", "import mmap, time; m = mmap.mmap(-1, %d * 1024); time.sleep(1000)" % kib]


class Top(ProcTest):
    def test_one_batch_screen_with_fixtures(self):
        sleeper = self.ps.sleeper("zvsleeper")
        cpu1 = "cpu  100 200 300 400 500 600 700 0 0 0\ncpu0 1 2 3 4\n"
        cpu2 = "cpu  110 205 320 450 505 605 705 0 0 0\ncpu0 1 2 3 4\n"
        with bound("/proc/meminfo", MEMINFO_NOW), bound("/proc/loadavg", "0.52 0.58 0.59 1/123 4567\n"), \
                bound("/proc/stat", fifo=True) as fifo:
            feed(fifo, [cpu1, cpu2])
            r = applet("top", "-b", "-n", "1", timeout=10)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertNotIn("\033", r.stdout)
        [screen] = screens(r.stdout)
        self.assertEqual(screen[:4], [
            MEM_NOW,
            "CPU:  10% usr  20% sys   5% nice  50% idle   5% io   5% irq   5% softirq",
            "Load average: 0.52 0.58 0.59",
            HEADER,
        ])
        found = rows(screen)
        # Batch mode shows every process: all of this namespace's but the
        # ones that came and went during the run.
        self.assertIn(sleeper.pid, found)
        self.assertIn(1, found)
        m = found[sleeper.pid]
        self.assertEqual(int(m.group(2)), os.getpid())
        self.assertEqual(m.group(3), "root    ")
        self.assertEqual(m.group(4), "S  ")
        self.assertEqual(int(m.group(5)), vsz_of(sleeper.pid))
        self.assertAlmostEqual(int(m.group(6)), vsz_of(sleeper.pid) * 100 / 4028880, delta=1)
        self.assertEqual(m.group(7), "0")
        self.assertTrue(cmdline_text(sleeper.pid).startswith(m.group(8)))

    def test_memory_share_and_size_texts(self):
        small = self.ps.start(mapper(10000), expect_comm="python3")
        big = self.ps.start(mapper(150000), expect_comm="python3")
        with bound("/proc/meminfo", "MemTotal: 262144 kB\nMemFree: 1000 kB\nBuffers: 0 kB\nCached: 0 kB\n"):
            r = applet("top", "-b", "-n", "1", check=0)
        found = rows(screens(r.stdout)[0])
        for p in (small, big):
            vsz = vsz_of(p.pid)
            text = "%7d" % vsz if vsz < 100000 else "%6dm" % (vsz >> 10)
            self.assertEqual(found[p.pid].group(5), text)
            self.assertEqual(len(text), 7)
            self.assertAlmostEqual(int(found[p.pid].group(6)), vsz * 100 / 262144, delta=1)
        self.assertTrue(found[big.pid].group(5).endswith("m"))

    def test_old_meminfo_forms(self):
        cases = [
            ("MemTotal:        30000 kB\nMemFree:          1000 kB\nMemShared:         700 kB\n"
             "Buffers:           300 kB\nCached:           9000 kB\n",
             "Mem: 29000K used, 1000K free, 700K shrd, 300K buff, 9000K cached"),
            ("        total:    used:    free:  shared: buffers:  cached:\n"
             "Mem:  31457280 30408704  1048576   716800   307200  9216000\n"
             "Swap:        0        0        0\nMemTotal:        30720 kB\n",
             "Mem: 29696K used, 1024K free, 700K shrd, 300K buff, 9000K cached"),
        ]
        for content, line in cases:
            with bound("/proc/meminfo", content):
                r = applet("top", "-b", "-n", "1", check=0)
            self.assertEqual(r.stdout.split("\n")[0], line)

    def test_sort_order(self):
        # Recent CPU use first, then virtual size.
        busy = self.ps.start(["/bin/sh", "-c", "while :; do :; done"], name="zvbusy")
        sizes = [self.ps.start(mapper(kib), expect_comm="python3") for kib in (30000, 10000, 50000, 20000)]
        r = applet("top", "-b", "-n", "2", "-d", "1", check=0)
        second = screens(r.stdout)[1]
        found = rows(second)
        order = [int(m.group(1)) for m in map(ROW.match, second[4:])]
        self.assertEqual(order[0], busy.pid, "\n".join(second))
        self.assertGreater(int(found[busy.pid].group(7)), 0)
        by_size = sorted((p.pid for p in sizes), key=vsz_of, reverse=True)
        self.assertEqual([pid for pid in order if pid in by_size], by_size)

    def test_cpu_shares_of_real_counters(self):
        r = applet("top", "-b", "-n", "1", check=0)
        m = re.match(r"CPU: *(\d+)% usr *(\d+)% sys *(\d+)% nice *(\d+)% idle *(\d+)% io *(\d+)% irq "
                     r"*(\d+)% softirq$", r.stdout.split("\n")[1])
        self.assertTrue(m, r.stdout)
        total = sum(int(x) for x in m.groups())
        # Each share is rounded down, and stolen time is counted but not
        # shown: on a busy virtual machine the shown shares may add up to far
        # less than 100, never to more.
        self.assertTrue(0 < total <= 100, r.stdout)

    def test_several_screens(self):
        r = applet("top", "-b", "-n", "3", "-d", "0", check=0)
        self.assertEqual(len(screens(r.stdout)), 3)
        # Option letters among the operands count as options.
        r = applet("top", "b", "-n", "1", check=0)
        self.assertNotIn("\033", r.stdout)
        self.assertEqual(len(screens(r.stdout)), 1)

    def test_interactive_screen(self):
        for _ in range(25):
            self.ps.sleeper()
        r = subprocess.run(["script", "-qfec", "%s/top -n 1" % BIN, "/dev/null"], capture_output=True,
                           timeout=20)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out)
        # The terminal turns each newline into CR LF.
        self.assertTrue(out.startswith("\033[H\033[JMem: "), repr(out[:40]))
        self.assertIn("\r\n\033[7m%s\033[0m\r\n" % HEADER, out)
        self.assertTrue(out.endswith("\r\r\n"), repr(out[-20:]))
        body = out.split("\033[0m")[1]
        self.assertEqual(len([l for l in body.split("\r\n") if l.strip()]), 20)

    def test_unreadable_stat(self):
        with bound("/proc/stat", "cpu  1 2 3\n"):
            r = applet("top", "-b", "-n", "1")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "top: failed to read /proc/stat\n"))

    def test_empty_proc(self):
        r = subprocess.run(["unshare", "--mount", "/bin/sh", "-c",
                            "mount -t tmpfs none /proc && exec %s/top -b -n 1" % BIN],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "top: no process info in /proc\n"))

    def test_bad_options(self):
        for args, err in ((["-d", "x"], "top: invalid number 'x'\n"),
                          (["-d", "70000"], "top: number 70000 is not in 0..65535 range\n"),
                          (["-n", "-1"], "top: invalid number '-1'\n")):
            r = applet("top", "-b", *args)
            self.assertEqual((r.returncode, r.stderr), (1, err), args)
        r = applet("top", "-x")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage: top", r.stderr)


if __name__ == "__main__":
    main()
