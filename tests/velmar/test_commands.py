"""The command table, file and directory commands, SITE, the USB-storage rule and the write scripts."""
import io
import os
import socket
import stat
import time

from harness import (ROOT, USB, VelmarCase, in_use, main, read, sh, wait_for, write)

FEAT = ("211-Extensions supported:\n XPWD\n EPRT\n EPSV\n ALLO\n APPE\n MDTM\n XCWD\n XCUP\n"
        " XMKD\n XRMD\n REST\n SIZE\n211 End")
NAMES = ("USER PASS XPWD PWD TYPE PORT EPRT PASV EPSV ALLO STOR APPE RETR LIST NLST SYST MDTM XCWD "
         "CWD XCUP CDUP DELE XMKD MKD XRMD RMD NOOP RNFR RNTO REST SIZE QUIT HELP STAT SITE FEAT "
         "ADMIN_LOGIN MGET MPUT").split()


def raw_reply_multi(r, code):
    """A reply whose continuation lines do not all begin with the code."""
    lines = [r.line()]
    while not (lines[-1].startswith(code + " ")):
        lines.append(r.line())
    return "\n".join(lines)


class TableTests(VelmarCase):
    def test_replies_of_the_command_table(self):
        srv = self.server({"ALLOWCOMMAND_DELE": "no", "ALLOWCOMMAND_XMKD": "no",
                           "QUIT_MSG": "Goodbye."})
        r = srv.raw()
        r.reply()
        self.assertEqual(r.cmd("SYST"), "215 UNIX Type: L8")
        self.assertEqual(r.cmd("FEAT"), "503 USER expected.")
        r.login()
        r.send("FEAT")
        self.assertEqual(raw_reply_multi(r, "211"), FEAT)
        self.assertEqual(r.cmd("HELP"), "\n".join(["214-The following commands are recognized."] +
                                                  ["214-" + n for n in NAMES] + ["214 End of help"]))
        cases = [
            ("HELP stor", "214 Syntax: <sp> pathname"),
            ("help EPSV", "214 Syntax: (returns address/post)"),
            ("pwd", '257 "/" is the current working directory.'),
            ("XPWD", '257 "/" is the current working directory.'),
            ("NOOPX", "200 OK"),
            ("ALLO 100", "200 OK"),
            ("TYPE a", "200 Transfer type changed to ASCII"),
            ("TYPE I", "200 Transfer type changed to BINARY"),
            ("TYPE E", "500 Type 'E' not supported."),
            ("REST 100", "350 Restarting at offset 100."),
            ("REST 5000000000", "350 Restarting at offset 5000000000."),
            ("ABOR", '500 Unknown command: "ABOR"'),
            ("AUTH TLS", '500 Unknown command: "AUTH TLS"'),
            ("RNTO x", "503 RNFR before RNTO expected."),
            ("DELE x", "550 The command 'DELE' is disabled."),
            ("XMKD x", "550 The command 'XMKD' is disabled."),
            ("MKD usb1/m", '257 "usb1/m" has been created.'),
            ("SITE FOO", "550 Unknown command: 'SITE FOO'."),
            ("SITE md5 x", "550 Unknown command: 'SITE md5 x'."),
            ("SITE CHMOD", "550 Unknown command: 'SITE CHMOD'."),
            ("SITE chmod 600", "550 Usage: SITE CHMOD <permissions> <filename>"),
            ("SITE CHOWN 0", "550 Usage: SITE CHOWN <owner>[.<group>] <filename>"),
            ("SITE help", "211-Possible usages for SITE command:\n211-site chmod <mask> <filename>\n"
                          "211-site chown <owner> <filename>\n211 site md5 <filename>"),
        ]
        for line, expect in cases:
            with self.subTest(line=line):
                self.assertEqual(r.cmd(line), expect)
        r.send("HELP nosuch")          # no reply at all
        self.assertEqual(r.cmd("NOOP"), "200 OK")
        self.assertEqual(r.cmd("QUIT"), "221 Goodbye.")

    def test_long_reply_is_cut(self):
        srv = self.server()
        deep = USB + "/" + "/".join(["d" * 60] * 5)
        os.makedirs(deep)
        r = srv.raw()
        r.reply()
        r.login()
        for part in deep[len(ROOT):].split("/")[1:]:
            self.assertEqual(r.cmd("CWD " + part), "250 OK")
        r.send("PWD")
        line = r.line()
        self.assertEqual(len(line), 255)
        self.assertTrue(line.startswith('257 "/usb1/ddd'))

    def test_site_disabled(self):
        srv = self.server({"ENABLE_SITE": "no"})
        f = srv.ftp()
        with self.assertRaisesRegex(Exception, "^550 SITE commands are disabled.$"):
            f.sendcmd("SITE HELP")


