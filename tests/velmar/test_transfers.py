"""Data connections and transfers with curl, lftp, tnftp and ftplib."""
import ftplib
import hashlib
import io
import os
import socket
import subprocess
import time

from harness import (ROOT, USB, Raw, VelmarCase, in_use, main, read, sh, wait_for, write)

SIZES = [0, 1, 63999, 64000, 64001, 100 * 1024 * 1024]


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def curl(*args, check=True):
    r = subprocess.run(["curl", "-sS", "-m", "60", "-u", "alice:pw1"] + list(args),
                       capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError("curl %s: %d %s" % (args, r.returncode, r.stderr))
    return r


def bridge():
    sh("ip link show br0 >/dev/null 2>&1 || (ip link add br0 type bridge && "
       "ip addr add 10.77.0.1/24 dev br0 && ip link set br0 up)")


class IntegrityTests(VelmarCase):
    def test_round_trips_in_every_mode(self):
        srv = self.server()
        url = "ftp://127.0.0.1:%d/usb1/" % srv.port
        modes = [[], ["--disable-epsv"], ["-P", "-"], ["-P", "127.0.0.1", "--disable-eprt"]]
        for size in SIZES:
            src = "/var/src.bin"
            with open(src, "wb") as f:
                f.write(os.urandom(size) if size < 1 << 20 else os.urandom(1 << 20) * (size >> 20))
            want = digest(src)
            for i, mode in enumerate(modes if size < 1 << 20 else modes[:1] + modes[2:3]):
                with self.subTest(size=size, mode=mode):
                    curl(*mode, "-T", src, url + "f%d" % size)
                    self.assertEqual(digest(USB + "/f%d" % size), want)
                    curl(*mode, "-o", "/var/back.bin", url + "f%d" % size)
                    self.assertEqual(digest("/var/back.bin"), want)
            os.unlink(USB + "/f%d" % size)

    def test_ipv6_passive_and_active(self):
        srv = self.server()
        write("/var/six", b"ipv6 data" * 1000)
        for mode in ([], ["-P", "-"]):
            with self.subTest(mode=mode):
                curl("-g", *mode, "-T", "/var/six", "ftp://[::1]:%d/usb1/six" % srv.port)
                r = curl("-g", *mode, "ftp://[::1]:%d/usb1/six" % srv.port)
                self.assertEqual(r.stdout, b"ipv6 data" * 1000)

    def test_resume_append_and_create_dirs(self):
        srv = self.server()
        url = "ftp://127.0.0.1:%d/usb1/" % srv.port
        data = os.urandom(1000000)
        write(USB + "/big", data)
        r = curl("-C", "500000", url + "big")
        self.assertEqual(r.stdout, data[500000:])
        write(USB + "/part", data[:300000])
        write("/var/whole", data)
        curl("-C", "-", "-T", "/var/whole", url + "part")       # SIZE, then APPE of the rest
        self.assertEqual(read(USB + "/part", True), data)
        write("/var/tail", b"tail")
        curl("-a", "-T", "/var/tail", url + "part")
        self.assertEqual(read(USB + "/part", True), data + b"tail")
        curl("--ftp-create-dirs", "-T", "/var/tail", url + "a/b/c/f")
        self.assertEqual(read(USB + "/a/b/c/f"), "tail")
        r = curl("-r", "0-1023", url + "big", check=False)          # ends with ABOR
        self.assertEqual(r.stdout[:1024], data[:1024])
        self.assertTrue(wait_for(lambda: not in_use()))

    def test_restart_offsets_are_64_bit_and_used_once(self):
        srv = self.server()
        big = USB + "/huge"
        marks = ((2 ** 31 + 10, b"past-2GiB"), (2 ** 32 + 100, b"past-4GiB"))
        with open(big, "wb") as h:
            for off, mark in marks:
                h.seek(off)
                h.write(mark)
        sh("chown alice " + big)
        for off, mark in marks:
            f = srv.ftp()
            f.voidcmd("TYPE I")
            self.assertEqual(f.size("usb1/huge"), 2 ** 32 + 109)
            conn = f.transfercmd("RETR usb1/huge", rest=off)
            self.assertEqual(conn.recv(9, socket.MSG_WAITALL), mark)
            conn.close()
            if off < 2 ** 32:   # the rest is refused: the session ends after 426 and 226
                self.assertEqual([f.getline(), f.getline()],
                                 ["426 Transfer aborted.", "226 Aborted."])
            else:               # nothing was left to send
                self.assertEqual(f.getline(), "226 File transmission successful.")
        f = srv.ftp()
        buf = io.BytesIO()
        write(USB + "/small", b"0123456789")
        f.sendcmd("REST 5")
        f.retrbinary("RETR usb1/small", buf.write)
        self.assertEqual(buf.getvalue(), b"56789")
        buf = io.BytesIO()
        f.retrbinary("RETR usb1/small", buf.write)   # the offset served one transfer
        self.assertEqual(buf.getvalue(), b"0123456789")
        # a resumed upload keeps what is there, also beyond 4 GiB
        f.storbinary("STOR usb1/small", io.BytesIO(b"XY"), rest=4)
        self.assertEqual(read(USB + "/small", True), b"0123XY")
        f.storbinary("STOR usb1/huge", io.BytesIO(b"end"), rest=2 ** 32 + 109)
        self.assertEqual(os.path.getsize(big), 2 ** 32 + 112)
        with open(big, "rb") as h:
            h.seek(2 ** 32 + 100)
            self.assertEqual(h.read(), b"past-4GiBend")
        f.quit()

    def test_ascii_mode(self):
        srv = self.server()
        write(USB + "/text", b"one\ntwo\n\nthree")
        f = srv.ftp()
        f.sendcmd("TYPE A")
        conn = f.transfercmd("RETR usb1/text")
        got = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            got += chunk
        conn.close()
        f.voidresp()
        self.assertEqual(got, b"one\r\ntwo\r\n\r\nthree")
        f.sendcmd("TYPE A")
        conn = f.transfercmd("STOR usb1/up")
        conn.sendall(b"a\r\nb\r\n\0c\r\r\n" * 10000)
        conn.close()
        f.voidresp()
        self.assertEqual(read(USB + "/up", True), b"a\nb\n\0c\n" * 10000)
        r = curl("-B", "ftp://127.0.0.1:%d/usb1/text" % srv.port)
        self.assertEqual(r.stdout, b"one\ntwo\n\nthree")      # curl turns CR LF back

    def test_overwrite_protection(self):
        srv = self.server({"ALLOWCOMMAND_DELE": "no"})
        write(USB + "/kept", "old")
        f = srv.ftp()
        with self.assertRaisesRegex(ftplib.error_perm, "^553 Error: Remote file is write protected.$"):
            f.storbinary("STOR usb1/kept", io.BytesIO(b"new"))
        self.assertEqual(f.sendcmd("NOOP"), "200 OK")
        self.assertEqual(read(USB + "/kept"), "old")
        f.storbinary("STOR usb1/fresh", io.BytesIO(b"new"))
        self.assertEqual(read(USB + "/fresh"), "new")


class AbortAndTimeoutTests(VelmarCase):
    def test_abort_during_download(self):
        srv = self.server({"XFER_BUFSIZE": "1000", "XFER_DELAY": "100000",
                           "LOGFILE": "/var/velmar.log"})
        write(USB + "/slow", os.urandom(1000000))
        f = srv.ftp()
        f.voidcmd("TYPE I")
        conn = f.transfercmd("RETR usb1/slow")
        self.assertEqual(len(conn.recv(500, socket.MSG_WAITALL)), 500)
        conn.setblocking(False)
        self.assertEqual(f.abort(), "426 Transfer aborted.")
        self.assertEqual(f.getline(), "226 Aborted.")
        self.assertEqual(f.file.readline(), "")             # the session ends
        self.assertIn("Client aborted file transmission.", read("/var/velmar.log"))
        self.assertTrue(wait_for(lambda: not in_use()))

    def test_input_during_upload_ends_the_session(self):
        for line, replies in (("ABOR", ["426 Transfer aborted.", "226 Aborted."]), ("NOOP", [])):
            with self.subTest(line=line):
                srv = self.server()
                f = srv.ftp()
                f.voidcmd("TYPE I")
                conn = f.transfercmd("STOR usb1/partial")
                conn.sendall(b"x" * 100000)
                time.sleep(0.2)
                f.putline(line)
                self.assertEqual([f.getline() for _ in replies], replies)
                self.assertEqual(f.file.readline(), "")
                conn.close()
                self.assertEqual(os.path.getsize(USB + "/partial"), 100000)
                self.assertTrue(wait_for(lambda: not in_use()))
                srv.stop()
                self.servers.remove(srv)

    def test_stalled_upload_is_kicked(self):
        write("/var/post.sh", "#!/bin/sh\necho \"$1\" >> /var/post.log\n", 0o755)
        srv = self.server({"DATA_TIMEOUT": "1", "FILE_AUTH": "/var/ftp/pw",
                           "POST_WRITE_SCRIPT": "/var/post.sh"})
        f = srv.ftp("erin", "x")
        conn = f.transfercmd("STOR %s/stall" % USB)
        conn.sendall(b"0123456789")
        start = time.time()
        self.assertEqual(f.getline(), "426 Kicked due to data transmission timeout.")
        self.assertLess(time.time() - start, 3)
        self.assertEqual(f.file.readline(), "")
        self.assertEqual(read("/var/post.log"), USB + "/stall\n")
        self.assertEqual(in_use(), [])

    def test_client_that_stops_reading_is_dropped(self):
        srv = self.server({"DATA_TIMEOUT": "1"})
        write(USB + "/big", b"\0" * (20 * 1024 * 1024))
        f = srv.ftp()
        f.voidcmd("TYPE I")
        conn = f.transfercmd("RETR usb1/big")
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(f.getline(), "426 Transfer aborted.")
        self.assertEqual(f.getline(), "226 Aborted.")
        self.assertEqual(f.file.readline(), "")
        conn.close()
        self.assertTrue(wait_for(lambda: not in_use()))

    def test_full_disk_during_upload(self):
        os.makedirs(USB + "/disk")
        sh("mount -t tmpfs -o size=1m tmpfs %s/disk && chmod 777 %s/disk" % (USB, USB))
        try:
            srv = self.server()
            write(USB + "/disk/old", b"o" * 1000)
            for verb, name, left in (("STOR", "new", None), ("APPE", "old", b"o" * 1000)):
                with self.subTest(verb=verb):
                    f = srv.ftp()
                    f.voidcmd("TYPE I")
                    with self.assertRaisesRegex(Exception, "452 Error: memory or disk space is not "
                                                "enough.|Connection reset|Broken pipe"):
                        f.storbinary("%s usb1/disk/%s" % (verb, name), io.BytesIO(b"d" * 3000000))
                    path = USB + "/disk/" + name
                    wait_for(lambda: not in_use())
                    if left is None:
                        self.assertFalse(os.path.exists(path))
                    else:
                        self.assertEqual(read(path, True), left)
        finally:
            sh("umount %s/disk" % USB)


class DataConnectionTests(VelmarCase):
    def test_port_and_eprt_arguments(self):
        bridge()
        srv = self.server()
        r = srv.raw()
        r.reply()
        r.login()
        cases = [("PORT 127,0,0,1,4,1", "200 PORT 127.0.0.1:1025 OK"),
                 ("PORT 10,77,0,1,4,1", "500 The given address is not yours."),
                 ("PORT 127,0,0,1,4", "500 Syntax error."),
                 ("PORT 127,0,0,1,256,1", "500 Syntax error."),
                 ("PORT 127,0,0,1,0,0", "500 Syntax error."),
                 ("EPRT |1|127.0.0.1|5000|", "200 EPRT 127.0.0.1:5000 OK"),
                 ("EPRT |1|10.77.0.1|5000|", "500 The given address is not yours."),
                 ("EPRT |2|::1|5000|", "500 The given address is not yours."),
                 ("EPRT |3|::1|5000|", "522 Protocol unsupported, use (1)"),
                 ("EPRT %1%127.0.0.1%5000%", "200 EPRT 127.0.0.1:5000 OK"),
                 ("EPRT |1|127.0.0.1]5000|", "500 Syntax error."),
                 ("EPRT |1", "500 Syntax error."),
                 ("EPRT |1|127.0.0.1|99999|", "500 Syntax error."),
                 ("EPSV x", "500 Syntax error."),
                 ("EPSV 3", "522 Protocol unsupported, use (1)")]
        for line, expect in cases:
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line), expect)
        self.assertRegex(r.cmd("EPSV ALL"), r"^229 Entering extended passive mode \(\|\|\|\d+\|\)$")
        for line in ("PORT 127,0,0,1,4,1", "EPRT |1|127.0.0.1|5000|", "PASV"):
            self.assertEqual(r.cmd(line), "500 EPSV ALL has been called.")

    def test_fxp_and_override(self):
        bridge()
        srv = self.server({"ALLOW_FXP": "yes", "OVERRIDE_IP": "192.0.2.7"})
        r = srv.raw()
        r.reply()
        r.login()
        self.assertEqual(r.cmd("PORT 10,77,0,1,4,1"), "200 PORT 10.77.0.1:1025 OK")
        self.assertRegex(r.cmd("PASV"), r"^227 Entering Passive Mode \(192,0,2,7,\d+,\d+\)$")

    def test_passive_connection_only_from_the_client(self):
        bridge()
        srv = self.server()
        write(USB + "/secret", "secret")
        r = srv.raw()
        r.reply()
        r.login()
        reply = r.cmd("PASV")
        nums = reply.split("(")[1].rstrip(")").split(",")
        port = int(nums[4]) * 256 + int(nums[5])
        thief = socket.socket()
        thief.bind(("10.77.0.1", 0))
        thief.connect(("127.0.0.1", port))
        r.send("RETR usb1/secret")
        self.assertEqual(r.reply(), "425-Unable to accept data connection.\n425 Permission denied.")
        self.assertEqual(thief.recv(100), b"")
        self.assertEqual(r.cmd("NOOP"), "200 OK")

    def test_passive_socket_serves_one_transfer(self):
        srv = self.server()
        write(USB + "/f", "data")
        r = srv.raw()
        r.reply()
        r.login()
        reply = r.cmd("PASV")
        nums = reply.split("(")[1].rstrip(")").split(",")
        d = socket.create_connection(("127.0.0.1", int(nums[4]) * 256 + int(nums[5])))
        self.assertEqual(r.cmd("RETR usb1/f"), "150 BINARY data connection established.")
        self.assertEqual(d.recv(10), b"data")
        self.assertEqual(r.reply(), "226 File transmission successful.")
        self.assertEqual(r.cmd("RETR usb1/f"),
                         "425-Unable to accept data connection.\n425 Bad file descriptor.")
        # PASV then PORT: the active address is used
        r.cmd("PASV")
        l = socket.socket()
        l.bind(("127.0.0.1", 0))
        l.listen(1)
        p = l.getsockname()[1]
        self.assertEqual(r.cmd("PORT 127,0,0,1,%d,%d" % (p >> 8, p & 255)),
                         "200 PORT 127.0.0.1:%d OK" % p)
        r.send("RETR usb1/f")
        c, _ = l.accept()
        self.assertEqual(r.reply(), "150 BINARY data connection established.")
        self.assertEqual(c.recv(10), b"data")

    def test_passive_port_range_runs_out(self):
        srv = self.server({"PASSIVE_PORTS": "30000-30002"})
        sessions = [srv.raw() for _ in range(4)]
        got = []
        for s in sessions:
            s.reply()
            s.login()
            got.append(s.cmd("PASV"))
        for i, g in enumerate(got[:3]):
            self.assertEqual(g, "227 Entering Passive Mode (127,0,0,1,117,%d)" % (48 + i))
        self.assertEqual(got[3], "425 Error: Unable to bind data socket.")

    def test_mget_and_mput_in_active_mode(self):
        srv = self.server()
        write(USB + "/a", "AAA")
        write(USB + "/b", "BBB")
        r = srv.raw()
        r.reply()
        r.login()
        l = socket.socket()
        l.bind(("127.0.0.1", 0))
        l.listen(4)
        p = l.getsockname()[1]
        r.cmd("PORT 127,0,0,1,%d,%d" % (p >> 8, p & 255))
        r.send("MGET usb1/a   usb1/b")
        got = []
        for _ in range(2):
            c, _ = l.accept()
            self.assertEqual(r.reply(), "150 BINARY data connection established.")
            got.append(c.recv(10))
            c.close()
            self.assertEqual(r.reply(), "226 File transmission successful.")
        self.assertEqual(got, [b"AAA", b"BBB"])
        r.send("MPUT usb1/x usb1/y")
        for name in ("x", "y"):
            c, _ = l.accept()
            self.assertEqual(r.reply(), "150 BINARY data connection established.")
            c.sendall(name.encode() * 3)
            c.close()
            self.assertEqual(r.reply(), "226 File transmission successful.")
        self.assertEqual((read(USB + "/x"), read(USB + "/y")), ("xxx", "yyy"))
        r.send(b"MGET usb1/\xe4 usb1/a")     # a byte with the high bit ends it at once
        self.assertEqual(r.cmd("NOOP"), "200 OK")


