"""Sessions per second, connect-to-greeting latency and idle session memory."""
import ftplib
import os
import socket
import statistics
import threading
import time

import velmar_bench as vb

SEQUENTIAL = 150
PARALLEL, EACH = 15, 12


refused = [0]


def one_session(port, latencies=None):
    while True:
        t0 = time.perf_counter()
        f = ftplib.FTP(timeout=10)
        try:
            f.connect("127.0.0.1", port)
            break
        except (EOFError, ConnectionError):
            # at 15 sessions a new one may arrive before the last has ended
            refused[0] += 1
            f.close()
    if latencies is not None:
        latencies.append(time.perf_counter() - t0)
    f.login(vb.USER, vb.PASSWORD)
    f.quit()


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(open("/proc/%s/stat" % d).read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            kids.setdefault(ppid, []).append(int(d))
    out, todo = [], list(kids.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def memory_kb(pids):
    total = {"Private_Dirty": 0, "Pss": 0}
    for p in pids:
        try:
            lines = open("/proc/%d/smaps_rollup" % p).read().splitlines()
        except OSError:
            continue       # a session that was just ending
        for line in lines:
            k = line.split(":")[0]
            if k in total:
                total[k] += int(line.split()[1])
    return total


def measure(port, listener_pid):
    lat = []
    refused[0] = 0
    t = time.perf_counter()
    for _ in range(SEQUENTIAL):
        one_session(port, lat)
    seq = SEQUENTIAL / (time.perf_counter() - t)
    t = time.perf_counter()
    threads = [threading.Thread(target=lambda: [one_session(port) for _ in range(EACH)])
               for _ in range(PARALLEL)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    par = PARALLEL * EACH / (time.perf_counter() - t)
    time.sleep(0.5)
    f = ftplib.FTP(timeout=10)
    f.connect("127.0.0.1", port)
    f.login(vb.USER, vb.PASSWORD)
    time.sleep(0.2)
    mem = memory_kb(descendants(listener_pid))
    f.quit()
    lat.sort()
    return {"sessions/s sequential": seq, "sessions/s 15 at once": par,
            "greeting p50 ms": statistics.median(lat) * 1000,
            "greeting p99 ms": lat[int(len(lat) * 0.99)] * 1000,
            "idle session Private_Dirty KB": mem["Private_Dirty"],
            "idle session Pss KB": mem["Pss"], "refused at the limit": refused[0]}


def main():
    vb.setup_account()
    procs = {}

    def start(kind):
        def go(port):
            p = vb.start_velmar(port) if kind == "velmar" else vb.start_vsftpd(port)
            procs["current"] = p
            return p
        return go
    med = vb.alternate(3, {"velmar": start("velmar"), "vsftpd": start("vsftpd")},
                       lambda port: measure(port, procs["current"].pid))
    vb.report("sessions: connect, greet, login (SHA-512), QUIT", med,
              {"greeting p50 ms": False, "greeting p99 ms": False,
               "idle session Private_Dirty KB": False, "idle session Pss KB": False,
               "refused at the limit": False})


main()