class FileCommandTests(VelmarCase):
    def test_directories(self):
        srv = self.server()
        f = srv.ftp()
        for d in ("usb1/a/b", "usb1/c"):
            os.makedirs(ROOT + "/" + d)
        f.cwd("usb1/a")
        f.cwd("b")
        f.cwd("..")
        f.cwd("../c/.")
        self.assertEqual(f.pwd(), "/usb1/c")
        with self.assertRaisesRegex(Exception, "^451 Error: No such file or directory.$"):
            f.cwd("missing")
        self.assertEqual(f.pwd(), "/usb1/c")   # the old directory is kept
        self.assertEqual(f.sendcmd("CDUP"), "250 OK")
        self.assertEqual(f.sendcmd("XCUP"), "250 OK")
        self.assertEqual(f.sendcmd("CDUP"), "250 OK")
        self.assertEqual(f.pwd(), "/")
        self.assertEqual(f.sendcmd("MKD usb1/new"), '257 "usb1/new" has been created.')
        self.assertEqual(stat.S_IMODE(os.stat(USB + "/new").st_mode), 0o755)
        with self.assertRaisesRegex(Exception, "^451 Error: File exists.$"):
            f.sendcmd("MKD usb1/new")
        self.assertEqual(f.sendcmd("RMD usb1/new"), "250 OK")
        with self.assertRaisesRegex(Exception, "^451 Error: No such file or directory.$"):
            f.sendcmd("XRMD usb1/new")

    def test_files(self):
        srv = self.server()
        f = srv.ftp()
        write(USB + "/one", "12345")
        os.utime(USB + "/one", (0, 1577836800 + 3661))   # 2020-01-01 01:01:01 UTC
        self.assertEqual(f.sendcmd("SIZE usb1/one"), "213 5")
        self.assertEqual(f.sendcmd("MDTM usb1/one"), "213 20200101010101")
        with self.assertRaisesRegex(Exception, "^550 Error: No such file or directory.$"):
            f.sendcmd("SIZE usb1/none")
        with self.assertRaisesRegex(Exception, "^550 Error while determining the modification "
                                    "time: No such file or directory$"):
            f.sendcmd("MDTM usb1/none")
        self.assertEqual(f.sendcmd("RNFR usb1/one"), "350 File exists, ready for destination name")
        self.assertEqual(f.sendcmd("RNTO usb1/two"), "250 OK")
        write(USB + "/three", "x")
        f.sendcmd("RNFR usb1/two")
        with self.assertRaisesRegex(Exception, "^550 Error: file exists.$"):
            f.sendcmd("RNTO usb1/three")
        with self.assertRaisesRegex(Exception, "^503 RNFR before RNTO expected.$"):
            f.sendcmd("RNTO usb1/four")
        with self.assertRaisesRegex(Exception, "^451 Error: No such file or directory.$"):
            f.sendcmd("RNFR usb1/none")
        self.assertEqual(f.sendcmd("DELE usb1/two"), "200 OK")
        with self.assertRaisesRegex(Exception, "^451 Error: No such file or directory.$"):
            f.sendcmd("DELE usb1/two")
        self.assertEqual(sorted(os.listdir(USB)), ["three"])
        os.truncate(USB + "/three", 5 * 1024 ** 3)          # sparse, larger than 4 GiB
        self.assertEqual(f.sendcmd("SIZE usb1/three"), "213 %d" % (5 * 1024 ** 3))
        f.sendcmd("TYPE I")
        f.putcmd("STAT usb1/three")
        lines = [f.getline() for _ in range(3)]
        self.assertEqual(lines[0], "213-Status of usb1/three:")
        self.assertRegex(lines[1], r"^-rw-r--r--   1 \d+ +0        %d \w{3} [ \d]\d [ \d]\d:\d\d "
                         r"/usb1/three$" % (5 * 1024 ** 3))
        self.assertEqual(lines[2], "213 End of Status.")

    def test_site_chmod_and_chown(self):
        srv = self.server({"FILE_AUTH": "/var/ftp/pw"})
        f = srv.ftp("dave", "secret")          # runs as root: chown is possible
        write(USB + "/with blanks", "x")
        self.assertEqual(f.sendcmd("SITE CHMOD 600 %s/with blanks" % USB), "200 CHMOD successful.")
        self.assertEqual(stat.S_IMODE(os.stat(USB + "/with blanks").st_mode), 0o600)
        self.assertEqual(f.sendcmd("site chmod 4755 %s/with blanks" % USB), "200 CHMOD successful.")
        self.assertEqual(stat.S_IMODE(os.stat(USB + "/with blanks").st_mode), 0o755)
        write(USB + "/f", "x")
        os.chown(USB + "/f", 0, 0)
        self.assertEqual(f.sendcmd("SITE CHOWN 1234 %s/f" % USB), "200 CHOWN successful.")
        st = os.stat(USB + "/f")
        self.assertEqual((st.st_uid, st.st_gid), (1234, 0))
        self.assertEqual(f.sendcmd("SITE CHOWN 4321.77 %s/f" % USB), "200 CHOWN successful.")
        st = os.stat(USB + "/f")
        self.assertEqual((st.st_uid, st.st_gid), (4321, 77))
        with self.assertRaisesRegex(Exception, "^550 User 'alice' not found.$"):
            f.sendcmd("SITE CHOWN alice %s/f" % USB)
        with self.assertRaisesRegex(Exception, "^550 Group 'staff' not found.$"):
            f.sendcmd("SITE CHOWN 0.staff %s/f" % USB)
        with self.assertRaisesRegex(Exception, "^550 Error: No such file or directory.$"):
            f.sendcmd("SITE CHMOD 600 %s/none" % USB)

    def test_chown_by_name_with_resolved_ids(self):
        srv = self.server({"RESOLVE_UIDS": "yes", "DO_CHROOT": "no"})
        f = srv.ftp()
        write(USB + "/mine", "x")
        sh("chown alice %s/mine" % USB)
        # as alice only her own group is allowed; names are read from /etc/passwd
        gid = int(sh("id -g alice").stdout)
        self.assertEqual(f.sendcmd("SITE CHOWN alice.alice %s/mine" % USB), "200 CHOWN successful.")
        self.assertEqual(os.stat(USB + "/mine").st_gid, gid)
        with self.assertRaisesRegex(Exception, "^550 Error: Operation not permitted.$"):
            f.sendcmd("SITE CHOWN root %s/mine" % USB)


