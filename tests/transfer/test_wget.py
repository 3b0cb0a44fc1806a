"""wget against real servers in the sandbox's namespace: nginx (GET, ranges,
404, Basic, redirect chains, PUT, HTTPS with a test CA), lighttpd (Digest
with qop=auth), openssl s_server (certificate checks, TLS versions), and a
scripted server for exact request bytes and what no real server does on
demand. Names come from dnsmasq on the loopback address."""
import ctypes
import ctypes.util
import gzip
import hashlib
import os
import socket
import subprocess
import threading
import time

import netlab
from netlab import applet, path, sh

PLAIN = 8080
TLS = 8443


def write(name, data, mode="wb"):
    with open(path(name), mode) as f:
        f.write(data)
    return path(name)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


def make_certificates():
    """A test CA, a server certificate for files.test and 127.0.0.1, one for
    another name, an expired one, and one from an unknown CA."""
    d = path("pki")
    os.makedirs(d, exist_ok=True)
    key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    sh("cd %s && openssl req -x509 %s -keyout ca.key -out ca.crt -subj /CN=TestCA -days 3 "
       "&& openssl req -x509 %s -keyout other-ca.key -out other-ca.crt -subj /CN=OtherCA -days 3"
       % (d, key, key))

    def leaf(name, san, ca="ca", days=3):
        sh("cd %s && openssl req %s -keyout %s.key -out %s.csr -subj /CN=%s && "
           "printf 'subjectAltName=%s\\n' > %s.ext && "
           "openssl x509 -req -in %s.csr -CA %s.crt -CAkey %s.key -CAcreateserial -out %s.crt "
           "-days %d -extfile %s.ext" % (d, key, name, name, name, san, name, name, ca, ca, name,
                                         days, name))
    leaf("good", "DNS:files.test,IP:127.0.0.1")
    leaf("wrongname", "DNS:other.test")
    leaf("expired", "DNS:files.test", days=-1)
    leaf("unknown", "DNS:files.test", ca="other-ca")
    # The client's CA store (its default path, inside the sandbox's /etc copy).
    os.makedirs("/etc/ssl/certs", exist_ok=True)
    sh("cp %s/ca.crt /etc/ssl/certs/ca-certificates.crt" % d)
    return d


NGINX_CONF = """
daemon off;
user root;
worker_processes 1;
error_log %(w)s/nginx-error.log;
pid %(w)s/nginx.pid;
events {}
http {
  access_log %(w)s/nginx-access.log;
  client_body_temp_path %(w)s/nginx-body;
  proxy_temp_path %(w)s/nginx-proxy;
  fastcgi_temp_path %(w)s/nginx-fcgi;
  uwsgi_temp_path %(w)s/nginx-uwsgi;
  scgi_temp_path %(w)s/nginx-scgi;
  server {
    listen 127.0.0.1:%(plain)d;
    listen [::1]:%(plain)d;
    listen 127.0.0.1:%(tls)d ssl;
    ssl_certificate %(pki)s/good.crt;
    ssl_certificate_key %(pki)s/good.key;
    root %(w)s/www;
    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }
    location /basic/ { auth_basic "gw"; auth_basic_user_file %(w)s/htpasswd; }
    location = /c2 { return 302 /c1; }
    location = /c1 { return 301 http://files.test:%(plain)d/small.txt; }
    location = /d3 { return 302 /d2; }
    location = /d2 { return 302 /d1; }
    location = /d1 { return 301 /small.txt; }
    location = /e4 { return 302 /e3; }
    location = /e3 { return 302 /e2; }
    location = /e2 { return 302 /e1; }
    location = /e1 { return 302 /small.txt; }
  }
}
"""

LIGHTTPD_CONF = """
server.document-root = "%(w)s/www"
server.port = %(port)d
server.bind = "127.0.0.1"
server.pid-file = "%(w)s/lighttpd.pid"
server.errorlog = "%(w)s/lighttpd-error.log"
server.modules = ("mod_auth", "mod_authn_file")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "%(w)s/htdigest"
auth.require = ("/digest/" => ("method" => "digest", "algorithm" => "MD5",
                                "realm" => "gw", "require" => "valid-user"))
"""

SMALL = b"hello from the test server\n"
BIG = os.urandom(3 * 1024 * 1024 + 17)
BODY = bytes(range(256)) * 4  # 1024 bytes with every position recognisable


