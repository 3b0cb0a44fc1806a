"""Transfer throughput of wget, ftpget and ftpput against curl and GNU wget,
in a sandbox on loopback with files on tmpfs: a 512 MiB file over HTTP and
HTTPS from nginx, PUT of the same file, and FTP with vsftpd. Clients run
alternately, several rounds after a warm-up; medians and ours/peer ratios.
Usage: transfer_bench.py ZARVEX http|ftp"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "transfer"))
import netlab  # noqa: E402

SIZE = 512 * 1024 * 1024
ROUNDS = int(os.environ.get("ROUNDS", "5"))

NGINX = """
daemon off;
user root;
worker_processes 2;
error_log %(w)s/nginx-error.log;
pid %(w)s/nginx.pid;
events {}
http {
  access_log off;
  sendfile on;
  client_body_temp_path %(w)s/body;
  proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fcgi;
  uwsgi_temp_path %(w)s/uwsgi;
  scgi_temp_path %(w)s/scgi;
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8443 ssl;
    ssl_certificate %(w)s/srv.crt;
    ssl_certificate_key %(w)s/srv.key;
    root %(w)s/www;
    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }
  }
}
"""

VSFTPD = """
listen=YES
listen_address=127.0.0.1
listen_port=2121
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=%(w)s/empty
seccomp_sandbox=NO
pam_service_name=vsftpd
pasv_address=127.0.0.1
"""


def timed(argv):
    start = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("%s: %d %s" % (argv, r.returncode, r.stderr.decode()))
    return took


def compare(title, clients, check=None):
    """clients: [(name, argv)], the first is ours."""
    for _, argv in clients:
        timed(argv)
        if check:
            check()
    times = {name: [] for name, _ in clients}
    for _ in range(ROUNDS):
        for name, argv in clients:
            times[name].append(timed(argv))
    med = {n: statistics.median(t) for n, t in times.items()}
    ours = clients[0][0]
    line = "  %-16s" % title
    for name, _ in clients:
        line += "  %s %6.0f MB/s" % (name, SIZE / med[name] / 1e6)
    for name, _ in clients[1:]:
        line += "  ours/%s %.2f" % (name, med[name] / med[ours])
    print(line, flush=True)


def same_file(a, b):
    def check():
        if os.path.getsize(a) != os.path.getsize(b):
            raise RuntimeError("%s differs from %s" % (a, b))
    return check


def http(w):
    sh = netlab.sh
    sh("cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       "-keyout srv.key -out srv.crt -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
       "-days 2" % w)
    os.makedirs("/etc/ssl/certs", exist_ok=True)
    sh("cp %s/srv.crt /etc/ssl/certs/ca-certificates.crt" % w)
    with open(os.path.join(w, "nginx.conf"), "w") as f:
        f.write(NGINX % {"w": w})
    netlab.start(["nginx", "-c", os.path.join(w, "nginx.conf")])
    netlab.wait_tcp(8080)
    netlab.wait_tcp(8443)
    src, out = os.path.join(w, "www", "big.bin"), os.path.join(w, "out.bin")
    zw = netlab.path("bin", "wget")
    ca = os.path.join(w, "srv.crt")
    print("HTTP/HTTPS, 512 MiB, nginx on loopback, tmpfs (ours = zarvex wget)")
    compare("GET http", [
        ("ours", [zw, "-g", "-P", "8080", "-r", "/big.bin", "-l", out, "127.0.0.1"]),
        ("curl", ["curl", "-s", "-o", out, "http://127.0.0.1:8080/big.bin"]),
        ("gnu-wget", ["wget", "-q", "-O", out, "http://127.0.0.1:8080/big.bin"])],
        same_file(src, out))
    compare("GET https", [
        ("ours", [zw, "-g", "-a", "1", "-P", "8443", "-r", "/big.bin", "-l", out, "127.0.0.1"]),
        ("curl", ["curl", "-s", "--cacert", ca, "-o", out, "https://127.0.0.1:8443/big.bin"]),
        ("gnu-wget", ["wget", "-q", "--ca-certificate=" + ca, "-O", out,
                      "https://127.0.0.1:8443/big.bin"])],
        same_file(src, out))
    put = os.path.join(w, "www", "dav", "put.bin")
    compare("PUT http", [
        ("ours", [zw, "-s", "-P", "8080", "-r", "/dav/put.bin", "-l", src, "127.0.0.1"]),
        ("curl", ["curl", "-s", "-T", src, "http://127.0.0.1:8080/dav/put.bin"]),
        ("gnu-wget", ["wget", "-q", "-O", "/dev/null", "--method=PUT", "--body-file=" + src,
                      "http://127.0.0.1:8080/dav/put.bin"])],
        same_file(src, put))


def ftp(w):
    sh = netlab.sh
    home = os.path.join(w, "home")
    os.makedirs(home)
    os.makedirs(os.path.join(w, "empty"))
    sh("useradd -M -d %s -s /bin/sh bench && echo bench:benchpw | chpasswd && chown bench %s"
       % (home, home))
    os.rename(os.path.join(w, "www", "big.bin"), os.path.join(home, "big.bin"))
    with open(os.path.join(w, "vsftpd.conf"), "w") as f:
        f.write(VSFTPD % {"w": w})
    netlab.start(["vsftpd", os.path.join(w, "vsftpd.conf")])
    netlab.wait_tcp(2121)
    src, out = os.path.join(home, "big.bin"), os.path.join(w, "out.bin")
    auth = ["-u", "bench", "-p", "benchpw", "-P", "2121"]
    print("FTP, 512 MiB, vsftpd on loopback, tmpfs (ours = zarvex ftpget/ftpput)")
    compare("ftpget", [
        ("ours", [netlab.path("bin", "ftpget"), "-g"] + auth + ["-r", "big.bin", "-l", out,
                                                               "127.0.0.1"]),
        ("curl", ["curl", "-s", "-o", out, "ftp://bench:benchpw@127.0.0.1:2121/big.bin"])],
        same_file(src, out))
    compare("ftpput", [
        ("ours", [netlab.path("bin", "ftpput")] + auth + ["-r", "up.bin", "-l", src, "127.0.0.1"]),
        ("curl", ["curl", "-s", "-T", src, "ftp://bench:benchpw@127.0.0.1:2121/up.bin"])],
        same_file(src, os.path.join(home, "up.bin")))


def main():
    mode = sys.argv.pop(2)
    netlab.setup(sys.argv)
    w = netlab.WORK
    os.makedirs(os.path.join(w, "www", "dav"))
    netlab.sh("head -c %d /dev/urandom > %s/www/big.bin" % (SIZE, w))
    try:
        http(w) if mode == "http" else ftp(w)
    finally:
        netlab.stop_all()


if __name__ == "__main__":
    main()
