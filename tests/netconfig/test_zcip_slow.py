"""zcip's long waits (about two minutes in all): after ten conflicts the next
attempt waits a minute and then announces without probing; a defended
address that sees no further conflict for ten seconds is defended again
rather than given up."""
import time
import unittest

import nclab
from zcip_lab import Lab


class LongWaits(unittest.TestCase):
    def test_ten_conflicts_make_the_next_attempt_wait_a_minute(self):
        lab = Lab("zr", mode="answer-probes:1000")
        try:
            p = lab.start("-f", "-q")
            out, err = p.communicate(timeout=120)
            self.assertEqual((p.returncode, err), (0, ""))
            frames = lab.wait_frames(13, 5)
            self.assertEqual(len(frames), 13, frames)
            probes, announcements = frames[:10], frames[10:]
            targets = [f["tpa"] for f in probes]
            self.assertEqual([f["hex"] for f in probes], [lab.probe_hex(t) for t in targets])
            final = announcements[0]["tpa"]
            self.assertNotIn(final, targets)
            self.assertEqual([f["hex"] for f in announcements], [lab.announcement_hex(final)] * 3)
            # Each conflict moves on at once (a random wait below a second);
            # the tenth leads to a minute of silence.
            for before, after in zip(probes, probes[1:]):
                self.assertLess(after["t"] - before["t"], 1.0 + 1.0)
            quiet = announcements[0]["t"] - probes[-1]["t"]
            self.assertGreaterEqual(quiet, 59.5)
            self.assertLess(quiet, 60.0 + 2.0)
            self.assertEqual([c[1:] for c in lab.calls()], [("init", "zr0", ""), ("config", "zr0", final)])
        finally:
            lab.close()

    def test_defence_ends_after_ten_quiet_seconds(self):
        lab = Lab("zm")
        try:
            lab.start("-f")
            self.assertEqual(len(lab.wait_calls("config", timeout=20)), 1)
            address = lab.calls()[1][3]
            seen = len(lab.wait_frames(6, 2))
            lab.claim(address)
            self.assertEqual(lab.wait_frames(seen + 1, 3)[seen]["hex"], lab.announcement_hex(address))
            time.sleep(10.5)
            # Back to watching: the next claim is defended again.
            lab.claim(address)
            self.assertEqual(lab.wait_frames(seen + 2, 3)[seen + 1]["hex"], lab.announcement_hex(address))
            time.sleep(0.5)
            self.assertEqual(lab.wait_calls("deconfig", timeout=0.1), [])
            self.assertEqual(lab.zcip.poll(), None)
        finally:
            lab.close()


if __name__ == "__main__":
    nclab.main()