class UsbRuleTests(VelmarCase):
    """-k: writes only inside a top-level directory whose name holds "usb"."""

    def session(self, extra_args=("-k",)):
        write(ROOT + "/pw", "erin * x /usb1\n")
        srv = self.server({"FILE_AUTH": "/pw", "INITIAL_CHROOT": ROOT}, args=extra_args)
        return srv.ftp("erin", "x")

    def test_writes_by_location(self):
        os.makedirs(ROOT + "/data", exist_ok=True)
        write(ROOT + "/data/file", "x")
        write(USB + "/file", "x")
        os.symlink("/", USB + "/up")                 # on the stick, pointing out of it
        os.symlink("/data/file", USB + "/uplink")
        f = self.session()
        cases = [
            ("MKD /usb1/new", '257 "/usb1/new" has been created.'),
            ("MKD /usb1/new/deeper", '257 "/usb1/new/deeper" has been created.'),
            ("MKD /top", "451 Error: Only support create directory in USB storage (directory "
                         "beginning with usb)."),
            ("MKD /usb2", "451 Error: Only support create directory in USB storage (directory "
                          "beginning with usb)."),
            ("MKD /usb1/../top", "451 Error: Only support create directory in USB storage "
                                 "(directory beginning with usb)."),
            ("MKD /usb1/up/escaped", "451 Error: Only support create directory in USB storage "
                                     "(directory beginning with usb)."),
            ("RNFR /data/file", "451 Error:\tOnly support to rename file(or directory) in USB storage ."),
            ("RNFR /usb1/file", "350 File exists, ready for destination name"),
            ("RNTO /data/moved", "451 Error:\tOnly support to rename file(or directory) in USB storage ."),
            ("DELE /data/file", "550 Error: Only support write operation in USB storage device!"),
            ("DELE /usb1/up/data/file", "550 Error: Only support write operation in USB storage device!"),
            ("RMD /data", "550 Error: Only support write operation in USB storage device!"),
            ("SITE CHMOD 777 /data/file", "550 Error: Only support write operation in USB storage device!"),
            ("SITE CHMOD 600 /usb1/uplink", "550 Error: Only support write operation in USB storage device!"),
            ("SITE CHOWN 0 /usb1/up/data/file", "550 Error: Only support write operation in USB storage device!"),
            ("SITE CHMOD 600 /usb1/file", "200 CHMOD successful."),
            ("RNFR /usb1/file", "350 File exists, ready for destination name"),
            ("RNTO /usb1/renamed", "250 OK"),
            ("DELE /usb1/uplink", "200 OK"),          # removes the link itself
        ]
        for line, expect in cases:
            with self.subTest(line=line):
                try:
                    got = f.sendcmd(line)
                except Exception as e:     # noqa: BLE001 - error replies are compared
                    got = str(e)
                self.assertEqual(got, expect)
        self.assertTrue(os.path.isdir(USB + "/new/deeper"))
        self.assertFalse(os.path.exists(ROOT + "/top"))
        self.assertFalse(os.path.exists(ROOT + "/escaped"))
        self.assertTrue(os.path.exists(ROOT + "/data/file"))
        self.assertEqual(stat.S_IMODE(os.stat(ROOT + "/data/file").st_mode), 0o644)

    def test_uploads_outside_end_the_session(self):
        os.symlink("/", USB + "/up")
        write(ROOT + "/target", "original")
        os.symlink("/target", USB + "/tlink")
        for path in ("/outside", "/usb1/up/outside", "/usb1/tlink"):
            for verb in ("STOR", "APPE"):
                with self.subTest(verb=verb, path=path):
                    f = self.session()
                    f.voidcmd("TYPE I")
                    with self.assertRaises(Exception) as cm:
                        f.storbinary("%s %s" % (verb, path), io.BytesIO(b"evil"))
                    msg = str(cm.exception)
                    self.assertTrue(msg.startswith("553 Error: mapped ") and
                                    msg.endswith(". Only support write operation in USB storage "
                                                 "device!"), msg)
                    with self.assertRaises((EOFError, OSError)):
                        f.voidcmd("NOOP")
                    for s in self.servers:
                        s.stop()
                    self.servers = []
        self.assertFalse(os.path.exists(ROOT + "/outside"))
        self.assertEqual(read(ROOT + "/target"), "original")
        f = self.session()
        f.storbinary("STOR /usb1/inside", io.BytesIO(b"fine"))
        self.assertEqual(read(USB + "/inside"), "fine")

    def test_without_k_every_path_is_writable(self):
        f = self.session(extra_args=())
        self.assertEqual(f.sendcmd("MKD /top"), '257 "/top" has been created.')
        os.rmdir(ROOT + "/top")