class ClientTests(VelmarCase):
    def lftp(self, port, script, user="alice,pw1"):
        cmd = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
               "set cmd:fail-exit yes; open -u %s -p %d 127.0.0.1; %s" % (user, port, script))
        r = subprocess.run(["lftp", "-c", cmd], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_lftp_mirror_resume_and_pget(self):
        srv = self.server()
        src = "/var/tree"
        for i in range(300):
            write("%s/d%d/f%d" % (src, i % 10, i), os.urandom(i * 37))
        self.lftp(srv.port, "mirror -R --parallel=4 %s /usb1/dst" % src)
        self.lftp(srv.port, "mirror --parallel=4 /usb1/dst /var/out")
        diff = subprocess.run(["diff", "-r", src, "/var/out"], capture_output=True, text=True)
        self.assertEqual(diff.returncode, 0, diff.stdout)
        data = os.urandom(3000000)
        write("/var/bigpart", data)
        write(USB + "/bigpart", data[:1234567])
        self.lftp(srv.port, "put -c /var/bigpart -o /usb1/bigpart")
        self.assertEqual(read(USB + "/bigpart", True), data)
        self.lftp(srv.port, "pget -n 4 /usb1/bigpart -o /var/pgot")
        self.assertEqual(read("/var/pgot", True), data)
        self.assertTrue(wait_for(lambda: not in_use(), 5))

    def test_tnftp_session(self):
        srv = self.server()
        data = os.urandom(200000)
        write(USB + "/f", data)
        # FEAT names REST without "STREAM", so tnftp does not offer reget
        script = ("user alice pw1\nbinary\ncd usb1\nget f /var/got\n"
                  "passive off\nls\nput /var/got again\nquit\n")
        r = subprocess.run(["tnftp", "-inv", "127.0.0.1", str(srv.port)], input=script,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(read("/var/got", True), data)
        self.assertEqual(read(USB + "/again", True), data)
        self.assertIn("200 EPRT 127.0.0.1:", r.stdout)
        self.assertRegex(r.stdout, r"-rw-r--r-- +1 \d+ +\d+ +200000 .* f\n")


if __name__ == "__main__":
    main()