class Servers:
    started = False

    @classmethod
    def ensure(cls):
        netlab.start_dnsmasq(["--host-record=files.test,127.0.0.1",
                              "--host-record=six.test,::1",
                              "--host-record=other.test,127.0.0.1"])
        if cls.started:
            return
        cls.started = True
        cls.pki = make_certificates()
        www = path("www")
        for sub in ("dav", "basic", "digest"):
            os.makedirs(os.path.join(www, sub), exist_ok=True)
        write("www/small.txt", SMALL)
        write("www/big.bin", BIG)
        write("www/body.bin", BODY)
        write("www/basic/secret.txt", b"basic secret\n")
        write("www/digest/secret.txt", b"digest secret\n")
        write("www/empty.txt", b"")
        sh("printf 'gw:%%s\\n' \"$(openssl passwd -apr1 s3cret)\" > %s" % path("htpasswd"))
        ha1 = hashlib.md5(b"gw:gw:d1gest").hexdigest()
        write("htdigest", "gw:gw:%s\n" % ha1, "w")

    @classmethod
    def start_web(cls):
        cls.ensure()
        conf = write("nginx.conf", NGINX_CONF % {"w": netlab.WORK, "plain": PLAIN, "tls": TLS,
                                                  "pki": cls.pki}, "w")
        netlab.start(["nginx", "-c", conf], stderr=subprocess.DEVNULL)
        cls.lighttpd_port = netlab.free_port()
        lconf = write("lighttpd.conf", LIGHTTPD_CONF % {"w": netlab.WORK,
                                                          "port": cls.lighttpd_port}, "w")
        netlab.start(["lighttpd", "-D", "-f", lconf], stderr=subprocess.DEVNULL)
        netlab.wait_tcp(PLAIN)
        netlab.wait_tcp(TLS)
        netlab.wait_tcp(cls.lighttpd_port)


def wget(*args, timeout=60):
    return applet("wget", *args, timeout=timeout)


