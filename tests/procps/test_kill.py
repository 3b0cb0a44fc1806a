"""kill and killall on real processes in a pid namespace."""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, ProcTest, alive, applet, main, read, state, wait_until


def platform_signal_names():
    """Names of signals 1..31 from this platform's numbering (Python's signal module)."""
    aliases = {"IO": "POLL", "IOT": "ABRT"}
    names = []
    for n in range(1, 32):
        try:
            name = signal.Signals(n).name[3:]
        except ValueError:
            continue
        name = aliases.get(name, name)
        if name == "STKFLT":  # no name of its own in the table
            continue
        names.append(name)
    return names


class SignalNames(ProcTest):
    def test_list(self):
        r = applet("kill", "-l", check=0)
        self.assertEqual(r.stdout.splitlines(), platform_signal_names())
        self.assertEqual(applet("killall", "-l", check=0).stdout, r.stdout)

    def test_list_agrees_with_procps(self):
        # procps kill -L prints "N NAME" pairs in columns.
        out = subprocess.run(["/usr/bin/kill", "-L"], capture_output=True, text=True).stdout.split()
        theirs = dict(zip(out[1::2], (int(n) for n in out[0::2])))
        theirs.pop("STKFLT", None)
        ours = applet("kill", "-l", check=0).stdout.split()
        self.assertEqual(ours, sorted(theirs, key=theirs.get))
        numbers = applet("kill", "-l", *ours, check=0).stdout.split()
        self.assertEqual([int(n) for n in numbers], [theirs[n] for n in ours])

    def test_conversions(self):
        cases = [
            (["137"], "KILL\n"),       # an exit status of 128 + 9
            (["TERM"], "15\n"),
            (["sigusr1"], "%d\n" % signal.SIGUSR1),
            (["SigHup", "9", "0"], "1\nKILL\nEXIT\n"),
            (["EXIT"], "0\n"),
            (["%d" % (128 + signal.SIGSEGV)], "SEGV\n"),
            (["200"], "72\n"),         # 200 & 0x7f has no name
        ]
        for args, out in cases:
            r = applet("kill", "-l", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, ""), args)

    def test_unknown_names(self):
        for arg in ("FOO", "SIGFOO", "12x", ""):
            r = applet("kill", "-l", arg)
            self.assertEqual((r.returncode, r.stderr), (1, "kill: unknown signal '%s'\n" % arg), arg)
        # Conversion stops at the first unknown one.
        r = applet("kill", "-l", "HUP", "BAD", "INT")
        self.assertEqual((r.returncode, r.stdout), (1, "1\n"))


class Kill(ProcTest):
    def test_default_term_and_named_signals(self):
        for args, sig in ((), signal.SIGTERM), (("-9",), signal.SIGKILL), (("-USR1",), signal.SIGUSR1), \
                (("-sigint",), signal.SIGINT), (("-SIGHUP",), signal.SIGHUP):
            p = self.ps.sleeper()
            r = applet("kill", *args, p.pid)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), args)
            self.assertEqual(p.wait(5), -sig, args)

    def test_signal_zero_only_checks(self):
        p = self.ps.sleeper()
        applet("kill", "-0", p.pid, check=0)
        self.assertTrue(alive(p.pid))

    def test_stop_and_continue(self):
        p = self.ps.sleeper()
        applet("kill", "-STOP", p.pid, check=0)
        self.assertTrue(wait_until(lambda: state(p.pid) == "T"))
        applet("kill", "-CONT", p.pid, check=0)
        self.assertTrue(wait_until(lambda: state(p.pid) == "S"))

    def test_missing_and_bad_targets_count_failures(self):
        p = self.ps.sleeper()
        r = applet("kill", p.pid, 99999)
        self.assertEqual((r.returncode, r.stderr), (1, "kill: cannot kill pid 99999: No such process\n"))
        self.assertEqual(p.wait(5), -signal.SIGTERM)
        r = applet("kill", "-9", "abc", "", "12x", "99998")
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stderr, "kill: bad pid 'abc'\nkill: bad pid ''\nkill: bad pid '12x'\n"
                                   "kill: cannot kill pid 99998: No such process\n")

    def test_pid_beyond_the_range_is_refused(self):
        # 4294967297 would wrap to pid 1 on a 64-bit host.
        r = applet("kill", "-0", "4294967297")
        self.assertEqual((r.returncode, r.stderr), (1, "kill: bad pid '4294967297'\n"))

    def test_one_leading_blank(self):
        p = self.ps.sleeper()
        applet("kill", " %d" % p.pid, check=0)
        self.assertEqual(p.wait(5), -signal.SIGTERM)

    def test_process_group(self):
        leader = self.ps.start(["/bin/sh", "-c", "sleep 1000 & sleep 1000 & wait"], expect_comm="sh",
                               start_new_session=True)
        kids = lambda: [int(c) for c in read("/proc/%d/task/%d/children" % (leader.pid, leader.pid)).split()]
        self.assertTrue(wait_until(lambda: len(kids()) == 2))
        kids = kids()
        applet("kill", "-9", "-%d" % leader.pid, check=0)
        self.assertEqual(leader.wait(5), -signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not any(alive(k) for k in kids)))

    def test_usage_errors(self):
        for args in ((), ("-9",), ("-TERM",)):
            r = applet("kill", *args)
            self.assertEqual((r.returncode, r.stderr), (1, "kill: you need to specify whom to kill\n"), args)
        r = applet("kill", "-FOO", "1")
        self.assertEqual((r.returncode, r.stderr), (1, "kill: bad signal name 'FOO'\n"))

    def test_every_process(self):
        # kill -1 only inside a pid namespace of its own: pid 1 (the shell)
        # and kill itself are spared, everything else goes.
        script = ("sleep 1000 & sleep 1000 & %s -9 -1; echo status $?; wait; "
                  "for d in /proc/[0-9]*; do cat $d/comm; done" % os.path.join(BIN, "kill"))
        r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script],
                           capture_output=True, text=True, timeout=20)
        lines = r.stdout.split()
        self.assertEqual(lines[:2], ["status", "0"], r.stdout + r.stderr)
        self.assertNotIn("sleep", lines)
        self.assertIn("sh", lines)


