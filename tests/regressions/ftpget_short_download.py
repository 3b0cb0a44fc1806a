"""ftpget must not report a download as a success when the data connection
ends before the size the server announced (SIZE), even if the server then
replies 226: the local file is incomplete. Found by the transfer soak test.

Runs in a sandbox of its own (network namespace: loopback only).
"""
import os
import socket
import subprocess
import sys
import threading
import unittest

ZARVEX = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "zarvex"
SIZE = 100000


def serve(ctl, sent):
    c, _ = ctl.accept()
    f = c.makefile("rb")
    data = socket.socket()
    data.bind(("127.0.0.1", 0))
    data.listen(1)
    port = data.getsockname()[1]
    c.sendall(b"220 ready\r\n")
    while True:
        line = f.readline().decode().strip().upper()
        if not line:
            break
        if line.startswith("USER"):
            c.sendall(b"331 password\r\n")
        elif line.startswith("PASS"):
            c.sendall(b"230 in\r\n")
        elif line.startswith("PASV"):
            c.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255))
        elif line.startswith("SIZE"):
            c.sendall(b"213 %d\r\n" % SIZE)
        elif line.startswith("RETR"):
            c.sendall(b"150 opening\r\n")
            d, _ = data.accept()
            d.sendall(b"x" * sent)
            d.close()
            c.sendall(b"226 done\r\n")
        elif line.startswith("QUIT"):
            c.sendall(b"221 bye\r\n")
            break
        else:
            c.sendall(b"200 ok\r\n")
    c.close()
    data.close()


class ShortDownload(unittest.TestCase):
    def test_data_shorter_than_the_announced_size_is_a_failure(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        for sent in (1, SIZE // 2, SIZE - 1):
            with self.subTest(sent=sent):
                ctl = socket.socket()
                ctl.bind(("127.0.0.1", 0))
                ctl.listen(1)
                t = threading.Thread(target=serve, args=(ctl, sent), daemon=True)
                t.start()
                r = subprocess.run([ZARVEX, "ftpget", "-g", "-l", "/var/out", "-P", str(ctl.getsockname()[1]),
                                    "-r", "f", "127.0.0.1"], capture_output=True, timeout=30)
                t.join(10)
                ctl.close()
                self.assertIn(r.returncode, (242, 243), r.stderr)
        # The whole file is still a success.
        ctl = socket.socket()
        ctl.bind(("127.0.0.1", 0))
        ctl.listen(1)
        t = threading.Thread(target=serve, args=(ctl, SIZE), daemon=True)
        t.start()
        r = subprocess.run([ZARVEX, "ftpget", "-g", "-l", "/var/out", "-P", str(ctl.getsockname()[1]), "-r", "f",
                            "127.0.0.1"], capture_output=True, timeout=30)
        t.join(10)
        ctl.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize("/var/out"), SIZE)


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings="ignore")
