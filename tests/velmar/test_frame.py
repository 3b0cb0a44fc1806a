"""Command line, listening, admission, time-outs, SIGHUP, inetd mode and bad input."""
import os
import signal
import socket
import subprocess
import time

from harness import (USB, VELMAR, Raw, VelmarCase, config, in_use, listening, main, read,
                     reap, sh, velmar_pids, wait_for, write)

USAGE = """Usage: {0} [-h] [-i|-d|-D] [-c <filename>|-n] [-p <portnum>] [-k]
-h print this help
-i (default) run from inetd
-d daemon mode: fork() and run in TCP listen mode
-D run in TCP listen mode, but don't pre-fork()
-c read the config file named "filename" instead of /var/velmar.conf
-n no config file, use defaults
-p set the listened port of ftp server
-k check directory.
"""


def bridge():
    sh("ip link show br0 >/dev/null 2>&1 || (ip link add br0 type bridge && "
       "ip addr add 10.77.0.1/24 dev br0 && ip link set br0 up)")


class CommandLineTests(VelmarCase):
    def test_banner_and_usage(self):
        r = subprocess.run([VELMAR, "veskv"], capture_output=True, cwd="/")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"\r\n") and r.stdout.endswith(b".\n"))
        r = subprocess.run([VELMAR, "-x", "-h"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, USAGE.format(VELMAR), ""))

    def test_port_choice(self):
        cases = [("", [], 21), ("", ["-p", "2401"], 2401), ("2402", ["-p", "2403"], 2402)]
        for port, args, expect in cases:
            with self.subTest(port=port, args=args):
                write("/var/p.conf", 'global {\nPORT="%s"\n}\n' % port)
                p = subprocess.Popen([VELMAR, "-D", "-c", "/var/p.conf"] + args,
                                     stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(wait_for(lambda: listening(expect)))
                    r = Raw(expect)
                    self.assertEqual(r.reply(), "220 ")
                    r.close()
                finally:
                    p.kill()
                    p.wait()

    def test_missing_configuration_and_bind_failure(self):
        r = subprocess.run([VELMAR, "-D", "-c", "/var/none.conf"], capture_output=True)
        self.assertEqual((r.returncode, r.stderr), (1, b"421 Unable to open configuration file.\r\n"))
        srv = self.server()
        write("/var/dup.conf", config(srv.port))
        r = subprocess.run([VELMAR, "-D", "-c", "/var/dup.conf"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (1, "Bind failed: Address already in use\n"))

    def test_no_configuration_file(self):
        p = subprocess.Popen([VELMAR, "-D", "-n", "-p", "2404"])
        try:
            self.assertTrue(wait_for(lambda: listening(2404)))
            r = Raw(2404)
            self.assertEqual(r.reply(), "220 ")
            self.assertEqual(r.login(), "230 User logged in.")
        finally:
            p.kill()
            p.wait()

    def test_daemon_mode_detaches(self):
        write("/var/d.conf", config(2405))
        r = subprocess.run([VELMAR, "-d", "-c", "/var/d.conf"], timeout=5)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(wait_for(lambda: listening(2405)))
        pids = velmar_pids()
        self.assertEqual(len(pids), 1)
        stat = read("/proc/%d/stat" % pids[0]).rsplit(")", 1)[1].split()
        self.assertNotEqual(int(stat[3]), os.getsid(0))       # a session of its own
        self.assertNotEqual(int(stat[3]), pids[0])            # and no session leader
        r = Raw(2405)
        self.assertEqual(r.reply(), "220 ")
        r.close()
        os.kill(pids[0], signal.SIGKILL)
        wait_for(lambda: not listening(2405))
        reap()


class ConnectionTests(VelmarCase):
    def test_greeting_with_motd_and_addresses(self):
        bridge()
        write("/var/motd", "line one\nline two\n")
        srv = self.server({"HELLO_STRING": "%h at %i (%h)", "MOTD_GLOBAL": "/var/motd"})
        r = Raw(srv.port, host="10.77.0.1")
        self.assertEqual(r.reply(),
                         "220-line one\n220-line two\n220 gw.test at 10.77.0.1 (gw.test)")
        r6 = Raw(srv.port, host="::1", family=socket.AF_INET6)
        self.assertEqual(r6.reply().split("\n")[-1], "220 localhost6 at ::1 (localhost6)")
        self.assertEqual(r6.login(), "230 User logged in.")
        self.assertEqual(wait_for(in_use)[0]["host"], "::1")

    def test_sixteenth_connection_is_closed_without_greeting(self):
        srv = self.server()
        conns = []
        for i in range(15):
            r = srv.raw()
            self.assertTrue(r.reply().startswith("220"))
            if i < 5:
                r.login()
            conns.append(r)
        extra = srv.raw()
        self.assertTrue(extra.closed(2))
        self.assertEqual(extra.buf, b"")
        conns[0].cmd("QUIT")
        conns[0].close()

        def served():
            try:
                r = srv.raw(timeout=1)
                ok = r.reply().startswith("220")
                conns.append(r)
                return ok
            except (EOFError, OSError):
                return False
        self.assertTrue(wait_for(served, 3, 0.1))

    def test_session_end_is_seen_while_siblings_live(self):
        srv = self.server()
        a, b = srv.raw(), srv.raw()
        a.reply()
        b.reply()
        a.login()
        b.login()
        a.send("QUIT")
        self.assertEqual(a.reply(), "221 ")
        self.assertTrue(a.closed(1))
        self.assertEqual(b.cmd("NOOP"), "200 OK")

    def test_access_control_file(self):
        bridge()
        srv = self.server()
        home = ("10.77.0.1", socket.AF_INET)
        wan4 = ("127.0.0.1", socket.AF_INET)
        wan6 = ("::1", socket.AF_INET6)
        cases = [(None, {home: True, wan4: True, wan6: True}),
                 ("0 0 1 0 0 0 0 0\n", {home: True, wan4: False, wan6: False}),
                 ("0 0 0 1 0 0 0 0\n", {home: False, wan4: True, wan6: True}),
                 ("1 1 1", {home: True, wan4: False, wan6: False}),   # short file
                 ("", {home: False, wan4: False, wan6: False})]
        for content, expect in cases:
            if content is None:
                if os.path.exists("/var/AclServices.conf"):
                    os.unlink("/var/AclServices.conf")
            else:
                write("/var/AclServices.conf", content)
            for (addr, fam), allowed in expect.items():
                with self.subTest(acl=content, client=addr):
                    r = Raw(srv.port, host=addr, family=fam, source=addr)
                    if allowed:
                        self.assertTrue(r.reply().startswith("220"))
                    else:
                        self.assertTrue(r.closed(2))
                        self.assertEqual(r.buf, b"")
                    r.close()

    def test_control_timeout(self):
        srv = self.server({"CONTROL_TIMEOUT": "1", "LOGFILE": "/var/velmar.log"})
        r = srv.raw()
        r.reply()
        r.login()
        self.assertEqual(len(wait_for(in_use)), 1)
        start = time.time()
        self.assertEqual(r.reply(), "421 Kicked from the server due to control connection timeout.")
        self.assertLess(time.time() - start, 3)
        self.assertTrue(r.closed())
        self.assertEqual(in_use(), [])
        self.assertIn("Kicked from the server due to control connection timeout.",
                      read("/var/velmar.log"))
        # a line re-arms the time-out
        r = srv.raw()
        r.reply()
        for _ in range(3):
            time.sleep(0.6)
            self.assertEqual(r.cmd("SYST"), "215 UNIX Type: L8")

    def test_sighup_rereads_global_options(self):
        conf = '''global {
HELLO_STRING="old hello"
QUIT_MSG="old bye"
DENY_LOGIN="no"
}
'''
        srv = self.server(extra="")
        write("/var/velmar.conf", conf.replace("global {", 'global {\nPORT="%d"' % srv.port))
        srv.stop()
        self.servers.remove(srv)
        p = subprocess.Popen([VELMAR, "-D", "-c", "/var/velmar.conf"])
        try:
            self.assertTrue(wait_for(lambda: listening(srv.port)))
            a = Raw(srv.port)
            self.assertEqual(a.reply(), "220 old hello")
            a.login()
            b = Raw(srv.port)
            b.reply()
            session_a = wait_for(in_use)[0]["pid"]
            write("/var/velmar.conf", conf.replace("old", "new").replace(
                '"no"', '"yes"').replace("global {", 'global {\nPORT="%d"\nQUIT_MSGX="x"'
                                         % srv.port))
            os.kill(session_a, signal.SIGHUP)
            sessions = [x for x in velmar_pids() if x not in (p.pid, session_a)]
            for s in sessions:
                os.kill(s, signal.SIGHUP)
            os.kill(p.pid, signal.SIGHUP)
            time.sleep(0.3)
            self.assertEqual(a.cmd("QUIT"), "221 new bye")
            b.cmd("USER alice")
            self.assertEqual(b.cmd("PASS pw1"), "421 Login incorrect.")
            c = Raw(srv.port)
            self.assertEqual(c.reply(), "220 new hello")
        finally:
            p.kill()
            p.wait()


class InetdTests(VelmarCase):
    def run_super_server(self, cmd, port):
        p = subprocess.Popen(cmd, shell=True, stdin=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        self.assertTrue(wait_for(lambda: listening(port)))
        return p

    def stop_super_server(self, p):
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        for x in velmar_pids():
            os.kill(x, signal.SIGKILL)
        reap()

    def check_session(self, port, host="127.0.0.1", family=socket.AF_INET):
        r = Raw(port, host=host, family=family)
        self.assertEqual(r.reply(), "220 inetd")
        self.assertEqual(r.login(), "230 User logged in.")
        rec = wait_for(in_use)[0]
        self.assertEqual(rec["host"], host)
        self.assertEqual(r.cmd("QUIT"), "221 ")
        self.assertTrue(r.closed())

    def test_socat_and_tcpserver(self):
        write("/var/velmar.conf", config(0, {"HELLO_STRING": "inetd"}))
        p = self.run_super_server(
            "socat TCP-LISTEN:2410,reuseaddr,fork EXEC:'%s -i',nofork,stderr" % VELMAR, 2410)
        try:
            self.check_session(2410)
        finally:
            self.stop_super_server(p)
        p = self.run_super_server("tcpserver -q 127.0.0.1 2411 sh -c 'exec %s 2>&1'" % VELMAR, 2411)
        try:
            self.check_session(2411)
        finally:
            self.stop_super_server(p)

    def test_ipv6_through_a_super_server(self):
        write("/var/velmar.conf", config(0, {"HELLO_STRING": "inetd"}))
        script = '''
import os, socket
s = socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::1", 2412)); s.listen(5)
while True:
    c, _ = s.accept()
    if os.fork() == 0:
        for fd in (0, 1, 2): os.dup2(c.fileno(), fd)
        os.execv("%s", ["velmar", "-i"])
    c.close()
''' % VELMAR
        p = self.run_super_server("exec /usr/bin/python3 -c '%s'" % script.replace("'", "'\\''"), 2412)
        try:
            self.check_session(2412, "::1", socket.AF_INET6)
        finally:
            self.stop_super_server(p)

    def test_missing_configuration_in_inetd_mode(self):
        a, b = socket.socketpair()
        p = subprocess.Popen([VELMAR, "-c", "/var/none.conf"], stdin=b, stderr=b)
        b.close()
        self.assertEqual(p.wait(5), 1)
        self.assertEqual(a.recv(100), b"421 Unable to open configuration file.\r\n")


class BadInputTests(VelmarCase):
    def test_lines_of_every_shape(self):
        srv = self.server()
        write(USB + "/victim", "keep me")
        r = srv.raw()
        r.reply()
        r.send("USER alice", end=b"\n")            # LF alone
        self.assertEqual(r.reply(), "331 Password please.")
        r.send(b"PA\0SS pw1")                      # NUL bytes are dropped
        self.assertEqual(r.reply(), "230 User logged in.")
        r.send("NOOP " + "x" * 300 + " DELE usb1/victim")
        self.assertEqual(r.reply(), "500 Line too long.")
        r.send("x" * 5000)                         # in pieces, then its end
        self.assertEqual(r.reply(), "500 Line too long.")
        self.assertEqual(r.cmd("NOOP"), "200 OK")
        self.assertTrue(os.path.exists(USB + "/victim"))
        r.send("\u00e4\u00f6\u00fc".encode() + b"\xff\xfe")
        self.assertTrue(r.reply().startswith("500 Unknown command: \""))
        r.send("X" * 254)
        self.assertEqual(r.reply(), '500 Unknown command: "%s' % ("X" * 233))   # cut at 255
        self.assertEqual(r.cmd("SYST"), "215 UNIX Type: L8")

    def test_broken_configuration_files(self):
        texts = ["global {\nPORT=\"%d\"\n" + "A" * 3000 + "\n}\n{ { {\nuser {\n}\n",
                 "global{\nPORT=\"%d\"\n\"unclosed # hash\ndirectory \"/x {\n}\n}\n}\ngroup x\n",
                 "\0\0\0global {\nPORT=\"%d\"\n}\n"]
        for i, text in enumerate(texts):
            with self.subTest(i=i):
                port = 2420 + i
                write("/var/b.conf", text.replace("%d", str(port)))
                p = subprocess.Popen([VELMAR, "-D", "-c", "/var/b.conf", "-p", str(port)])
                try:
                    self.assertTrue(wait_for(lambda: listening(port) or p.poll() is not None))
                    r = Raw(port)
                    self.assertTrue(r.reply().startswith("220"))
                    self.assertEqual(r.login(), "230 User logged in.")
                finally:
                    p.kill()
                    p.wait()
                    for x in velmar_pids():
                        os.kill(x, signal.SIGKILL)
                    reap()

    def test_missing_files_named_in_configuration(self):
        srv = self.server({"MOTD_GLOBAL": "/nonexistent", "MOTD_USER": "/nonexistent",
                           "PATH_FTPUSERS": "/nonexistent", "HIDE_GROUP": "nosuchgroup",
                           "PRE_WRITE_SCRIPT": "/nonexistent/script"})
        r = srv.raw()
        self.assertEqual(r.reply(), "220 ")
        self.assertEqual(r.login(), "230 User logged in.")
        self.assertEqual(r.cmd("MKD usb1/d"), '257 "usb1/d" has been created.')


if __name__ == "__main__":
    main()
