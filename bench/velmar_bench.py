"""Shared part of the velmar benchmarks: runs inside a sandbox (own net and
pid namespaces, a copy of /etc, tmpfs /var) and sets up velmar and vsftpd
with the same account and password hash, files on tmpfs, loopback only."""
import os
import statistics
import subprocess
import sys
import time

VELMAR = sys.argv[1]
HOME = "/var/ftp"
USER, PASSWORD = "bench", "benchpw"


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout


def setup_account():
    os.makedirs(HOME, exist_ok=True)
    os.chmod(HOME, 0o755)
    h = sh("openssl passwd -6 " + PASSWORD).strip()
    sh("id %s >/dev/null 2>&1 || useradd -M -d %s -c 'ftp user' -s /bin/sh %s" % (USER, HOME, USER))
    sh("echo '%s:%s' | chpasswd -e" % (USER, h))
    sh("chown %s %s" % (USER, HOME))
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    os.makedirs("/var/log", exist_ok=True)


def listening(port):
    want = ":%04X" % port
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        f = line.split()
        if f[1].endswith(want) and f[3] == "0A":
            return True
    return False


def wait_listening(port):
    end = time.time() + 5
    while time.time() < end and not listening(port):
        time.sleep(0.01)


def start_velmar(port, logs=True):
    opts = {"PORT": str(port)}
    if logs:
        opts["LOGFILE"] = "/var/velmar.log"
    else:
        opts["LOG_WTMP"] = "no"
    with open("/var/velmar.conf", "w") as f:
        f.write("global {\n" + "".join('%s="%s"\n' % kv for kv in opts.items()) + "}\n")
    p = subprocess.Popen([VELMAR, "-D", "-c", "/var/velmar.conf"])
    wait_listening(port)
    return p


def start_vsftpd(port, sendfile=True):
    conf = "/var/vsftpd.conf"
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                "local_enable=YES\nwrite_enable=YES\nseccomp_sandbox=NO\npasv_min_port=40000\n"
                "pasv_max_port=49999\nxferlog_enable=NO\nmax_clients=100\nmax_per_ip=100\n"
                "use_sendfile=%s\nlocal_umask=022\n" % (port, "YES" if sendfile else "NO"))
    p = subprocess.Popen(["/usr/sbin/vsftpd", conf])
    wait_listening(port)
    return p


def stop(p):
    p.kill()
    p.wait()
    # sessions of a killed listener end with their clients; make sure
    for d in os.listdir("/proc"):
        if d.isdigit() and int(d) != os.getpid():
            try:
                exe = os.readlink("/proc/%s/exe" % d)
            except OSError:
                continue
            if exe in (VELMAR, "/usr/sbin/vsftpd"):
                try:
                    os.kill(int(d), 9)
                except ProcessLookupError:
                    pass
    time.sleep(0.1)
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def alternate(rounds, servers, measure):
    """servers: {name: start(port)}; measure(port) -> dict of figures. Medians per name."""
    results = {name: [] for name in servers}
    port = 2600
    for r in range(rounds + 1):            # round 0 warms up
        for name, start in servers.items():
            port += 1
            p = start(port)
            try:
                got = measure(port)
            finally:
                stop(p)
            if r > 0:
                results[name].append(got)
    return {name: {k: statistics.median(x[k] for x in runs) for k in runs[0]}
            for name, runs in results.items()}


def report(title, medians, higher_is_better):
    names = list(medians)
    ours, peer = names[0], names[1]
    print("\n== %s (medians)" % title)
    keys = list(medians[ours])
    print("%-28s" % "" + "".join("%16s" % n for n in names) + "%12s" % "ratio")
    for k in keys:
        a, b = medians[ours][k], medians[peer][k]
        ratio = a / b if b else float("nan")
        print("%-28s" % k + "".join("%16.3f" % medians[n][k] for n in names) +
              "%11.2fx" % ratio + ("" if higher_is_better.get(k, True) else "  (lower is better)"))
