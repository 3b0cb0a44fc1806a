"""Running the gateway in a box from a test.

The tests run as pid 1 of their own sandbox (private mount, net and pid
namespaces): the sandbox's network namespace plays this machine, so the
box's veth end and its address never reach the real host. The launcher is
the real one (tools/gateway runs the same program), named by the first
command-line argument.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

BOX = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "gateway-box"
GATEWAY = "198.51.100.1"       # br0 of the box
SERVER = "203.0.113.100"       # behind the box's provider
PROVIDER = "203.0.113.1"


def private_tmp():
    """A /tmp of the sandbox's own, to see that the box writes nothing there."""
    subprocess.run(["mount", "-t", "tmpfs", "box-test-tmp", "/tmp"], check=True)


def leftovers():
    """What the box must not leave behind: links, mounts, processes, files in /tmp."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    names = sorted(re.findall(r"^\d+: ([^:@]+)", links, re.M))
    with open("/proc/self/mountinfo") as f:
        mounts = sorted(" ".join(line.split()[3:5]) for line in f)
    pids = sorted(int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid())
    return {"links": names, "mounts": mounts, "processes": pids, "tmp": sorted(os.listdir("/tmp"))}


class HeadlessBox:
    """The box without a terminal: console input through a pipe, console
    output (and the launcher's messages) collected as they come."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([BOX] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""
        self.cond = threading.Condition()
        self.commands = 0
        for stream, name in ((self.proc.stdout, "out"), (self.proc.stderr, "err")):
            threading.Thread(target=self._collect, args=(stream, name), daemon=True).start()

    def _collect(self, stream, name):
        while True:
            data = os.read(stream.fileno(), 65536)
            with self.cond:
                if data:
                    setattr(self, name, getattr(self, name) + data)
                self.cond.notify_all()
            if not data:
                return

    def console(self):
        return self.out.decode(errors="replace")

    def messages(self):
        return self.err.decode(errors="replace")

    def wait_output(self, pattern, timeout, start=0):
        """Waits until the console output from start on matches; the match or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = re.compile(pattern).search(self.console(), start)
                left = deadline - time.monotonic()
                if m or left <= 0 or self.proc.poll() is not None:
                    return m
                self.cond.wait(min(left, 0.2))

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def run(self, command, timeout=30):
        """Runs a command line at the console: (exit status, its output)."""
        self.commands += 1
        marker = "@@%d@@" % self.commands
        start = len(self.console())
        self.send("%s\necho %s $?\n" % (command, marker))
        m = self.wait_output(re.escape(marker) + r" (\d+)\n", timeout, start)
        if not m:
            raise AssertionError("no end of %r at the console:\n%s\n%s"
                                 % (command, self.console()[start:], self.messages()))
        return int(m.group(1)), self.console()[start:m.start()]

    def stop(self, sig=signal.SIGINT, timeout=40):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()
