"""Inherited listening sockets (-s) and the idle exit after 60 quiet seconds."""
import socket
import subprocess
import time

from harness import VELMAR, Raw, VelmarCase, config, main, write


class IdleExitTests(VelmarCase):
    def test_inherited_sockets_and_idle_exit(self):
        s4 = socket.socket()
        s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s4.bind(("127.0.0.1", 2450))
        s4.listen(5)
        s6 = socket.socket(socket.AF_INET6)
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s6.bind(("::1", 2450))
        s6.listen(5)
        write("/var/velmar.conf", config(9999, {"HELLO_STRING": "inherited"}))
        start = time.time()
        p = subprocess.Popen([VELMAR, "-D", "-s", str(s4.fileno()), "-s", str(s6.fileno())],
                             pass_fds=(s4.fileno(), s6.fileno()))
        s4.close()
        s6.close()
        try:
            for host, fam in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
                r = Raw(2450, host=host, family=fam)
                self.assertEqual(r.reply(), "220 inherited")
                self.assertEqual(r.login(), "230 User logged in.")
                self.assertEqual(r.cmd("QUIT"), "221 ")
                r.close()
            self.assertEqual(p.wait(timeout=80), 0)
            self.assertGreater(time.time() - start, 55)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
