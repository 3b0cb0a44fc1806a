"""LIST and NLST: formats, hidden names and groups, unreadable files, real clients."""
import os
import subprocess

from harness import USB, VelmarCase, main, sh, write


class ListingTests(VelmarCase):
    def listing(self, f, cmd):
        lines = []
        f.retrlines(cmd, lines.append)
        return lines

    def test_long_and_short_formats(self):
        sh("id verylongusername >/dev/null 2>&1 || useradd -M verylongusername")
        write(USB + "/plain", "12345")
        write(USB + "/.dot", "x")
        write(USB + "/long", "x")
        sh("chown verylongusername %s/long" % USB)
        os.symlink("plain", USB + "/link")
        os.mkdir(USB + "/dir")
        os.utime(USB + "/plain", (0, 1577664000))   # 2019-12-30, ISO week-year 2020
        os.mkfifo(USB + "/fifo")
        os.chmod(USB + "/fifo", 0o644)
        srv = self.server({"RESOLVE_UIDS": "yes"})
        f = srv.ftp()
        f.cwd("usb1")
        lines = self.listing(f, "LIST")
        by_name = {l.rsplit(" ", 1)[-1] if " -> " not in l else l.split(" -> ")[0].rsplit(" ", 1)[-1]: l
                   for l in lines}
        self.assertEqual(sorted(by_name), ["dir", "fifo", "link", "long", "plain"])
        self.assertRegex(by_name["plain"], r"^-rw-r--r--   1 alice    root     5 Dec 30  2019 plain$")
        self.assertRegex(by_name["long"], r"^-rw-r--r--   1 verylong root     1 ")
        self.assertRegex(by_name["link"], r"^lrwxrwxrwx   1 root     root     5 "
                         r"\w{3} [ \d]\d \d\d:\d\d link -> plain$")
        self.assertRegex(by_name["dir"], r"^drwxr-xr-x   2 root     root     \d+ \w{3} [ \d]\d \d\d:\d\d dir$")
        self.assertEqual(sorted(self.listing(f, "NLST")), ["dir", "fifo", "link", "long", "plain"])
        with_hidden = self.listing(f, "NLST -a")
        self.assertTrue({".", "..", ".dot", "plain"} <= set(with_hidden))
        self.assertEqual(self.listing(f, "NLST -la /usb1/p*"), ["plain"])
        self.assertEqual(self.listing(f, "NLST /usb1/.*"), [])      # "/." and "*": nothing
        self.assertEqual(self.listing(f, "LIST /usb1/plain")[0].rsplit(" ", 1)[-1], "/usb1/plain")
        self.assertEqual(self.listing(f, "NLST nothing*"), [])

    def test_hidden_groups_and_unreadable_files(self):
        write(USB + "/public", "x")
        write(USB + "/grouped", "x")
        sh("chgrp hidden %s/grouped" % USB)
        write(USB + "/private", "x")
        sh("chown root %s/private && chmod 600 %s/private" % (USB, USB))
        for options, expect in (({}, ["grouped", "public"]),
                                ({"HIDE_GROUP": "0,hidden"}, ["public"]),
                                ({"SHOW_NONREADABLE_FILES": "yes"}, ["grouped", "private", "public"])):
            with self.subTest(options=options):
                srv = self.server(options)
                f = srv.ftp()
                self.assertEqual(sorted(self.listing(f, "NLST usb1")), expect)
                self.assertEqual(len(self.listing(f, "LIST usb1")), len(expect))
                f.quit()
                srv.stop()
                self.servers.remove(srv)

    def test_clients_read_big_listings(self):
        os.mkdir(USB + "/many")
        for i in range(10000):
            open("%s/many/file%05d" % (USB, i), "w").close()
        srv = self.server()
        f = srv.ftp()
        self.assertEqual(len(self.listing(f, "NLST usb1/many")), 10000)
        r = subprocess.run(["curl", "-sS", "-m", "30", "-u", "alice:pw1",
                            "ftp://127.0.0.1:%d/usb1/many/" % srv.port], capture_output=True, text=True)
        self.assertEqual(r.stdout.count("\r\n") if "\r\n" in r.stdout else r.stdout.count("\n"), 10000)
        cmd = ("set ftp:ssl-allow no; set net:max-retries 1; open -u alice,pw1 -p %d 127.0.0.1; "
               "cls -l /usb1/many" % srv.port)
        r = subprocess.run(["lftp", "-c", cmd], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 10000)
        self.assertRegex(lines[0], r"^-rw-r--r-- +1 0 +0 +0 .* /usb1/many/file00000$")


if __name__ == "__main__":
    main()