class Nginx(netlab.TestCase):
    def setUp(self):
        Servers.start_web()

    def get(self, remote, *extra, host="files.test", port=PLAIN, local="out"):
        if os.path.exists(path(local)):
            os.unlink(path(local))
        return wget("-g", "-P", port, "-r", remote, "-l", path(local), *extra, host)

    def test_downloads_whole_files(self):
        for host in ("files.test", "127.0.0.1", "::1", "six.test"):
            r = self.get("/big.bin", host=host)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read("out"), BIG, host)
        r = self.get("/small.txt")
        self.assertEqual(r.stdout, "The IP is [127.0.0.1]\n")
        self.assertEqual(read("out"), SMALL)
        r = self.get("/empty.txt")
        self.assertEqual((r.returncode, read("out")), (0, b""))

    def test_ranges(self):
        cases = [
            (("-b", "100", "-e", "50"), BODY[100:150]),
            (("-b", "1000"), BODY[1000:]),
            (("-e", "24"), BODY[-24:]),  # a length alone: the last bytes
            (("-b", "0", "-e", "1"), BODY[:1]),
        ]
        for extra, want in cases:
            r = self.get("/body.bin", *extra)
            self.assertEqual(r.returncode, 0, (extra, r.stderr))
            self.assertEqual(read("out"), want, extra)

    def test_not_found_and_limits(self):
        r = self.get("/missing.txt")
        self.assertEqual((r.returncode, r.stderr), (242, "wget: 404 error\n"))
        r = self.get("/big.bin", "-m", "1000")
        self.assertEqual((r.returncode, r.stderr), (242, "wget: file too large\n"))
        self.assertFalse(os.path.exists(path("out")), "no file for a refused download")
        r = self.get("/small.txt", "-m", str(len(SMALL)))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_basic_authentication(self):
        r = self.get("/basic/secret.txt", "-u", "gw", "-p", "s3cret")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("out"), b"basic secret\n")
        for creds in (("-u", "gw", "-p", "wrong"), ("-u", "gw"), ()):
            r = self.get("/basic/secret.txt", *creds)
            self.assertEqual((r.returncode, r.stderr), (244, "wget: auth error\n"), creds)

    def test_redirect_chains(self):
        for start, ok in (("/c2", True), ("/d3", True), ("/e4", False)):
            r = self.get(start)
            if ok:
                self.assertEqual(r.returncode, 0, (start, r.stderr))
                self.assertEqual(read("out"), SMALL)
            else:
                self.assertEqual((r.returncode, r.stderr), (243, "wget: too many redirections\n"))

    def test_gzip_output(self):
        r = self.get("/big.bin", "-c")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(gzip.decompress(read("out")), BIG)

    def test_put(self):
        src = write("upload.bin", BIG)
        r = wget("-s", "-P", PLAIN, "-r", "/dav/up/new.bin", "-l", src, "files.test")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("www/dav/up/new.bin"), BIG)
        r = wget("-s", "-P", PLAIN, "-r", "/dav/x", "-l", path("no-such-file"), "files.test")
        self.assertEqual(r.returncode, 242, r.stderr)

    def test_https(self):
        r = self.get("/big.bin", "-a", "1", port=TLS)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("out"), BIG)
        r = self.get("/small.txt", "-a", "1", port=TLS, host="127.0.0.1")
        self.assertEqual(r.returncode, 0, "IP address in the certificate: " + r.stderr)
        # The certificate does not name other.test although it is the same server.
        r = self.get("/small.txt", "-a", "1", port=TLS, host="other.test")
        self.assertEqual((r.returncode, r.stderr), (243, "wget: ssl connect\n"))
        src = write("upload.bin", SMALL * 1000)
        r = wget("-s", "-a", "1", "-P", TLS, "-r", "/dav/tls.bin", "-l", src, "files.test")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("www/dav/tls.bin"), SMALL * 1000)

    def test_digest_with_lighttpd(self):
        port = Servers.lighttpd_port
        r = self.get("/digest/secret.txt", "-u", "gw", "-p", "d1gest", port=port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("out"), b"digest secret\n")
        r = self.get("/digest/secret.txt", "-u", "gw", "-p", "nope", port=port)
        self.assertEqual((r.returncode, r.stderr), (244, "wget: auth error\n"))

    def test_without_the_tls_library(self):
        # The TLS library is loaded only when needed. Hidden (an empty file
        # bound over it), plain transfers still work, and HTTPS and Digest end
        # with a clear message instead of going on unverified or unanswered.
        ctypes.CDLL(ctypes.util.find_library("ssl"))
        with open("/proc/self/maps") as f:
            lib = next(l.split()[-1] for l in f if "/libssl.so" in l)
        hide = ["unshare", "--mount", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', lib,
                path("bin", "wget")]
        cases = [
            (("-P", PLAIN, "-r", "/small.txt"), 0),
            (("-P", TLS, "-a", "1", "-r", "/small.txt"), 243),
            (("-P", Servers.lighttpd_port, "-r", "/digest/secret.txt", "-u", "gw", "-p", "d1gest"), 243),
        ]
        for args, status in cases:
            r = subprocess.run(hide + ["-g", "-l", path("out")] + [str(a) for a in args] + ["files.test"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            if status:
                self.assertRegex(r.stderr, r"^wget: can't load TLS library: .*libssl\.so.*\n$", args)

    def test_password_not_in_process_list(self):
        srv = Scripted([None])  # accepts and stays silent
        p = subprocess.Popen([path("bin", "wget"), "-g", "-P", str(srv.port), "-r", "/", "-l",
                              path("out"), "-u", "gw", "-p", "TopSecret9", "127.0.0.1"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            srv.wait_connections(1)
            with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                cmdline = f.read()
            self.assertNotIn(b"TopSecret9", cmdline)
            self.assertIn(b"gw", cmdline)
        finally:
            p.kill()
            p.wait()
            srv.close()


class TlsPeers(netlab.TestCase):
    """openssl s_server with each certificate and protocol version."""

    def setUp(self):
        Servers.ensure()
        write("www/hello.txt", SMALL)

    def serve(self, cert, *extra):
        port = netlab.free_port()
        netlab.start(["openssl", "s_server", "-quiet", "-WWW", "-accept", str(port),
                      "-cert", os.path.join(Servers.pki, cert + ".crt"),
                      "-key", os.path.join(Servers.pki, cert + ".key")] + list(extra),
                     cwd=path("www"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        netlab.wait_tcp(port)
        return port

    def fetch(self, port, mode="1"):
        return wget("-g", "-a", mode, "-P", port, "-r", "/hello.txt", "-l", path("tls.out"),
                    "files.test")

    def test_only_a_verified_certificate_for_the_name_passes(self):
        for cert, ok in (("good", True), ("wrongname", False), ("expired", False),
                         ("unknown", False)):
            r = self.fetch(self.serve(cert))
            if ok:
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read("tls.out"), SMALL)
            else:
                self.assertEqual((r.returncode, r.stderr), (243, "wget: ssl connect\n"), cert)

    def test_host_name_is_sent(self):
        # Without a name the server shows a certificate for another name;
        # asked for files.test it shows the right one.
        port = self.serve("wrongname", "-servername", "files.test",
                          "-cert2", os.path.join(Servers.pki, "good.crt"),
                          "-key2", os.path.join(Servers.pki, "good.key"))
        r = self.fetch(port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("tls.out"), SMALL)

    def test_protocol_versions(self):
        port12 = self.serve("good", "-tls1_2")
        port13 = self.serve("good", "-tls1_3")
        self.assertEqual(self.fetch(port12, "1").returncode, 0)
        self.assertEqual(self.fetch(port13, "1").returncode, 0)
        self.assertEqual(self.fetch(port12, "3").returncode, 0)
        self.assertEqual(self.fetch(port13, "3").returncode, 243, "-a 3 is TLS 1.2 only")

    def test_plain_client_on_tls_port_fails_cleanly(self):
        r = wget("-g", "-P", self.serve("good"), "-r", "/hello.txt", "-l", path("x"), "files.test",
                 timeout=60)
        self.assertIn(r.returncode, (243,), r.stderr)


class Scripted:
    """A TCP server on 127.0.0.1 that answers each connection with the next
    reply of the script (bytes, a function of the request, or None for
    silence) and keeps the raw requests."""

    def __init__(self, replies, port=None):
        self.replies = list(replies)
        self.requests = []
        self.peers = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port or 0))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.running = True
        self.conns = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def read_request(self, c):
        c.settimeout(5)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(rest) < length:
            chunk = c.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n" + rest

    def serve(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.conns.append(c)
            self.peers.append(c.getpeername()[0])
            reply = self.replies.pop(0) if self.replies else b""
            if reply is None:
                self.requests.append(None)
                continue
            req = self.read_request(c)
            self.requests.append(req)
            if callable(reply):
                reply = reply(req)
            for piece in reply if isinstance(reply, list) else [reply]:
                if isinstance(piece, (int, float)):
                    time.sleep(piece)
                else:
                    try:
                        c.sendall(piece)
                    except OSError:
                        break
            c.close()

    def wait_connections(self, n, timeout=10):
        end = time.time() + timeout
        while len(self.requests) < n and time.time() < end:
            time.sleep(0.02)

    def close(self):
        self.running = False
        self.thread.join()
        for c in self.conns:
            c.close()
        self.sock.close()


def response(status, headers=(), body=b""):
    h = "".join("%s\r\n" % x for x in headers)
    return ("HTTP/1.1 %s\r\n%s\r\n" % (status, h)).encode() + body


class ScriptedHttp(netlab.TestCase):
    def setUp(self):
        netlab.start_dnsmasq(["--host-record=files.test,127.0.0.1"])

    def run_script(self, replies, *args, host="127.0.0.1", timeout=60):
        self.srv = Scripted(replies)
        self.addCleanup(self.srv.close)
        if os.path.exists(path("s.out")):
            os.unlink(path("s.out"))
        return wget("-P", self.srv.port, "-l", path("s.out"), *args, host, timeout=timeout)

    def test_request_bytes(self):
        ok = response("200 OK", ["Content-Length: 2"], b"ok")
        r = self.run_script([ok], "-g", "-r", "/a/b?c=d")
        self.assertEqual(self.srv.requests[0],
                         b"GET /a/b?c=d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: Wget\r\n"
                         b"Connection: close\r\n\r\n" % self.srv.port)
        r = self.run_script([ok], "-g", "-r", "/x", "-D", "front.example", "-b", "100", "-e", "50")
        self.assertEqual(self.srv.requests[0],
                         b"GET /x HTTP/1.1\r\nHost: front.example\r\nUser-Agent: Wget\r\n"
                         b"Range: bytes=100-149\r\nConnection: close\r\n\r\n")
        r = self.run_script([ok], "-g", "-r", "/x", "-b", "7")
        self.assertIn(b"\r\nRange: bytes=7-\r\n", self.srv.requests[0])
        src = write("put.bin", b"0123456789")
        r = self.run_script([response("201 Created")], "-s", "-r", "/up", "-l", src)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.srv.requests[0],
                         b"PUT /up HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: Wget\r\n"
                         b"Accept: */*\r\nContent-Type: application/octet-stream; charset=utf-8\r\n"
                         b"Content-Length: 10\r\n\r\n0123456789" % self.srv.port)

    def test_ipv6_literal_host_header(self):
        s6 = socket.socket(socket.AF_INET6)
        s6.bind(("::1", 0))
        s6.listen(1)
        port = s6.getsockname()[1]
        got = []

        def one():
            c, _ = s6.accept()
            got.append(c.recv(4096))
            c.sendall(response("200 OK", ["Content-Length: 0"]))
            c.close()
        t = threading.Thread(target=one)
        t.start()
        r = wget("-g", "-P", port, "-r", "/", "-l", path("v6.out"), "::1")
        t.join()
        s6.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"\r\nHost: [::1]:%d\r\n" % port, got[0])

    def test_statuses_and_bodies(self):
        chunked = response("200 OK", ["Transfer-Encoding: chunked"],
                           b"5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n")
        cases = [
            ("206 without a range", [response("206 Partial", ["Content-Length: 2"], b"ab")], (),
             242, "wget: 404 error\n", None),
            ("100 first", [response("100 Continue") + response("200 OK", ["Content-Length: 3"],
                                                                 b"abc")], (), 0, "", b"abc"),
            ("bad header", [response("200 OK", ["Bad Header: x"])], (), 243,
             "wget: bad header line: Bad Header: x\n", None),
            ("other coding", [response("200 OK", ["Transfer-Encoding: gzip"])], (), 243,
             "wget: server wants to do gzip transfer encoding\n", None),
            ("server error", [response("500 Oops\x1bx")], (), 243,
             "wget: server returned error: HTTP/1.1 500 Oops\n", None),
            ("chunked", [chunked], (), 0, "", b"hello, world"),
            ("chunked over the limit", [chunked], ("-m", "10"), 242, "wget: file too large\n", None),
            ("length that lies", [response("200 OK", ["Content-Length: 100"], b"short")], (), 243,
             "wget: connection closed before the end of the body\n", None),
            ("no length", [response("200 OK", [], b"until the end")], (), 0, "", b"until the end"),
            ("range cut by the client", [response("200 OK", ["Content-Length: 1024"], BODY)],
             ("-b", "10", "-e", "5"), 0, "", BODY[10:15]),
            ("first byte only", [response("200 OK", ["Content-Length: 1024"], BODY)],
             ("-b", "0", "-e", "1"), 0, "", BODY[:1]),
            ("last bytes", [response("200 OK", ["Content-Length: 1024"], BODY)],
             ("-e", "4"), 0, "", BODY[-4:]),
            ("range from a start", [response("200 OK", ["Content-Length: 1024"], BODY)],
             ("-b", "1020"), 0, "", BODY[1020:]),
            ("negative length", [response("200 OK", ["Content-Length: -5"])], (), 242,
             "wget: file too large\n", None),
            ("huge length", [response("200 OK", ["Content-Length: 99999999999999999999999"])], (),
             242, "wget: file too large\n", None),
            ("garbage", [b"\x00\x01garbage without lines"], (), 243, None, None),
            ("unknown challenge", [response("401 No", ["WWW-Authenticate: Bearer x"])],
             ("-u", "a", "-p", "b"), 244, "wget: no response from server\n", None),
            ("digest without nonce", [response("401 No", ["WWW-Authenticate: Digest realm=\"r\""])],
             ("-u", "a", "-p", "b"), 244, "wget: lack fields\n", None),
            ("digest value too long",
             [response("401 No", ["WWW-Authenticate: Digest realm=\"%s\", nonce=\"n\"" % ("r" * 130)])],
             ("-u", "a", "-p", "b"), 244, "wget: parse auth header error\n", None),
            ("digest dangling name", [response("401 No", ["WWW-Authenticate: Digest realm"])],
             ("-u", "a", "-p", "b"), 244, "wget: syntax error\n", None),
        ]
        for why, replies, extra, status, err, body in cases:
            r = self.run_script(replies, "-g", "-r", "/", *extra)
            self.assertEqual(r.returncode, status, (why, r.stderr))
            if err is not None:
                self.assertEqual(r.stderr, err, why)
            if body is not None:
                self.assertEqual(read("s.out"), body, why)

    def test_headers_of_other_responses(self):
        # The redirect's own body length does not count against -m, and a
        # Location beside a 200 is not followed.
        away = response("302 Found", ["Content-Length: 5000", "Location: /there"], b"")
        ok = response("200 OK", ["Content-Length: 2", "Location: http://nowhere.test/"], b"ok")
        r = self.run_script([away, ok], "-g", "-r", "/", "-m", "10")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("s.out"), b"ok")
        self.assertTrue(self.srv.requests[1].startswith(b"GET /there HTTP/1.1\r\n"))

    def test_long_header_lines(self):
        long_value = "v" * 5000
        r = self.run_script([response("200 OK", ["X-Long: " + long_value, "Content-Length: 2"], b"ok")],
                            "-g", "-r", "/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read("s.out"), b"ok")

    def test_authorization_only_to_the_same_server(self):
        other = Scripted([response("200 OK", ["Content-Length: 2"], b"ok")])
        self.addCleanup(other.close)
        challenge = response("401 Auth", ["WWW-Authenticate: Basic realm=\"gw\""])
        away = response("302 Away", ["Location: http://127.0.0.1:%d/elsewhere" % other.port])
        r = self.run_script([challenge, away], "-g", "-r", "/", "-u", "gw", "-p", "pw")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Authorization: Basic Z3c6cHc=\r\n", self.srv.requests[1])
        self.assertEqual(len(other.requests), 1)
        self.assertNotIn(b"Authorization", other.requests[0])
        self.assertIn(b"GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % other.port,
                      other.requests[0])

    def test_digest_answer_sent(self):
        challenge = response("401 Auth", ['WWW-Authenticate: Digest realm="r", nonce="abc", '
                                          'qop="auth,auth-int", opaque="op"'])
        r = self.run_script([challenge, response("200 OK", ["Content-Length: 0"])], "-g", "-r",
                            "/p", "-u", "u", "-p", "pw")
        self.assertEqual(r.returncode, 0, r.stderr)
        line = [l for l in self.srv.requests[1].split(b"\r\n") if l.startswith(b"Authorization")][0]
        fields = dict(x.split("=", 1) for x in line.decode()[len("Authorization: Digest "):].split(", "))
        self.assertEqual(fields["qop"], '"auth"')
        self.assertEqual(fields["nc"], "00000001")
        cnonce = fields["cnonce"].strip('"')
        ha1 = hashlib.md5(b"u:r:pw").hexdigest()
        ha2 = hashlib.md5(b"GET:/p").hexdigest()
        want = hashlib.md5(("%s:abc:00000001:%s:auth:%s" % (ha1, cnonce, ha2)).encode()).hexdigest()
        self.assertEqual(fields["response"], '"%s"' % want)
        self.assertEqual(fields["opaque"], '"op"')

    def test_two_challenges_in_a_row(self):
        challenge = response("401 Auth", ["WWW-Authenticate: Basic realm=\"gw\""])
        r = self.run_script([challenge, challenge], "-g", "-r", "/", "-u", "a", "-p", "b")
        self.assertEqual((r.returncode, r.stderr), (244, "wget: auth error\n"))
        self.assertEqual(len(self.srv.requests), 2)

    def test_line_breaks_in_options_are_refused(self):
        for extra in (("-r", "/a\r\nX-Injected: 1"), ("-r", "/", "-D", "h\nX: y"),
                      ("-r", "/", "-u", "a\r\nb", "-p", "c")):
            r = self.run_script([], "-g", *extra)
            self.assertEqual(r.returncode, 243, extra)
            self.assertEqual(r.stderr, "wget: line break in an option value\n")
            self.assertEqual(self.srv.requests, [], "nothing sent")

    def test_stalled_body_times_out(self):
        stall = [response("200 OK", ["Content-Length: 10"], b"12345"), 40]
        start = time.time()
        r = self.run_script([stall], "-g", "-r", "/", timeout=60)
        self.assertEqual((r.returncode, r.stderr), (242, "wget: Transfer timeout!\n\n"))
        self.assertGreaterEqual(time.time() - start, 29)

    def test_bind_address(self):
        r = self.run_script([response("200 OK", ["Content-Length: 1"], b"x")], "-g", "-r", "/",
                            "-B", "127.0.0.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.srv.peers, ["127.0.0.2"])

    def test_usage_and_unreachable(self):
        r = wget("-g", "files.test")
        self.assertEqual(r.returncode, 243)
        self.assertIn("Usage: wget", r.stderr)
        r = wget("-g", "-P", netlab.free_port(), "-r", "/", "-l", path("u"), "files.test")
        self.assertEqual(r.returncode, 241)
        self.assertEqual(r.stderr, "wget: cannot connect to remote host (127.0.0.1): "
                                   "Connection refused\n")


if __name__ == "__main__":
    netlab.main()
