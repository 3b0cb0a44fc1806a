"""ftpget and ftpput against vsftpd (IPv4 and IPv6) with its protocol log,
curl as a second client on the same server, and a scripted FTP server for
replies vsftpd does not give on demand."""
import gzip
import os
import pwd
import socket
import subprocess
import threading
import time

import netlab
from netlab import applet, path, sh

PORT4 = 2121
PORT6 = 2122

VSFTPD_CONF = """
listen=YES
listen_ipv6=NO
%(listen)s
listen_port=%(port)d
background=NO
anonymous_enable=YES
anon_root=%(w)s/ftproot
no_anon_password=NO
anon_upload_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=%(w)s/empty
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=%(addr)s
pam_service_name=vsftpd
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=%(w)s/vsftpd%(port)d.log
"""

DATA = bytes(range(256)) * 400 + b"tail"  # 102404 bytes
BIG = os.urandom(48 * 1024 * 1024)


def read(p):
    with open(p, "rb") as f:
        return f.read()


class Vsftpd:
    ready = False

    @classmethod
    def start(cls):
        netlab.start_dnsmasq(["--host-record=ftp.test,127.0.0.1", "--host-record=ftp6.test,::1"])
        if not cls.ready:
            cls.ready = True
            os.makedirs(path("empty"), exist_ok=True)
            os.makedirs(path("ftproot", "pub", "deep"), exist_ok=True)
            for name, data in (("pub/data.bin", DATA), ("pub/deep/small.txt", b"small\n"),
                               ("top.txt", b"top\n"), ("pub/empty.txt", b""),
                               ("pub/big.bin", BIG)):
                with open(path("ftproot", name), "wb") as f:
                    f.write(data)
            home = path("home")
            os.makedirs(home, exist_ok=True)
            sh("useradd -M -d %s -s /bin/sh gwuser && echo gwuser:ftp-pass | chpasswd" % home)
            uid = pwd.getpwnam("gwuser").pw_uid
            os.chown(home, uid, uid)
            with open(path("home", "mine.txt"), "wb") as f:
                f.write(b"private\n")
        for port, listen, addr in ((PORT4, "listen_address=127.0.0.1", "127.0.0.1"),
                                   (PORT6, "listen_address6=::1", "::1")):
            conf = VSFTPD_CONF % {"w": netlab.WORK, "port": port, "listen": listen, "addr": addr}
            if port == PORT6:
                conf = conf.replace("listen=YES\nlisten_ipv6=NO", "listen=NO\nlisten_ipv6=YES")
                conf = conf.replace("pasv_address=::1\n", "")
            p = path("vsftpd%d.conf" % port)
            with open(p, "w") as f:
                f.write(conf)
            netlab.start(["vsftpd", p], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        netlab.wait_tcp(PORT4)
        netlab.wait_tcp(PORT6, "::1")

    @staticmethod
    def log(port=PORT4):
        p = path("vsftpd%d.log" % port)
        if not os.path.exists(p):
            return ""
        with open(p) as f:
            return f.read()

    @staticmethod
    def clear_log(port=PORT4):
        open(path("vsftpd%d.log" % port), "w").close()


def commands(log):
    """The commands vsftpd logged, in order ("USER anonymous", ...)."""
    out = []
    for line in log.splitlines():
        if '] FTP command: Client "' in line:
            out.append(line.split('", "', 1)[1].rstrip('"'))
    return out


class VsftpdClient(netlab.TestCase):
    def setUp(self):
        Vsftpd.start()
        Vsftpd.clear_log()

    def get(self, remote, *extra, host="ftp.test", port=PORT4, local="got"):
        if os.path.exists(path(local)):
            os.unlink(path(local))
        return applet("ftpget", "-g", "-P", port, "-r", remote, "-l", path(local), *extra, host)

    def test_anonymous_download_and_commands(self):
        r = self.get("/pub/data.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "The IP is [127.0.0.1]\n")
        self.assertEqual(read(path("got")), DATA)
        cmds = commands(Vsftpd.log())
        self.assertEqual(cmds[:6], ["USER anonymous", "PASS <password>", "TYPE I", "CWD pub",
                                    "PASV", "SIZE data.bin"], cmds)
        self.assertIn("RETR data.bin", cmds)
        self.assertEqual(cmds[-1], "QUIT")
        self.assertIn("quintal@", Vsftpd.log(), "the default anonymous password")
        r = self.get("top.txt")
        self.assertEqual(read(path("got")), b"top\n")
        self.assertIn("CWD /", commands(Vsftpd.log()))
        r = self.get("pub/deep/small.txt")
        self.assertIn("CWD pub/deep", commands(Vsftpd.log()))

    def test_ranges(self):
        cases = [(("-b", "10", "-e", "5"), DATA[10:15], "REST 10"),
                 (("-e", "5"), DATA[-5:], "REST %d" % (len(DATA) - 5)),
                 (("-b", "102400"), DATA[102400:], "REST 102400")]
        for extra, want, rest in cases:
            Vsftpd.clear_log()
            r = self.get("/pub/data.bin", *extra)
            self.assertEqual(r.returncode, 0, (extra, r.stderr))
            self.assertEqual(read(path("got")), want, extra)
            self.assertIn(rest, commands(Vsftpd.log()))

    def test_range_of_a_large_file_ends_without_waiting(self):
        start = time.time()
        r = self.get("/pub/big.bin", "-b", "1000", "-e", "100000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(path("got")), BIG[1000:101000])
        self.assertLess(time.time() - start, 15, "ABOR must not wait 20 s for the server's write")

    def test_failures(self):
        for extra in (("-b", "0", "-e", str(len(DATA) + 1)), ("-e", str(len(DATA) + 1))):
            Vsftpd.clear_log()
            r = self.get("/pub/data.bin", *extra)
            self.assertEqual(r.returncode, 242, (extra, r.stderr))
            self.assertTrue(r.stderr.startswith("ftpget: unexpected server response to SIZE: 213"))
            self.assertNotIn("RETR data.bin", commands(Vsftpd.log()))
        r = self.get("/pub/missing.bin")
        self.assertEqual(r.returncode, 242, r.stderr)
        self.assertTrue(r.stderr.startswith("ftpget: unexpected server response to RETR: 550"),
                        r.stderr)
        r = self.get("/pub/empty.txt")
        self.assertEqual(r.returncode, 243, r.stderr)
        r = self.get("/pub/data.bin", "-m", "1000")
        self.assertEqual((r.returncode, r.stderr), (242, "ftpget: File too big\n\n"))
        r = self.get("/pub/data.bin", local="no/such/dir/file")
        self.assertEqual((r.returncode, r.stderr), (242, "ftpget: Open file err\n\n"))
        r = self.get("/pub/data.bin", "-u", "gwuser", "-p", "wrong")
        self.assertEqual(r.returncode, 244, r.stderr)
        self.assertTrue(r.stderr.startswith("ftpget: unexpected server response to PASS: 530"),
                        r.stderr)
        r = self.get("/pub/data.bin", port=netlab.free_port())
        self.assertEqual(r.returncode, 241, r.stderr)
        r = self.get("/pub/data.bin", host="nowhere.test")
        self.assertEqual(r.stdout, "Please check your FTP URL! \n")
        self.assertNotEqual(r.returncode, 0)

    def test_local_user_upload_and_gzip(self):
        src = path("up.bin")
        with open(src, "wb") as f:
            f.write(DATA)
        r = applet("ftpput", "-P", PORT4, "-u", "gwuser", "-p", "ftp-pass", "-r", "sent.bin",
                   "-l", src, "ftp.test")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(path("home", "sent.bin")), DATA)
        self.assertIn("ALLO %d" % len(DATA), commands(Vsftpd.log()))
        r = applet("ftpput", "-P", PORT4, "-u", "gwuser", "-p", "ftp-pass", "-r", "stdin.txt",
                   "-l", "-", "ftp.test", input="from standard input\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(path("home", "stdin.txt")), b"from standard input\n")
        r = self.get("mine.txt", "-u", "gwuser", "-p", "ftp-pass", "-c")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(gzip.decompress(read(path("got"))), b"private\n")
        # Anonymous uploads are off on this server: STOR refused.
        r = applet("ftpput", "-P", PORT4, "-r", "pub/x.bin", "-l", src, "ftp.test")
        self.assertEqual(r.returncode, 242, r.stderr)
        r = applet("ftpput", "-P", PORT4, "-r", "pub/x.bin", "-l", path("none"), "ftp.test")
        self.assertEqual(r.returncode, 242, r.stderr)

    def test_ipv6_server_uses_epsv(self):
        Vsftpd.clear_log(PORT6)
        r = self.get("/pub/data.bin", host="ftp6.test", port=PORT6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(path("got")), DATA)
        self.assertIn("EPSV", commands(Vsftpd.log(PORT6)))
        self.assertNotIn("PASV", commands(Vsftpd.log(PORT6)))

    def test_same_file_as_curl(self):
        r = self.get("/pub/data.bin")
        c = subprocess.run(["curl", "-s", "ftp://127.0.0.1:%d/pub/data.bin" % PORT4],
                           capture_output=True)
        self.assertEqual(read(path("got")), c.stdout)

    def test_verbose_hides_password(self):
        r = self.get("/pub/deep/small.txt", "-v", "-u", "gwuser", "-p", "ftp-pass",
                     host="127.0.0.1")
        r = self.get("/pub/data.bin", "-v")
        self.assertIn("Connecting to ftp.test (127.0.0.1:%d)\n" % PORT4, r.stdout)
        self.assertIn("ftpget: cmd USER anonymous\n", r.stderr)
        self.assertIn("ftpget: cmd PASS ***\n", r.stderr)
        self.assertNotIn("quintal@", r.stderr)

    def test_line_breaks_refused(self):
        r = self.get("/pub/a\r\nDELE top.txt")
        self.assertEqual((r.returncode, r.stderr), (243, "ftpget: line break in an option value\n"))
        self.assertEqual(commands(Vsftpd.log()), [])


class ScriptedFtp:
    """Plays one control-connection script: a list of (expected command
    prefix or None, reply bytes). A reply of None stays silent."""

    def __init__(self, script):
        self.script = script
        self.got = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        c, _ = self.sock.accept()
        f = c.makefile("rb")
        for expect, reply in self.script:
            if expect is not None:
                line = f.readline().decode()
                self.got.append(line)
            if reply is None:
                time.sleep(30)
                break
            c.sendall(reply)
        time.sleep(0.5)
        c.close()

    def close(self):
        self.sock.close()


class ScriptedReplies(netlab.TestCase):
    def play(self, script, *args):
        srv = ScriptedFtp(script)
        self.addCleanup(srv.close)
        r = applet("ftpget", "-P", srv.port, "-l", path("s.out"), *args, "127.0.0.1", timeout=60)
        return r, srv

    LOGIN = [(None, b"220-Multi\r\n220 Ready\r\n"), ("USER", b"331 Pass\r\n"),
             ("PASS", b"230-Welcome\r\n more\r\n230 In\r\n"), ("TYPE", b"200 I\r\n"),
             ("CWD", b"250 Ok\r\n")]

    def test_replies(self):
        cases = [
            ("greeting 421", [(None, b"421 Busy\r\n")], ("-g", "-r", "f"), 243,
             "ftpget: unexpected server response: 421 Busy\n"),
            ("USER refused", [(None, b"220 Hi\r\n"), ("USER", b"530 Login incorrect.\r\n")],
             ("-g", "-r", "f"), 243, "ftpget: unexpected server response to USER: 530 Login incorrect.\n"),
            ("bad PASV", self.LOGIN + [("PASV", b"227 Entering passive mode\r\n")], ("-g", "-r", "f"),
             243, "ftpget: unexpected server response to PASV: 227 Entering passive mode\n"),
            ("PASV to a closed port", self.LOGIN + [("PASV", b"227 Entering (127,0,0,1,0,1)\r\n")],
             ("-g", "-r", "f"), 241, None),
            ("silence", [(None, None)], ("-g", "-r", "f"), 242, "ftpget: Transfer timeout!\n\n"),
        ]
        for why, script, args, status, err in cases:
            r, srv = self.play(script, *args)
            self.assertEqual(r.returncode, status, (why, r.stderr))
            if err is not None:
                self.assertEqual(r.stderr, err, why)

    def test_usage(self):
        for args in (("-g", "-r", "x"), ("-g", "-l", "y"), ("-g", "-r", "///", "-l", "y"),
                     ("-g", "-r", "x", "-l", "y", "-e", "0")):
            r = applet("ftpget", *args, "127.0.0.1")
            self.assertEqual(r.returncode, 243, args)
            self.assertIn("Usage: ftpget [options] remote-host", r.stderr)


if __name__ == "__main__":
    netlab.main()
