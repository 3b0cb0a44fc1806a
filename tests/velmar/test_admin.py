"""The administrative login and its commands."""
import socket
import subprocess
import time

from harness import VELMAR, Raw, VelmarCase, config, hash_sha512, in_use, main, wait_for, write

ADMIN = "adminpw"


class AdminTests(VelmarCase):
    def admin(self, srv):
        r = srv.raw()
        r.reply()
        self.assertEqual(r.cmd("ADMIN_LOGIN %s rootpw" % ADMIN), "230 Administrative login successful.")
        return r

    def inetd_session(self, options, *lines):
        """One session on a real TCP connection handed over as by a super-server."""
        write("/var/velmar.conf", config(0, options))
        l = socket.socket()
        l.bind(("127.0.0.1", 0))
        l.listen(1)
        c = socket.create_connection(l.getsockname())
        s, _ = l.accept()
        p = subprocess.Popen([VELMAR, "-i"], stdin=s, stderr=s)
        s.close()
        c.settimeout(5)
        c.sendall(b"".join(l.encode() + b"\r\n" for l in lines))
        got = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            got += chunk
        return p.wait(5), got.decode()

    def test_failed_logins_end_with_status_1(self):
        opts = {"ADMIN_PASS": hash_sha512(ADMIN)}
        for options, line in ((opts, "ADMIN_LOGIN %s" % ADMIN),
                              (opts, "ADMIN_LOGIN wrong rootpw"),
                              (opts, "ADMIN_LOGIN %s wrongroot" % ADMIN),
                              (dict(opts, ANONYMOUS_USER="yes"), "ADMIN_LOGIN %s wrongroot" % ADMIN),
                              ({}, "ADMIN_LOGIN x y")):
            with self.subTest(line=line, options=options):
                status, text = self.inetd_session(options, line)
                self.assertEqual(status, 1)
                self.assertTrue(text.endswith("\r\n421 Login incorrect.\r\n"), text)
        status, text = self.inetd_session(dict(opts, ALLOWCOMMAND_ADMIN_LOGIN="no"), "ADMIN_LOGIN a b",
                                          "QUIT")
        self.assertEqual(status, 0)
        self.assertIn("550 The command 'ADMIN_LOGIN' is disabled.", text)
        status, text = self.inetd_session(opts, "ADMIN_LOGIN %s rootpw" % ADMIN, "ADMIN_QUIT")
        self.assertEqual(status, 0)
        self.assertIn("230 Administrative login successful.", text)

    def test_commands_of_the_administrative_connection(self):
        srv = self.server({"ADMIN_PASS": hash_sha512(ADMIN), "CONTROL_TIMEOUT": "1"})
        users = [srv.raw(), srv.raw(), srv.raw()]
        for u in users:
            u.reply()
        users[0].login()
        users[1].login("carol")
        recs = wait_for(lambda: len(in_use()) == 2 and in_use())
        r = self.admin(srv)
        self.assertEqual(r.cmd("NOOP"), '500 Unknown command: "NOOP"')
        self.assertEqual(r.cmd("admin_getconf"), "500 Not implemented yet.")
        r.send("ADMIN_WHO")
        lines = [r.line() for _ in range(4)]
        self.assertEqual(lines[0], "200-User listing follows.")
        self.assertEqual(lines[1], "200-PID       User           Host                Login time")
        for line, rec in zip(lines[2:], recs):
            prefix = "200-%-10d%-15s%-20s" % (rec["pid"], rec["user"], rec["host"])
            self.assertEqual(line[:len(prefix)], prefix)
            self.assertRegex(line[len(prefix):], r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertEqual(r.line(), "200 User listing finished.")
        self.assertEqual(r.cmd("ADMIN_KICK x"), "500 Error: Given PID is not valid.")
        self.assertEqual(r.cmd("ADMIN_KICK 1"), "500 Error: The given PID does not belong to velmar.")
        self.assertEqual(r.cmd("ADMIN_KICK %d" % recs[0]["pid"]), "200 OK")
        self.assertTrue(users[0].closed())
        self.assertTrue(wait_for(lambda: [x["pid"] for x in in_use()] == [recs[1]["pid"]]))
        time.sleep(1.5)   # the users' control time-out does not apply here
        self.assertEqual(r.cmd("ADMIN_QUIT"), "221 See you later...")
        self.assertTrue(r.closed())

    def test_following_the_status_log(self):
        srv = self.server({"ADMIN_PASS": hash_sha512(ADMIN)})
        r = self.admin(srv)
        self.assertEqual(r.cmd("ADMIN_LOG"), "200 Starting logfile transmission.")
        other = srv.raw()
        other.reply()
        other.login()
        other.cmd("SYST")
        text = ""
        while "215 UNIX Type: L8" not in text:
            text += r.line() + "\n"
        self.assertRegex(text, r"\d+ 2 0 USER alice\n\d+ 3 1 331 Password please.\n\d+ 2 0 PASS\n")
        self.assertNotIn("pw1", text)
        self.assertIn(" 2 0 SYST\n", text)
        r.send("ADMIN_WHO")             # works while following
        while r.line() != "200 User listing finished.":
            pass
        r.send("ADMIN_STOPLOG")
        rest = []
        while not rest or not rest[-1].startswith("202"):
            rest.append(r.line())
        self.assertIn("201 Stopping logfile transmission.", rest)
        self.assertEqual(rest[-1], "202 Logfile transmission stopped.")
        self.assertEqual(r.cmd("ADMIN_GETCONF"), "500 Not implemented yet.")


if __name__ == "__main__":
    main()
