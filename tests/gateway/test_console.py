"""The box on a terminal: the console is the terminal tools/gateway runs on.

Each case starts the launcher on a fresh pseudo-terminal of its own (as a
shell on a terminal window would), presses Enter at init's console prompt,
uses the shell, and stops the box the ways a user does: reboot typed at the
console (through the board driver's power request to init), Ctrl-C, and
closing the terminal. Each goes through init's shutdown; the terminal's modes
are as before afterwards, and nothing is left.
"""
import fcntl
import os
import re
import select
import struct
import termios
import time
import unittest

from gatewaybox import BOX, leftovers, private_tmp


class Terminal:
    def __init__(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.modes = termios.tcgetattr(self.slave)
        self.pid = os.fork()
        if self.pid == 0:
            os.setsid()
            fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
            for fd in range(3):
                os.dup2(self.slave, fd)
            os.execve(BOX, [BOX], {"TERM": "xterm", "PATH": os.environ["PATH"]})
        self.screen = b""
        self.status = None

    def text(self):
        return self.screen.decode(errors="replace")

    def read_until(self, pattern, timeout):
        """Reads the terminal until its text from the start matches (or the launcher ended)."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.text()):
            left = deadline - time.monotonic()
            if left <= 0 or self.master < 0:
                if self.master < 0:
                    time.sleep(min(max(left, 0), 0.2))
                return False
            r, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if r:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:
                    return bool(re.search(pattern, self.text()))
        return True

    def type(self, keys):
        os.write(self.master, keys.encode())

    def wait(self, timeout=40):
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            self.read_until(r"(?!)", 0.2)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        self.read_until(r"(?!)", 0.3)
        return self.status

    def hang_up(self):
        """The terminal window closes: the launcher loses its terminal."""
        os.close(self.master)
        self.master = -1

    def close(self):
        if self.status is None:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        if self.master >= 0:
            os.close(self.master)
        os.close(self.slave)


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        private_tmp()
        cls.before = leftovers()

    def setUp(self):
        self.term = Terminal()
        self.addCleanup(self.term.close)

    def activate(self):
        t = self.term
        self.assertTrue(t.read_until(r"Please press Enter to activate this console\. ", 20), t.text())
        t.type("\r")
        self.assertTrue(t.read_until(r"gateway# $", 10), t.text())

    def assert_gone(self, how):
        t = self.term
        self.assertEqual(t.wait(), 0, t.text())
        self.assertIn("The system is going down NOW!", t.text())
        self.assertIn("Requesting system %s" % how, t.text())
        self.assertEqual(termios.tcgetattr(t.slave), t.modes)
        self.assertEqual(leftovers(), self.before)

    def test_reboot_at_the_console(self):
        self.activate()
        t = self.term
        self.assertIn("The gateway in a box. Things to try here:", t.text())   # /etc/motd of a login shell
        t.type("echo $((6 * 7)) $(cat /proc/1/cmdline)\r")
        self.assertTrue(t.read_until(r"\r\n42 init\r\n", 10), t.text())
        t.type("reboot\r")
        self.assertTrue(t.read_until(r"the board driver got the power request", 15), t.text())
        self.assert_gone("reboot")
        self.assertIn("the box has rebooted", t.text())

    def test_ctrl_c_at_the_prompt(self):
        # At the prompt the line editor has the terminal in raw mode: the key
        # reaches the launcher as a byte, never the box.
        self.activate()
        t = self.term
        t.type("ping -c 1 203.0.113.100")
        self.assertTrue(t.read_until(r"ping -c 1 203\.0\.113\.100$", 10), t.text())
        t.type("\x03")
        self.assertTrue(t.read_until(r"Ctrl-C: powering the box off", 10), t.text())
        self.assert_gone("poweroff")
        self.assertNotIn("ping statistics", t.text())

    def test_terminal_closed(self):
        self.activate()
        self.term.hang_up()
        self.assertEqual(self.term.wait(), 0)
        self.assertEqual(leftovers(), self.before)

    def test_ctrl_c_before_the_console_is_used(self):
        t = self.term
        self.assertTrue(t.read_until(r"Please press Enter to activate this console\. ", 20), t.text())
        t.type("\x03")
        self.assert_gone("poweroff")


if __name__ == "__main__":
    unittest.main(verbosity=2)
