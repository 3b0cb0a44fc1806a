"""The FTP server under sustained load: 15 clients at once doing 1000 mixed
transfers (uploads, appends, downloads, restarted downloads, listings; passive
and active data connections; sessions ending and starting again), every file
checked by SHA-256 against what was sent or stored. Afterwards no registry
slot may be left in use, no session process left over, and the listening
process must hold the descriptors and memory it held before.

Runs as pid 1 of its own sandbox, with the fixture of the velmar system tests.
"""
import ftplib
import hashlib
import io
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "velmar"))
from harness import USB, VelmarCase, in_use, main, registry, sh, wait_for  # noqa: E402

CLIENTS = 15
TRANSFERS = 1000
SIZES = [0, 1, 1000, 63999, 64000, 64001, 300000]
SHARED = {"shared%d.bin" % i: os.urandom(size) for i, size in enumerate((0, 4096, 64001, 1 << 20))}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def disk_sha(name):
    with open(os.path.join(USB, name), "rb") as f:
        return sha(f.read())


def figures(pid):
    status = open("/proc/%d/status" % pid).read()
    field = {l.split(":")[0]: l.split(":")[1].split()[0] for l in status.splitlines() if l.startswith("Vm")}
    fds = sorted(os.listdir("/proc/%d/fd" % pid), key=int)
    return {"rss_kib": int(field["VmRSS"]), "data_kib": int(field["VmData"]), "fds": len(fds),
            "fd_list": " ".join("%s:%s" % (fd, link(pid, fd)) for fd in fds)}


def settled(srv):
    """The listener's figures once its sessions are gone: an ended session is
    reaped, and its socket closed, when its SIGCHLD reaches the listener."""
    wait_for(lambda: not srv.sessions() and not zombies(srv.proc.pid), 10)
    last = None
    for _ in range(50):
        now = figures(srv.proc.pid)
        if now == last:
            return now
        last = now
        time.sleep(0.1)
    return last


