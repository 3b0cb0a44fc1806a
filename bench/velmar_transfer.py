"""Throughput and times of transfers and listings."""
import os
import subprocess
import threading
import time

import velmar_bench as vb

BIG = vb.HOME + "/big"
SMALL = vb.HOME + "/small"
MANY = vb.HOME + "/many"


def prepare():
    vb.setup_account()
    with open(BIG, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(1024):
            f.write(block)
    os.makedirs(SMALL, exist_ok=True)
    for i in range(1000):
        with open("%s/f%04d" % (SMALL, i), "wb") as f:
            f.write(os.urandom(4096))
    os.makedirs(MANY, exist_ok=True)
    for i in range(10000):
        open("%s/entry%05d" % (MANY, i), "w").close()
    with open(vb.HOME + "/mid", "wb") as f:
        f.write(os.urandom(1 << 20) * 200)
    vb.sh("chown -R %s %s" % (vb.USER, vb.HOME))


def url(port, path):
    return "ftp://%s:%s@127.0.0.1:%d/%s" % (vb.USER, vb.PASSWORD, port, path)


def curl(*args):
    r = subprocess.run(["curl", "-sS", "-m", "120"] + list(args), capture_output=True, text=True)
    if r.returncode:
        raise RuntimeError("curl: " + r.stderr)
    return r.stdout


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def lftp(port, script):
    cmd = ("set ftp:ssl-allow no; set net:max-retries 1; open -u %s,%s -p %d 127.0.0.1; %s"
           % (vb.USER, vb.PASSWORD, port, script))
    subprocess.run(["lftp", "-c", cmd], check=True, capture_output=True)


def measure(port):
    # both servers start the session in the home directory
    base = ""
    out = {}
    down = float(curl("-o", "/dev/null", "-w", "%{speed_download}", url(port, base + "big")))
    out["RETR 1 GiB MB/s"] = down / 1e6
    up = float(curl("-T", BIG, "-w", "%{speed_upload}", url(port, base + "up.bin")))
    out["STOR 1 GiB MB/s"] = up / 1e6
    os.unlink(vb.HOME + "/up.bin")
    out["1000 x 4 KiB get s"] = timed(lambda: lftp(port, "mirror %ssmall /var/got" % base))
    vb.sh("rm -rf /var/got")
    out["1000 x 4 KiB put s"] = timed(lambda: lftp(port, "mirror -R %s %sput" % (SMALL, base)))
    vb.sh("rm -rf %s/put" % vb.HOME)
    out["LIST 10000 s"] = timed(lambda: curl(url(port, base + "many/")))
    out["NLST 10000 s"] = timed(lambda: curl("-l", url(port, base + "many/")))
    speeds = []

    def one():
        speeds.append(float(curl("-o", "/dev/null", "-w", "%{size_download}",
                                 url(port, base + "mid"))))
    threads = [threading.Thread(target=one) for _ in range(15)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    out["15 x RETR 200 MB aggregate MB/s"] = sum(speeds) / (time.perf_counter() - t) / 1e6
    return out


def main():
    prepare()
    servers = {"velmar": lambda port: vb.start_velmar(port),
               "vsftpd": lambda port: vb.start_vsftpd(port)}
    med = vb.alternate(3, servers, measure)
    vb.report("transfers over loopback, files on tmpfs", med,
              {"1000 x 4 KiB get s": False, "1000 x 4 KiB put s": False,
               "LIST 10000 s": False, "NLST 10000 s": False})


main()