class WriteScriptTests(VelmarCase):
    def test_scripts_run_as_programs_with_null_descriptors(self):
        log = "/var/scripts.log"
        for name in ("pre", "post"):
            write("/var/%s.py" % name, """#!/usr/bin/python3
import os, sys
fds = []
for x in os.listdir("/proc/self/fd"):
    try:
        fds.append("%%s=%%s" %% (x, os.readlink("/proc/self/fd/" + x)))
    except OSError:
        pass
with open("%s", "a") as f:
    f.write("%s|%%s|%%d|%%s\\n" %% (sys.argv[1], len(sys.argv), ",".join(sorted(fds))))
print("to-stdout")
sys.stderr.write("to-stderr\\n")
sys.stdin.read()
""" % (log, name), 0o755)
        srv = self.server({"FILE_AUTH": "/var/ftp/pw", "PRE_WRITE_SCRIPT": "/var/pre.py",
                           "POST_WRITE_SCRIPT": "/var/post.py"})
        f = srv.ftp("erin", "x")
        f.sendcmd("MKD %s/d" % USB)
        f.storbinary("STOR %s/d/f" % USB, io.BytesIO(b"data"))
        f.sendcmd("SITE CHMOD 600 %s/d/f" % USB)
        f.sendcmd("RNFR %s/d/f" % USB)
        f.sendcmd("RNTO %s/d/g;rm -rf x" % USB)
        f.sendcmd("DELE %s/d/g;rm -rf x" % USB)
        f.sendcmd("RMD %s/d" % USB)
        self.assertEqual(f.sendcmd("NOOP"), "200 OK")     # nothing of the scripts reached us
        nulls = "0=/dev/null,1=/dev/null,2=/dev/null"
        expect = []
        for p in (USB + "/d", USB + "/d/f", USB + "/d/f", USB + "/d/g;rm -rf x",
                  USB + "/d/g;rm -rf x", USB + "/d"):
            expect += ["pre|%s|2|%s" % (p, nulls), "post|%s|2|%s" % (p, nulls)]
        self.assertEqual(read(log).splitlines(), expect)

    def test_missing_script_is_logged(self):
        srv = self.server({"FILE_AUTH": "/var/ftp/pw", "POST_WRITE_SCRIPT": "/var/none.sh",
                           "LOGFILE": "/var/velmar.log"})
        f = srv.ftp("erin", "x")
        f.sendcmd("MKD %s/d" % USB)
        self.assertTrue(wait_for(lambda: "Error trying to run script: /var/none.sh\n" in
                                 read("/var/velmar.log")))


if __name__ == "__main__":
    main()