def zombies(pid):
    """Children of pid that ended and were not reaped."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                stat = open("/proc/%s/stat" % d).read()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            if fields[0] == "Z" and int(fields[1]) == pid:
                out.append(int(d))
    return out


def link(pid, fd):
    try:
        return os.readlink("/proc/%d/fd/%s" % (pid, fd))
    except OSError:
        return "?"


class Soak(VelmarCase):
    def test_fifteen_clients_thousand_transfers(self):
        srv = self.server({"LOGFILE": "/var/velmar.log"})
        for name, data in SHARED.items():
            with open(os.path.join(USB, name), "wb") as f:
                f.write(data)
        sh("chown alice %s/shared*" % USB)
        # One session first, so that what the listener touches once is touched.
        f = srv.ftp()
        f.retrbinary("RETR usb1/shared1.bin", lambda b: None)
        f.quit()
        before = settled(srv)

        lock = threading.Lock()
        counts = {"stor": 0, "appe": 0, "retr": 0, "rest": 0, "list": 0}
        done = [0]
        errors = []
        sessions = [0]
        moved = [0]

        def take():
            with lock:
                if done[0] >= TRANSFERS:
                    return False
                done[0] += 1
                return True

        def count(kind, nbytes):
            with lock:
                counts[kind] += 1
                moved[0] += nbytes

        refused = [0]

        def login(i):
            # At most 15 session processes: a session that has said goodbye
            # but not ended yet still counts, and a connection over the limit
            # is closed without a word. A client tries again.
            for attempt in range(50):
                try:
                    return srv.ftp(timeout=30)
                except EOFError:
                    with lock:
                        refused[0] += 1
                    time.sleep(0.05)
            raise AssertionError("client %d refused 50 times" % i)

        def worker(i):
            rng = random.Random(1000 + i)
            mine = {}      # name -> content the server must hold
            conn = None
            op = "login"
            detail = [""]
            try:
                while take():
                    if conn is None or rng.random() < 0.07:
                        op = "quit"
                        if conn is not None:
                            conn.quit()
                        op = "log in"
                        conn = None
                        conn = login(i)
                        with lock:
                            sessions[0] += 1
                    conn.set_pasv(rng.random() < 0.7)
                    op = rng.choice(["stor", "stor", "appe", "retr", "retr", "rest", "list"])
                    if op in ("appe", "rest") and not mine:
                        op = "stor"
                    if op == "stor":
                        name = "c%d_%d.bin" % (i, len(mine))
                        data = os.urandom(rng.choice(SIZES))
                        conn.storbinary("STOR usb1/" + name, io.BytesIO(data))
                        mine[name] = data
                        if disk_sha(name) != sha(data):
                            raise AssertionError("stored %s differs" % name)
                        count(op, len(data))
                    elif op == "appe":
                        name = rng.choice(sorted(mine))
                        more = os.urandom(rng.choice(SIZES))
                        conn.storbinary("APPE usb1/" + name, io.BytesIO(more))
                        mine[name] += more
                        if disk_sha(name) != sha(mine[name]):
                            raise AssertionError("appended %s differs" % name)
                        count(op, len(more))
                    elif op == "retr":
                        pool = dict(SHARED, **mine)
                        name = rng.choice(sorted(pool))
                        detail[0] = "%s, %d bytes" % (name, len(pool[name]))
                        got = io.BytesIO()
                        conn.retrbinary("RETR usb1/" + name, got.write)
                        if sha(got.getvalue()) != sha(pool[name]):
                            raise AssertionError("downloaded %s differs" % name)
                        count(op, len(got.getvalue()))
                    elif op == "rest":
                        name = rng.choice(sorted(mine))
                        data = mine[name]
                        offset = rng.randrange(0, len(data) + 1)
                        got = io.BytesIO()
                        conn.retrbinary("RETR usb1/" + name, got.write, rest=offset)
                        if sha(got.getvalue()) != sha(data[offset:]):
                            raise AssertionError("restarted download of %s at %d differs" % (name, offset))
                        count(op, len(got.getvalue()))
                    else:
                        names = conn.nlst("usb1")
                        if not all(any(n.endswith(m) for n in names) for m in mine):
                            raise AssertionError("listing lacks files of client %d" % i)
                        count(op, 0)
                conn.quit()
            except Exception as e:  # noqa: BLE001 - reported by the test
                errors.append("client %d, %s (%s, %s) after %d transfers: %r" %
                              (i, op, "passive" if conn and conn.passiveserver else "active", detail[0],
                               sum(counts.values()), e))

        started = time.time()
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.time() - started

        if errors:
            # The status log of every session that did not end with its goodbye.
            by_pid = {}
            with open("/var/velmar.status", errors="replace") as f:
                for line in f:
                    by_pid.setdefault(line.split(" ", 1)[0], []).append(line.rstrip("\n"))
            for pid, lines in by_pid.items():
                commands = [l for l in lines if l.split(" ")[1:2] == ["2"]]
                if not commands or not commands[-1].split(" ", 3)[-1].upper().startswith("QUIT"):
                    print("session %s:\n  %s" % (pid, "\n  ".join(lines[-8:])))
        self.assertEqual(errors, [])
        self.assertTrue(wait_for(lambda: not srv.sessions(), 10), "sessions left: %s" % srv.sessions())
        self.assertEqual(in_use(), [], "stale registry slots")
        after = settled(srv)
        left = zombies(srv.proc.pid)
        slots = len(registry())
        print("velmar soak: %d transfers (%s) by %d clients in %d sessions, %.1f MB in %.1f s; "
              "%d registry slots written, none in use after; %d connections over the 15-process limit "
              "closed unanswered and tried again" %
              (sum(counts.values()), ", ".join("%s %d" % kv for kv in sorted(counts.items())), CLIENTS,
               sessions[0], moved[0] / 1e6, seconds, slots, refused[0]))
        print("  listener before: VmRSS %(rss_kib)d KiB, VmData %(data_kib)d KiB, %(fds)d descriptors" % before)
        print("  listener after:  VmRSS %(rss_kib)d KiB, VmData %(data_kib)d KiB, %(fds)d descriptors" % after)
        self.assertEqual(sum(counts.values()), TRANSFERS)
        self.assertEqual(left, [], "zombie sessions")
        self.assertEqual(after["fds"], before["fds"], "%s\n%s" % (before["fd_list"], after["fd_list"]))
        self.assertEqual(after["data_kib"], before["data_kib"])
        self.assertLessEqual(after["rss_kib"], before["rss_kib"] + 64)
        self.assertLessEqual(slots, CLIENTS + 1, "slots are not reused")


if __name__ == "__main__":
    main()