class Killall(ProcTest):
    def test_by_name(self):
        a = self.ps.sleeper("zvtarget")
        b = self.ps.sleeper("zvtarget")
        other = self.ps.sleeper("zvother")
        r = applet("killall", "zvtarget")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual((a.wait(5), b.wait(5)), (-signal.SIGTERM, -signal.SIGTERM))
        self.assertTrue(alive(other.pid))
        applet("killall", "-KILL", "zvother", check=0)
        self.assertEqual(other.wait(5), -signal.SIGKILL)

    def test_crafted_names_agree_with_pgrep(self):
        procs = {name: self.ps.sleeper(name) for name in ("a) b", "x y", "(paren)", "exactly15chars_")}
        for name, p in procs.items():
            pattern = "".join("\\" + c if c in "()[]{}.*+?^$|\\" else c for c in name)
            theirs = subprocess.run(["pgrep", "-x", pattern], capture_output=True, text=True).stdout.split()
            self.assertEqual(theirs, [str(p.pid)], name)
            applet("killall", "-0", name, check=0)
        for name, p in procs.items():
            applet("killall", "-9", name, check=0)
            self.assertEqual(p.wait(5), -signal.SIGKILL, name)

    def test_long_name_matched_by_program_path(self):
        # The kernel keeps 15 characters of the name; the program path has it whole.
        p = self.ps.sleeper("sixteen_chars_xy", expect_comm="sixteen_chars_x")
        self.assertEqual(subprocess.run(["pgrep", "-x", "sixteen_chars_xy"]).returncode, 1)  # procps: comm only
        r = applet("killall", "sixteen_chars_x")
        self.assertEqual((r.returncode, r.stderr), (1, "killall: sixteen_chars_x: no process killed\n"))
        applet("killall", "sixteen_chars_xy", check=0)
        self.assertEqual(p.wait(5), -signal.SIGTERM)

    def test_no_such_process(self):
        r = applet("killall", "nosuchprog")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "killall: nosuchprog: no process killed\n"))
        r = applet("killall", "-q", "nosuchprog", "nosuchother")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", ""))
        r = applet("killall", "-q", "-9", "nosuchprog")
        self.assertEqual((r.returncode, r.stderr), (1, ""))

    def test_quiet_alone_is_a_usage_error(self):
        r = applet("killall", "-q")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage: killall", r.stderr)

    def test_never_itself(self):
        # Another program called killall is signalled, the running killall is not.
        victim = self.ps.sleeper("killall")
        r = applet("killall", "killall")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(victim.wait(5), -signal.SIGTERM)
        # Alone it finds only itself: nothing killed, nothing to complain of.
        r = applet("killall", "killall")
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_bad_signal_and_missing_names(self):
        r = applet("killall", "-FOO", "x")
        self.assertEqual((r.returncode, r.stderr), (1, "killall: bad signal name 'FOO'\n"))
        r = applet("killall", "-q", "-HUP")
        self.assertEqual((r.returncode, r.stderr), (1, "killall: you need to specify whom to kill\n"))
        r = applet("killall")
        self.assertEqual((r.returncode, r.stderr), (1, "killall: you need to specify whom to kill\n"))

    def test_process_gone_before_the_signal(self):
        # The kill call fails as for a process that ended between the scan
        # and the signal (strace gives it that result).
        p = self.ps.sleeper("zvvanish")
        for args, err in ((["zvvanish"], "killall: cannot kill pid %d: No such process\n" % p.pid),
                          (["-q", "zvvanish"], "")):
            r = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=kill", "-e", "inject=kill:error=ESRCH",
                                os.path.join(BIN, "killall")] + args, capture_output=True, text=True, timeout=20)
            self.assertEqual((r.returncode, r.stderr), (1, err), args)
        self.assertTrue(alive(p.pid))

    def test_signal_after_quiet(self):
        p = self.ps.sleeper("zvquiet")
        applet("killall", "-q", "-USR2", "zvquiet", check=0)
        self.assertEqual(p.wait(5), -signal.SIGUSR2)


if __name__ == "__main__":
    main()
