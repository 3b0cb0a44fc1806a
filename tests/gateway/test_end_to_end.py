"""End to end: the gateway in a box, headless, driven by real clients.

One box for the whole module, as a user would run it: boot, then FTP from
"this machine" (the sandbox) with Python's ftplib and curl, diagnostics and
modem requests at the box's console, then power-off by SIGINT (Ctrl-C), after
which nothing of the box may be left.
"""
import ftplib
import io
import os
import re
import subprocess
import unittest

from gatewaybox import GATEWAY, PROVIDER, SERVER, HeadlessBox, leftovers, private_tmp

PASSWORD = "box-test-pw"
USB_REFUSAL = "553 Error: mapped /outside.bin. Only support write operation in USB storage device!"


def login():
    ftp = ftplib.FTP(GATEWAY, timeout=10)
    ftp.login("ftpuser", PASSWORD)
    return ftp


class GatewayBox(unittest.TestCase):
    box = None

    @classmethod
    def setUpClass(cls):
        private_tmp()
        cls.before = leftovers()
        cls.box = HeadlessBox("--ftp-password", PASSWORD, "--timeout", "150")
        if not cls.box.wait_output(r"Please press Enter to activate this console\. ", 20):
            raise AssertionError("no console:\n%s\n%s" % (cls.box.console(), cls.box.messages()))
        cls.box.send("\n")

    @classmethod
    def tearDownClass(cls):
        cls.box.stop()

    def console(self, command, status=0, timeout=30):
        got, out = self.box.run(command, timeout)
        self.assertEqual(got, status, "%s:\n%s" % (command, out))
        return out

    def test_1_boot(self):
        self.assertRegex(self.box.console(), r"init started: Zarvex v[\d.]+")
        self.assertIn("rcS: the gateway is up", self.box.console())
        ps = self.console("ps")
        self.assertRegex(ps, r"(?m)^\s+1 root .* init\s*$")
        self.assertRegex(ps, r"(?m) velmar -d -k\s*$")
        self.assertRegex(ps, r"(?m) tarnell\s*$")
        self.assertIn("inet addr:198.51.100.1  Bcast:198.51.100.255  Mask:255.255.255.0",
                      self.console("ifconfig br0"))
        self.assertRegex(self.console("route -n"), r"(?m)^0\.0\.0\.0\s+203\.0\.113\.1\s+0\.0\.0\.0\s+UG\s.*wan0$")
        mounts = self.console("mount")
        for point in ("/var type tmpfs", "/tmp type tmpfs", "/mnt/usb1_1 ", "/dev/pts type devpts"):
            self.assertIn(point, mounts)

    def test_2_ftp_upload_into_usb_storage(self):
        data = os.urandom(300 * 1024)
        ftp = ftplib.FTP(GATEWAY, timeout=10)
        self.assertEqual(ftp.getwelcome(), "220 Gateway FTP server at %s ready." % GATEWAY)
        ftp.login("ftpuser", PASSWORD)
        ftp.cwd("usb1_1")
        self.assertEqual(ftp.storbinary("STOR photo.bin", io.BytesIO(data)), "226 File transmission successful.")
        back = io.BytesIO()
        ftp.retrbinary("RETR photo.bin", back.write)
        self.assertEqual(back.getvalue(), data)
        ftp.quit()
        # A second client: curl, into a new directory of the stick.
        r = subprocess.run(["curl", "-sS", "--ftp-create-dirs", "-T", "-",
                            "ftp://ftpuser:%s@%s/usb1_1/docs/note.txt" % (PASSWORD, GATEWAY)],
                           input=b"hello from curl\n", capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Inside: on the mounted volume and so on the stick itself.
        listing = self.console("ls -l /usb/sda1 /usb/sda1/docs")
        self.assertRegex(listing, r"(?m)\s%d\s.*photo\.bin$" % len(data))
        self.assertRegex(listing, r"(?m)\s16\s.*note\.txt$")
        self.assertEqual(self.console("cat /mnt/usb1_1/docs/note.txt"), "hello from curl\n")

    def test_3_ftp_refuses_writes_outside_usb_storage(self):
        ftp = login()
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.storbinary("STOR /outside.bin", io.BytesIO(b"x" * 100))
        self.assertEqual(str(refused.exception), USB_REFUSAL)
        with self.assertRaises((EOFError, OSError)):   # the refusal ends the connection
            ftp.voidcmd("NOOP")
        ftp.close()
        r = subprocess.run(["curl", "-sS", "-T", "-", "ftp://ftpuser:%s@%s/elsewhere.txt" % (PASSWORD, GATEWAY)],
                           input=b"no\n", capture_output=True)
        self.assertEqual(r.returncode, 25, r.stderr)   # curl: upload refused
        self.assertEqual(self.console("ls /mnt"), "usb1_1\n")
        with ftplib.FTP(GATEWAY, timeout=10) as ftp, self.assertRaises(ftplib.error_perm) as wrong:
            ftp.login("ftpuser", "not-the-password")
        self.assertEqual(str(wrong.exception), "530 Login incorrect.")

    def test_4_ftp_access_rules_for_the_home_network(self):
        # Third number 0: no FTP from the home network (this machine is in
        # br0's subnet), the connection is closed without a greeting.
        self.console('echo "1 1 0 0 0 0 0 0" > /var/AclServices.conf')
        ftp = ftplib.FTP(timeout=10)
        with self.assertRaises((EOFError, OSError)):
            ftp.connect(GATEWAY)
        ftp.close()
        self.console('echo "1 1 1 0 0 0 0 0" > /var/AclServices.conf')
        login().quit()

    def test_5_ping_diagnostic(self):
        out = self.console("ping -c 3 -w %s; cat /var/pingStats; ls /var" % SERVER)
        self.assertIn("3 packets transmitted, 3 packets received, 0% packet loss", out)
        stats = out[out.index("round-trip"):].split("\n", 1)[1]
        self.assertRegex(stats, r"^1\nHost = %s\nSent = 3\nReceive = 3\nLost = 0\n"
                                r"Min = \d+\.\d{3} ms\nMax = \d+\.\d{3} ms\nAverage = \d+\.\d{3} ms\n"
                         % re.escape(SERVER))
        self.assertNotIn("pingPid", stats)
        # No answer: the provider cannot reach the address.
        status, out = self.box.run("ping -c 2 -W 1 -w 203.0.113.99; echo \"ping $?\"; cat /var/pingStats")
        self.assertIn("ping 1\n", out)
        self.assertTrue(out.endswith("1\nHost = 203.0.113.99\nSent = 2\nReceive = 0\nLost = 100\n"
                                     "Min = 4294967.295 ms\nMax = 4294967.295 ms\nAverage = 4294967.295 ms\n"), out)

    def test_6_traceroute_diagnostic(self):
        out = self.console("traceroute -D %s; cat /var/TRStats; ls /var" % SERVER)
        self.assertRegex(out, r"(?m)^ 1  \S+ \(%s\)" % re.escape(PROVIDER))
        self.assertRegex(out, r"(?m)^ 2  \S+ \(%s\)" % re.escape(SERVER))
        stats = out[out.index("\n0\nResponseTime:") + 1:]
        self.assertRegex(stats, r"^0\nResponseTime: \d+ ms\nRouteHopsNumber:2\n"
                                r"hop: 1\nHopHost: \S+\nHopHostAddress: %s\nHopErrorCode: 0\nHopRTTimes: \d+,\d+,\d+\n"
                                r"hop: 2\nHopHost: \S+\nHopHostAddress: %s\nHopErrorCode: 3\nHopRTTimes: \d+,\d+,\d+\n"
                         % (re.escape(PROVIDER), re.escape(SERVER)))
        self.assertNotIn("TRPid", stats)

    def test_7_at_command_through_the_queues(self):
        # The stick's bring-up takes about half a minute from boot.
        self.console('i=0; while [ "$(cat /var/at/tarnell_status)" != 1 ] && [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done;'
                     ' cat /var/at/tarnell_status', timeout=70)
        answer = self.console("atclient -e +CSQ AT+CSQ")
        self.assertIn("result=2\n", answer)            # OK
        self.assertIn("expect=+CSQ\ndata=+CSQ: 20,99\n", answer)
        self.assertIn("result=5\n", self.console("atclient ATI"))   # the stick answers ERROR
        files = self.console("ls /var/at").split()
        for name in ("tarnell.pid", "hspa_sim_info", "datastatics", "umts_state", "tarnell_status", "tdconnstatus"):
            self.assertIn(name, files)
        self.assertEqual(self.console("cat /var/at/datastatics"),
                         "CurrentUpstreamRate=0Bps\nCurrentDownstreamRate=0Bps\nUpLoadData=0B\nDownLoadData=0B\n")
        self.assertRegex(self.console("cat /var/at/hspa_sim_info"),
                         r"^CardKind=\S+\nSimPinPukStatus=\d+\nPinPukTimes=\d+\nBoardNum=\d+\n$")
        pid = self.console("cat /var/at/tarnell.pid").strip()
        self.assertRegex(self.console("ps"), r"(?m)^\s+%s root .* tarnell\s*$" % pid)

    def test_9_power_off_leaves_nothing(self):
        self.assertEqual(self.box.stop(), 0, self.box.messages())
        console = self.box.console()
        for line in ("rcK: servers stopped", "The system is going down NOW!",
                     "Sending SIGTERM to all processes", "Requesting system poweroff"):
            self.assertIn(line, console)
        self.assertIn("the box has powered off", self.box.messages())
        self.assertEqual(leftovers(), self.before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
