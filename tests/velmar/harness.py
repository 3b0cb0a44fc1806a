"""Shared fixture of the velmar system tests.

Each test module runs as pid 1 of its own sandbox (private mount, net and pid
namespaces, a copy of /etc, a tmpfs on /var), so it may create accounts,
bridges and files freely. The server under test is the real executable,
named by the first command-line argument; the clients are real ones.
"""
import ftplib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest
import warnings

VELMAR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "velmar"
ROOT = "/var/ftp/root"          # home (and change-of-root target) of the system accounts
USB = ROOT + "/usb1"
PASSWORDS = {"alice": "pw1", "bob": "pw1", "carol": "pw2", "root": "rootpw"}
REGISTRY = struct.Struct("=B3xi31s256sxi")
_ports = iter(range(2100, 2900))


def sh(cmd, check=True, **kw):
    return subprocess.run(cmd, shell=True, check=check, capture_output=True, text=True, **kw)


def hash_sha512(pw):
    return sh("openssl passwd -6 " + pw).stdout.strip()


def setup_accounts():
    """Real accounts in the sandbox's copy of /etc."""
    os.makedirs(USB, exist_ok=True)
    os.chmod("/var/ftp", 0o755)
    os.chmod(ROOT, 0o755)
    sh("sed -i 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf")
    with open("/etc/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n10.77.0.1 gw.test\n::1 localhost6\n")
    sh("groupadd -f hidden")
    for name, comment, extra in (("alice", "ftp user", ""), ("bob", "somebody", ""),
                                 ("carol", "ftp user", "-G hidden")):
        sh("id %s >/dev/null 2>&1 || useradd -M -d %s -c '%s' -s /bin/sh %s %s"
           % (name, ROOT, comment, extra, name))
    sh("echo 'alice:%s' | chpasswd -e" % hash_sha512("pw1"))
    sh("echo 'bob:%s' | chpasswd -e" % hash_sha512("pw1"))
    sh("echo 'carol:%s' | chpasswd -e" % sh("mkpasswd -m yescrypt pw2").stdout.strip())
    sh("echo 'root:%s' | chpasswd -e" % hash_sha512("rootpw"))
    with open("/var/ftp/pw", "w") as f:
        f.write("dave secret x %s\nerin * x %s\n" % (USB, USB))
    sh("chown -R alice %s" % USB)


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if path.startswith(USB + "/"):
        sh("chown alice '%s'" % path)   # the storage belongs to the account that logs in


def read(path, binary=False):
    with open(path, "rb" if binary else "r", errors=None if binary else "replace") as f:
        return f.read()


def config(port, options=None, extra=""):
    lines = ["global {", 'PORT="%d"' % port]
    for k, v in (options or {}).items():
        lines.append('%s="%s"' % (k, v))
    lines.append("}")
    return "\n".join(lines) + "\n" + extra


def listening(port):
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            for line in open(table).read().splitlines()[1:]:
                f = line.split()
                if f[1].endswith(want) and f[3] == "0A":
                    return True
        except OSError:
            pass
    return False


def velmar_pids():
    """Every velmar process of this sandbox."""
    pids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % d) == VELMAR:
                    pids.append(int(d))
            except OSError:
                pass
    return pids


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def registry():
    """The in-use records of the login registry, decoded independently."""
    try:
        data = read("/var/run/velmarutmp", True)
    except FileNotFoundError:
        return []
    out = []
    for off in range(0, len(data) - len(data) % 300, 300):
        t, pid, user, host, when = REGISTRY.unpack_from(data, off)
        out.append({"slot": off // 300, "type": t, "pid": pid,
                    "user": user.split(b"\0")[0].decode(errors="replace"),
                    "host": host.split(b"\0")[0].decode(errors="replace"), "time": when})
    return out


def in_use():
    return [r for r in registry() if r["type"]]


def wait_for(pred, timeout=5.0, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Raw:
    """A bare control connection, for what no client sends."""

    def __init__(self, port, host="127.0.0.1", family=socket.AF_INET, source=None, timeout=5):
        self.s = socket.socket(family, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        if source:
            self.s.bind((source, 0))
        self.s.connect((host, port))
        self.buf = b""

    def send(self, line, end=b"\r\n"):
        self.s.sendall((line.encode(errors="surrogateescape") if isinstance(line, str) else line) + end)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def reply(self):
        """One reply, all of its lines; lines of a multi-line reply joined by newlines."""
        first = self.line()
        lines = [first]
        if len(first) >= 4 and first[3] == "-":
            while True:
                l = self.line()
                lines.append(l)
                if len(l) >= 4 and l[:3] == first[:3] and l[3] == " ":
                    break
        return "\n".join(lines)

    def cmd(self, line):
        self.send(line)
        return self.reply()

    def login(self, user="alice", pw=None):
        assert self.cmd("USER " + user).startswith("331")
        return self.cmd("PASS " + (pw if pw is not None else PASSWORDS[user]))

    def closed(self, timeout=3.0):
        """True when the server ends the connection (without sending more)."""
        self.s.settimeout(timeout)
        try:
            while True:
                chunk = self.s.recv(4096)
                if not chunk:
                    return True
                self.buf += chunk
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.s.close()


class Server:
    """velmar listening in the foreground (-D) with a configuration file."""

    def __init__(self, options=None, extra="", args=(), conf="/var/velmar.conf", port=None):
        self.port = port or next(_ports)
        write(conf, config(self.port, options, extra))
        self.proc = subprocess.Popen([VELMAR, "-D", "-c", conf] + list(args),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        if not wait_for(lambda: listening(self.port) or self.proc.poll() is not None):
            raise RuntimeError("velmar does not listen on %d" % self.port)
        if self.proc.poll() is not None:
            raise RuntimeError("velmar ended: %s" % self.proc.stderr.read())

    def ftp(self, user="alice", pw=None, host="127.0.0.1", timeout=5):
        f = ftplib.FTP(timeout=timeout)
        f.connect(host, self.port)
        if user:
            f.login(user, pw if pw is not None else PASSWORDS.get(user, ""))
        return f

    def raw(self, **kw):
        r = Raw(self.port, **kw)
        return r

    def sessions(self):
        return [p for p in velmar_pids() if p != self.proc.pid]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        for p in velmar_pids():
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not velmar_pids(), 3)
        reap()


class VelmarCase(unittest.TestCase):
    """Fresh logs, registry and storage for every test; accounts made once."""
    accounts_ready = False

    @classmethod
    def setUpClass(cls):
        if not VelmarCase.accounts_ready:
            setup_accounts()
            VelmarCase.accounts_ready = True

    def setUp(self):
        for p in ("/var/run/velmarutmp", "/var/log/wtmp", "/var/velmar.status",
                  "/var/velmar.log", "/var/AclServices.conf"):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        os.makedirs("/var/run", exist_ok=True)
        os.makedirs("/var/log", exist_ok=True)
        shutil.rmtree(USB, ignore_errors=True)
        os.makedirs(USB)
        sh("chown alice %s" % USB)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()

    def server(self, options=None, **kw):
        s = Server(options, **kw)
        self.servers.append(s)
        return s

    def assertReply(self, reply, text):
        self.assertEqual(reply, text)


def main():
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
