"""ps on a known process set, against procps ps and /proc."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BIN, PY, SLEEP, ProcTest, applet, cmdline_text, main, procps, state, user_text,
                     wait_until)

HEADER = "  PID  Uid        VSZ Stat Command"
# A process that ends during the scan keeps only its pid and owner: no state.
LINE = re.compile(r"^ *(\d+) (\S+) +(\d+ )?(\S[ WZ][ N<]|) (.*)$")


def parse(out):
    """pid -> (line, user, vsz or None, state text, command)."""
    rows = {}
    for line in out.splitlines()[1:]:
        m = LINE.match(line)
        assert m, "unexpected line %r" % line
        rows[int(m.group(1))] = (line, m.group(2), int(m.group(3)) if m.group(3) else None, m.group(4),
                                 m.group(5))
    return rows


class Ps(ProcTest):
    def setUp(self):
        super().setUp()
        self.useradd("zvlongusername")

    def useradd(self, name):
        if subprocess.run(["id", name], capture_output=True).returncode:
            subprocess.run(["useradd", "-M", "-u", "4321", name], check=True)

    def start_set(self):
        s = self.ps
        procs = {
            "plain": s.sleeper(),
            "nice": s.start(["nice", "-n", "5", SLEEP, "1000"], expect_comm="sleep"),
            "unnice": s.start(["nice", "-n", "-5", SLEEP, "1000"], expect_comm="sleep"),
            "nobody": s.start(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                               SLEEP, "1000"], expect_comm="sleep"),
            "nouser": s.start(["setpriv", "--reuid", "2345", "--regid", "2345", "--clear-groups",
                               SLEEP, "1000"], expect_comm="sleep"),
            "longuser": s.start(["setpriv", "--reuid", "4321", "--regid", "4321", "--clear-groups",
                                 SLEEP, "1000"], expect_comm="sleep"),
            "blanks": s.sleeper("a) b"),
            "longcmd": s.start(["/bin/sh", "-c", "sleep 1000; : " + "x" * 150], expect_comm="sh"),
        }
        procs["stopped"] = s.sleeper()
        os.kill(procs["stopped"].pid, 19)  # SIGSTOP
        assert wait_until(lambda: state(procs["stopped"].pid) == "T")
        parent, zombie = s.zombie_parent()
        return procs, zombie

    def test_header_and_widths(self):
        self.start_set()
        r = applet("ps", check=0)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], HEADER)
        self.assertEqual(lines[-1], "")
        for line in lines[1:-1]:
            self.assertLessEqual(len(line), 79, line)

    def test_against_procps(self):
        procs, zombie = self.start_set()
        ours = parse(applet("ps", check=0).stdout)
        theirs = {}
        for line in procps("-e", "-o", "pid=,uid=,vsz=,stat="):
            pid, uid, vsz, stat = line.split()
            theirs[int(pid)] = (int(uid), int(vsz), stat)
        # Processes of the run itself (procps, ours) come and go.
        mine = {p.pid for p in procs.values()} | {zombie}
        self.assertTrue(mine <= set(ours) and mine <= set(theirs))
        for pid in mine:
            line, user, vsz, st, command = ours[pid]
            uid, their_vsz, their_stat = theirs[pid]
            self.assertEqual(user, user_text(uid), line)
            self.assertEqual(vsz, their_vsz or None, line)
            self.assertEqual(st[0], their_stat[0], line)
            self.assertEqual(st[2] == "N", "N" in their_stat, line)
            self.assertEqual(st[2] == "<", "<" in their_stat, line)
            self.assertTrue(cmdline_text(pid).startswith(command.rstrip(" ")), line)

    def test_states_users_and_commands(self):
        procs, zombie = self.start_set()
        ours = parse(applet("ps", check=0).stdout)
        self.assertEqual(ours[procs["nice"].pid][3], "S N")
        self.assertEqual(ours[procs["unnice"].pid][3], "S <")
        self.assertEqual(ours[procs["stopped"].pid][3], "T  ")
        self.assertEqual(ours[procs["plain"].pid][3], "S  ")
        self.assertEqual(ours[procs["nobody"].pid][1], "nobody")
        self.assertEqual(ours[procs["nouser"].pid][1], "2345")
        self.assertEqual(ours[procs["longuser"].pid][1], "zvlongusern")  # 11 characters
        # A zombie has no memory and no command line: a blank size and its name in brackets.
        line, user, vsz, st, command = ours[zombie]
        self.assertEqual((vsz, st, command), (None, "Z  ", "[sleep]"), line)
        self.assertEqual(line, "%5d %-8s        Z   [sleep]" % (zombie, "root"))
        # Command lines: arguments with blanks, and a long one cut at 79 columns.
        self.assertEqual(ours[procs["plain"].pid][4], "%s 1000 " % SLEEP)
        self.assertTrue(ours[procs["blanks"].pid][4].endswith("/a) b 1000 "))
        long_line = ours[procs["longcmd"].pid][0]
        self.assertEqual(len(long_line), 78)
        self.assertTrue(long_line.endswith("xxxx"))

    def test_columns(self):
        procs, _ = self.start_set()
        p = procs["plain"]
        with open("/proc/%d/stat" % p.pid) as f:
            vsz = int(f.read().rsplit(")", 1)[1].split()[20]) // 1024
        ours = parse(applet("ps", check=0).stdout)
        self.assertEqual(ours[p.pid][0], "%5d %-8s %6d S   %s 1000 " % (p.pid, "root", vsz, SLEEP))


class KernelThreads(ProcTest):
    """Only the host's process table has kernel threads: this class also
    runs there, read only, in a sandbox without a pid namespace."""

    def test_kernel_thread(self):
        if not os.path.exists("/proc/2/stat") or "(kthreadd)" not in open("/proc/2/stat").read():
            self.skipTest("no kernel threads in this process table")
        ours = parse(applet("ps", check=0).stdout)
        line, user, vsz, st, command = ours[2]
        self.assertEqual((user, vsz, st, command), ("root", None, "SW ", "[kthreadd]"), line)


if __name__ == "__main__":
    main()
