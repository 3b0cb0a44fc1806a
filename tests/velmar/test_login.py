"""Login, identity, the login registry, the login history and the logs."""
import os
import socket
import subprocess
import threading
import time

from harness import (PASSWORDS, ROOT, USB, VelmarCase, in_use, main, read, registry, sh,
                     wait_for, write)


def login_replies(raw, user, pw):
    """Replies after PASS, up to the final one, and whether the connection stays."""
    raw.send("USER " + user)
    first = raw.reply()
    if not first.startswith("331"):
        return [first], not raw.closed(1)
    raw.send("PASS " + pw)
    out = []
    while True:
        try:
            r = raw.reply()
        except (EOFError, ConnectionResetError):
            return out, False
        out.append(r)
        if r[:3] in ("230", "530") and r[3] == " ":
            break
        if r.startswith("421") and not r.startswith("421 Authentication") and \
                not r.startswith("421 the login") and raw.closed(1):
            return out, False
    return out, not raw.closed(0.3)


class LoginTests(VelmarCase):
    def test_login_matrix(self):
        sh("id locked >/dev/null 2>&1 || useradd -M -d %s -c 'ftp user' -p '!' locked" % ROOT)
        write("/var/ftpusers", "# comment\nRoot\nALICE\n")
        file_auth = {"FILE_AUTH": "/var/ftp/pw"}
        cases = [
            ({}, "alice", "pw1", ["230 User logged in."], True),
            ({}, "alice", "wrong", ["530 Login incorrect."], True),
            ({}, "alice", "", ["530 Login incorrect."], True),
            ({}, "carol", "pw2", ["230 User logged in."], True),            # yescrypt hash
            ({}, "nosuch", "x", ["421 Login incorrect."], False),
            ({}, "anonymous", "x", ["530 Login incorrect."], True),
            ({}, "locked", "!", ["530 Login incorrect."], True),
            ({}, "bob", "pw1", ["421 the login name is not ftp user name.",
                                "530 Login incorrect."], True),
            ({"PATH_FTPUSERS": "/var/ftpusers"}, "alice", "pw1",
             ["421 Login incorrect.", "530 Login incorrect."], True),
            ({"DENY_LOGIN": "yes"}, "alice", "pw1", ["421 Login incorrect."], False),
            ({"DENY_LOGIN": "maintenance"}, "alice", "pw1",
             ["421-Server disabled.\n421 Reason: maintenance"], False),
            ({"DENY_LOGIN": "no"}, "alice", "pw1", ["230 User logged in."], True),
            (file_auth, "dave", "secret", ["230 User logged in."], True),
            (file_auth, "dave", "wrong", ["421 Authentication incorrect.",
                                          "530 Login incorrect."], True),
            (file_auth, "erin", "anything", ["230 User logged in."], True),
            (file_auth, "alice", "pw1", ["421 Authentication incorrect.",
                                         "530 Login incorrect."], True),
            (dict(file_auth, ANONYMOUS_USER="yes"), "zed", "x", ["230 User logged in."], True),
        ]
        for options, user, pw, expect, stays in cases:
            with self.subTest(options=options, user=user, pw=pw):
                srv = self.server(options)
                raw = srv.raw()
                self.assertTrue(raw.reply().startswith("220 "))
                replies, open_ = login_replies(raw, user, pw)
                self.assertEqual(replies, expect)
                self.assertEqual(open_, stays)
                if stays and expect[-1].startswith("530"):
                    # the client may start again
                    self.assertEqual(raw.cmd("USER alice"), "331 Password please.")
                raw.close()
                srv.stop()
                self.servers.remove(srv)

    def test_user_state_replies(self):
        srv = self.server()
        raw = srv.raw()
        raw.reply()
        self.assertEqual(raw.cmd("PASS x"), "503 USER expected.")
        self.assertEqual(raw.cmd("RETR x"), "503 USER expected.")
        self.assertEqual(raw.cmd("USER alice"), "331 Password please.")
        self.assertEqual(raw.cmd("USER alice"), "503 Username already given.")
        self.assertEqual(raw.cmd("RETR x"), "503 PASS expected.")
        self.assertEqual(raw.cmd("PASS pw1"), "230 User logged in.")
        self.assertEqual(raw.cmd("PASS pw1"), "503 Already logged in.")
        self.assertEqual(raw.cmd("USER bob"), "503 Username already given.")

    def session_pid(self):
        recs = wait_for(in_use)
        self.assertEqual(len(recs), 1)
        return recs[0]["pid"]

    def test_chroot_and_identity_of_system_account(self):
        srv = self.server({"RESOLVE_UIDS": "yes"})
        f = srv.ftp()
        pid = self.session_pid()
        status = read("/proc/%d/status" % pid)
        uid = int(sh("id -u alice").stdout)
        gid = int(sh("id -g alice").stdout)
        self.assertIn("Uid:\t%d\t%d\t%d\t%d" % (uid, uid, uid, uid), status)
        self.assertIn("Gid:\t%d\t%d\t%d\t%d" % (gid, gid, gid, gid), status)
        self.assertIn("CapEff:\t0000000000000000", status)
        self.assertEqual(os.readlink("/proc/%d/root" % pid), ROOT)
        self.assertEqual(f.pwd(), "/")
        f.cwd("..")
        self.assertEqual(f.pwd(), "/")
        with self.assertRaisesRegex(Exception, "^550 Error: No such file or directory."):
            f.sendcmd("SIZE ../../etc/passwd")
        f.storbinary("STOR usb1/mine", __import__("io").BytesIO(b"x"))
        st = os.stat(USB + "/mine")
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (uid, 0o644))
        f.quit()

    def test_no_chroot_and_port20_capability(self):
        srv = self.server({"DO_CHROOT": "no", "DATAPORT20": "yes", "UMASK": "077"})
        f = srv.ftp()
        pid = self.session_pid()
        self.assertEqual(os.readlink("/proc/%d/root" % pid), "/")
        status = read("/proc/%d/status" % pid)
        uid = int(sh("id -u alice").stdout)
        self.assertIn("Uid:\t%d\t%d\t%d\t%d" % (uid, uid, uid, uid), status)
        # only the right to bind port 20 is kept, never the way back to root
        self.assertIn("CapEff:\t0000000000000400", status)
        self.assertEqual(f.pwd(), ROOT)
        # an active data connection comes from port 20
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        port = lsock.getsockname()[1]
        f.sendcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))
        f.putcmd("NLST")
        conn, peer = lsock.accept()
        self.assertEqual(peer[1], 20)
        conn.close()
        f.getresp()
        f.getresp()
        f.storbinary("STOR usb1/private", __import__("io").BytesIO(b"x"))
        self.assertEqual(os.stat(USB + "/private").st_mode & 0o777, 0o600)
        f.quit()

    def test_file_auth_chroot_keeps_server_identity(self):
        srv = self.server({"FILE_AUTH": "/var/ftp/pw", "DO_CHROOT": "yes"})
        f = srv.ftp("dave", "secret")
        pid = self.session_pid()
        self.assertEqual(os.readlink("/proc/%d/root" % pid), USB)
        self.assertIn("Uid:\t0\t0\t0\t0", read("/proc/%d/status" % pid))
        self.assertEqual(f.pwd(), "/")
        f.quit()

    def test_registry_history_and_status_log(self):
        srv = self.server({"LOGFILE": "/var/velmar.log"})
        f = srv.ftp()
        recs = wait_for(in_use)
        self.assertEqual(len(recs), 1)
        rec = recs[0]
        self.assertEqual((rec["slot"], rec["user"], rec["host"]), (0, "alice", "127.0.0.1"))
        self.assertLess(abs(rec["time"] - time.time()), 5)
        pid = rec["pid"]
        f.quit()
        wait_for(lambda: not in_use())
        self.assertEqual(registry()[0]["type"], 0)
        self.assertEqual(registry()[0]["pid"], pid)
        dump = wait_for(lambda: sh("utmpdump /var/log/wtmp").stdout.count("\n") >= 2 and
                        sh("utmpdump /var/log/wtmp").stdout)
        lines = dump.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"^\[7\] \[0*%d\] \[ *\] \[alice *\] \[ftp%d *\] \[127.0.0.1 *\]"
                         % (pid, pid))
        self.assertRegex(lines[1], r"^\[8\] \[0*%d\] \[ *\] \[ *\] \[ftp%d *\] \[ *\]" % (pid, pid))
        self.assertIn("alice", sh("last -f /var/log/wtmp").stdout)
        status = read("/var/velmar.status").splitlines()
        expect = ["%d 1 0 connect 127.0.0.1" % pid, "%d 2 0 USER alice" % pid,
                  "%d 3 1 331 Password please." % pid, "%d 2 0 PASS" % pid,
                  "%d 3 1 230 User logged in." % pid, "%d 2 0 QUIT" % pid,
                  "%d 3 1 221 " % pid, "%d 1 0 quit" % pid]
        self.assertEqual([l for l in status if not l.startswith("%d 3 1 220" % pid)], expect)
        log = read("/var/velmar.log")
        self.assertRegex(log, r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} %s\[%d\]: "
                         r"Successfully logged in as user 'alice'\.\n" % (".*velmar", pid))
        self.assertIn("Quitting.", log)

    def test_password_never_in_logs(self):
        srv = self.server({"LOGFILE": "/var/velmar.log", "ADMIN_PASS": "$1$x$y"})
        for variant in ("pass pw1", "PASSpw1", "\x01PASS pw1", "pA\x02sS pw1"):
            raw = srv.raw()
            raw.reply()
            raw.cmd("USER alice")
            self.assertEqual(raw.cmd(variant), "230 User logged in.")
            raw.cmd("QUIT")
            raw.close()
        raw = srv.raw()
        raw.reply()
        raw.send("admin_login secretone secrettwo")
        self.assertEqual(raw.reply(), "421 Login incorrect.")
        self.assertTrue(raw.closed())
        wait_for(lambda: "FAILED" in read("/var/velmar.log"))
        for path in ("/var/velmar.status", "/var/velmar.log"):
            text = read(path)
            self.assertNotIn("pw1", text)
            self.assertNotIn("secret", text)
        self.assertEqual(read("/var/velmar.status").count(" 2 0 PASS\n"), 4)
        self.assertIn(" 2 0 ADMIN_LOGIN\n", read("/var/velmar.status"))
        self.assertEqual(os.stat("/var/velmar.status").st_mode & 0o777, 0o640)

    def test_concurrent_logins_take_distinct_slots(self):
        srv = self.server()
        clients = [None] * 15
        errors = []

        def one(i):
            try:
                clients[i] = srv.ftp()
            except Exception as e:   # noqa: BLE001 - reported below
                errors.append(e)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(15)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        recs = wait_for(lambda: len(in_use()) == 15 and in_use())
        self.assertEqual(sorted(r["slot"] for r in recs), list(range(15)))
        self.assertEqual(len({r["pid"] for r in recs}), 15)
        for c in clients:
            c.quit()
        self.assertTrue(wait_for(lambda: not in_use()))
        # the first free slot is taken again
        f = srv.ftp()
        self.assertEqual(wait_for(in_use)[0]["slot"], 0)
        f.quit()

    def test_user_names_of_every_shape(self):
        srv = self.server({"FILE_AUTH": "/var/ftp/pw", "ANONYMOUS_USER": "yes",
                           "MOTD_USER": "/var/motd/%u"})
        write("/var/motd/guest", "welcome guest\n")
        write("/etc/secret-motd", "not for you\n")
        cases = [("a" * 40, "a" * 30), ("guest", "guest"), ("../../etc/secret-motd", None),
                 ("x/y", "x/y"), ("..", ".."), ("j\u00fcrgen", "j\u00fcrgen")]
        for name, stored in cases:
            with self.subTest(name=name):
                raw = srv.raw()
                raw.reply()
                self.assertEqual(raw.cmd("USER " + name), "331 Password please.")
                reply = raw.cmd("PASS x")
                self.assertEqual(reply, "230-welcome guest\n230 User logged in." if name == "guest"
                                 else "230 User logged in.")
                if stored:
                    recs = wait_for(in_use)
                    self.assertEqual(recs[0]["user"], stored)
                self.assertEqual(raw.cmd("QUIT"), "221 ")
                raw.close()
                wait_for(lambda: not in_use())

    def test_log_file_that_cannot_be_opened(self):
        srv = self.server({"LOGFILE": "/var/nonexistent/dir/log"})
        raw = srv.raw()
        self.assertEqual(raw.reply(),
                         "421-Could not open log file.\n421 Server disabled for security reasons.")
        self.assertTrue(raw.closed())

    def test_syslog(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            os.unlink("/dev/log")
        except FileNotFoundError:
            pass
        sock.bind("/dev/log")
        sock.settimeout(3)
        try:
            srv = self.server({"LOGFILE": "syslog"})
            f = srv.ftp()
            f.quit()
            got = []
            while not any("Quitting." in g for g in got):
                got.append(sock.recv(4096).decode())
        finally:
            sock.close()
            os.unlink("/dev/log")
        self.assertTrue(any(g.startswith("<30>") and "velmar[" in g and
                            "Successfully logged in as user 'alice'." in g for g in got), got)
        self.assertFalse(os.path.exists("/var/velmar.log"))

    def test_full_var_leaves_no_stale_slot(self):
        srv = self.server()
        sh("mount -t tmpfs -o size=4k tmpfs /var/run && "
           "(dd if=/dev/zero of=/var/run/fill bs=1k count=64 2>/dev/null; true)")
        try:
            for _ in range(3):
                f = srv.ftp()
                self.assertEqual(f.sendcmd("NOOP"), "200 OK")
                f.quit()
            self.assertEqual(in_use(), [])
            self.assertEqual(os.path.getsize("/var/run/velmarutmp") % 300, 0)
        finally:
            sh("umount /var/run")


if __name__ == "__main__":
    main()
