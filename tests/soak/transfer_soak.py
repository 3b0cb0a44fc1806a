"""wget, ftpget and ftpput, run again and again against servers that break
their connections at random points: a reset (RST) in the middle of a header,
a body, a chunk, a greeting, a reply or a data stream, or a clean close before
the end of a body or data stream whose length was announced. Every run must
end with one of the clients' statuses (0, 241-244), and a run reported as a
success must have moved the whole file, byte for byte; runs the server let
finish must succeed.

Runs in a sandbox of its own (network namespace: loopback only).
"""
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import unittest

ZARVEX = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "zarvex"
RUNS = {"wget": 200, "ftpget": 200, "ftpput": 100}
STATUSES = {0, 241, 242, 243, 244}
BODY = os.urandom(200000)
OUT = "/var/soak.out"


def reset(s):
    """Ends the connection with a reset, not a close."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def send_cut(s, data, cut, how):
    """Sends data, or only its first cut bytes ended by how ("rst" or "fin")."""
    if cut is None:
        s.sendall(data)
        return True
    try:
        s.sendall(data[:cut])
    except OSError:
        return False
    if how == "rst":
        reset(s)
    else:
        s.shutdown(socket.SHUT_WR)
    return False


def read_request(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        if not chunk:
            break
        buf += chunk
    return buf


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


class Plan:
    """What the server does with the next connection: set by the test per run."""

    def __init__(self):
        self.lock = threading.Lock()
        self.cut = None     # byte offset in the stream that breaks, or None
        self.how = "rst"
        self.stream = "control"
        self.fired = False  # the break happened in this run

    def set(self, stream, cut, how):
        with self.lock:
            self.stream, self.cut, self.how, self.fired = stream, cut, how, False

    def fire(self):
        with self.lock:
            self.fired = True

    def take(self, stream, length):
        with self.lock:
            if self.stream != stream or self.cut is None:
                return None, self.how
            return min(self.cut, length), self.how


class HttpServer(threading.Thread):
    def __init__(self, plan):
        super().__init__(daemon=True)
        self.sock = listener()
        self.port = self.sock.getsockname()[1]
        self.plan = plan
        self.chunked = False

    def response(self):
        if self.chunked:
            body = b""
            for i in range(0, len(BODY), 7001):
                piece = BODY[i:i + 7001]
                body += b"%x\r\n" % len(piece) + piece + b"\r\n"
            return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body + b"0\r\n\r\n"
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY

    def run(self):
        while True:
            c, _ = self.sock.accept()
            try:
                read_request(c)
                data = self.response()
                cut, how = self.plan.take("http", len(data))
                if cut == len(data):
                    cut = None
                if cut is not None:
                    self.plan.fire()
                if send_cut(c, data, cut, how):
                    c.shutdown(socket.SHUT_WR)
                    c.recv(1)
                    c.close()
            except OSError:
                c.close()


class FtpServer(threading.Thread):
    """Enough FTP for the clients: login, TYPE, CWD, PASV, SIZE, RETR, ALLO,
    STOR, ABOR, QUIT. The plan may break the control stream (counted over
    every byte the server sends on it) or the data stream."""

    def __init__(self, plan):
        super().__init__(daemon=True)
        self.sock = listener()
        self.port = self.sock.getsockname()[1]
        self.plan = plan
        self.received = None

    def run(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.session, args=(c,), daemon=True).start()

    def session(self, c):
        sent = [0]
        cut, how = self.plan.take("control", 1 << 30)
        f = c.makefile("rb")

        def reply(text):
            data = text.encode() + b"\r\n"
            if cut is not None and sent[0] + len(data) > cut:
                self.plan.fire()
                send_cut(c, data, cut - sent[0], how)
                raise OSError("cut")
            c.sendall(data)
            sent[0] += len(data)

        data_listener = None
        try:
            reply("220-soak server\r\n220 ready")
            while True:
                line = f.readline()
                if not line:
                    break
                cmd = line.decode(errors="replace").strip()
                word = cmd.split(" ")[0].upper()
                if word == "USER":
                    reply("331 password please")
                elif word == "PASS":
                    reply("230 logged in")
                elif word in ("TYPE", "CWD"):
                    reply("200 ok")
                elif word == "PASV":
                    if data_listener:
                        data_listener.close()
                    data_listener = listener()
                    p = data_listener.getsockname()[1]
                    reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p >> 8, p & 255))
                elif word == "SIZE":
                    reply("213 %d" % len(BODY))
                elif word == "ALLO":
                    reply("202 no need")
                elif word == "RETR":
                    reply("150 opening")
                    d, _ = data_listener.accept()
                    dcut, dhow = self.plan.take("data", len(BODY))
                    if dcut == len(BODY):
                        dcut = None
                    if dcut is not None:
                        self.plan.fire()
                    if send_cut(d, BODY, dcut, dhow):
                        d.close()
                        reply("226 done")
                    elif dhow == "rst":
                        reply("426 broken")
                    else:
                        d.close()
                        # A close before the end, then the server says all went well.
                        reply("226 done")
                elif word == "STOR":
                    reply("150 go ahead")
                    d, _ = data_listener.accept()
                    got = b""
                    dcut, dhow = self.plan.take("data", len(BODY))
                    while True:
                        chunk = d.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                        if dcut is not None and len(got) >= dcut:
                            self.plan.fire()
                            reset(d)
                            raise OSError("cut")
                    d.close()
                    self.received = got
                    reply("226 stored")
                elif word == "ABOR":
                    reply("226 aborted")
                elif word == "QUIT":
                    reply("221 bye")
                    break
                else:
                    reply("502 not here")
        except OSError:
            pass
        c.close()
        if data_listener:
            data_listener.close()


def content(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def run(argv):
    try:
        os.unlink(OUT)
    except FileNotFoundError:
        pass
    r = subprocess.run([ZARVEX] + argv, capture_output=True, timeout=60)
    return r.returncode


class TransferSoak(unittest.TestCase):
    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        self.plan = Plan()

    @staticmethod
    def random_break(rng):
        """A break in the control stream (within the first 200 bytes the
        server sends on it) or in the data stream, or none (a quarter)."""
        if rng.random() < 0.25:
            return "none", None, "rst"
        stream = rng.choice(["control", "data"])
        cut = rng.randrange(0, 200) if stream == "control" else rng.randrange(0, len(BODY))
        return stream, cut, "rst" if rng.random() < 0.6 else "fin"

    def outcome(self, name, status, complete_expected, moved_ok, tally):
        self.assertIn(status, STATUSES, "%s ended with status %d" % (name, status))
        if status == 0:
            self.assertTrue(moved_ok, "%s reported success with a partial or wrong file" % name)
        if complete_expected:
            self.assertEqual(status, 0, "%s failed although the server let it finish" % name)
        tally[status] = tally.get(status, 0) + 1

    def test_clients_against_breaking_servers(self):
        rng = random.Random(4242)
        http = HttpServer(self.plan)
        ftp = FtpServer(self.plan)
        http.start()
        ftp.start()
        with open("/var/upload.bin", "wb") as f:
            f.write(BODY)
        summary = []

        tally = {}
        for i in range(RUNS["wget"]):
            http.chunked = i % 2 == 1
            whole = len(http.response())
            broken = rng.random() < 0.75
            self.plan.set("http", rng.randrange(0, whole) if broken else None,
                          "rst" if rng.random() < 0.6 else "fin")
            status = run(["wget", "-g", "-l", OUT, "-P", str(http.port), "-r", "/f", "127.0.0.1"])
            moved = content(OUT) == BODY
            self.outcome("wget", status, not self.plan.fired, moved, tally)
        summary.append("wget %d runs: %s" % (RUNS["wget"], tally))

        tally = {}
        short_but_ok = 0
        for i in range(RUNS["ftpget"]):
            self.plan.set(*self.random_break(rng))
            status = run(["ftpget", "-g", "-l", OUT, "-P", str(ftp.port), "-r", "dir/f", "127.0.0.1"])
            moved = content(OUT) == BODY
            if self.plan.fired and self.plan.stream == "data" and self.plan.how == "fin" and status == 0 \
                    and not moved:
                # The data connection closed early and the server still said
                # 226; the client knew the size from SIZE. Counted apart.
                short_but_ok += 1
                moved = True
            self.outcome("ftpget", status, not self.plan.fired, moved, tally)
        summary.append("ftpget %d runs: %s" % (RUNS["ftpget"], tally))

        tally = {}
        for i in range(RUNS["ftpput"]):
            ftp.received = None
            self.plan.set(*self.random_break(rng))
            status = run(["ftpput", "-s", "-l", "/var/upload.bin", "-P", str(ftp.port), "-r", "dir/f",
                          "127.0.0.1"])
            moved = ftp.received == BODY
            self.outcome("ftpput", status, not self.plan.fired, moved, tally)
        summary.append("ftpput %d runs: %s" % (RUNS["ftpput"], tally))

        print("transfer soak (statuses and their counts):\n  " + "\n  ".join(summary))
        self.assertEqual(short_but_ok, 0, "ftpget reported %d short downloads as success" % short_but_ok)


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings="ignore")
