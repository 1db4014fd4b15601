#!/usr/bin/env python3
"""The 75-second expiry, in real time: an announcer stopped with goodbyes is reported gone 75 to
76 s after it was last found (not at its goodbye), and one left running is never reported gone
over 100 s. Run inside scripts/netns-run (scripts/netns-test does it)."""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mdns_peers import FULL_ADDRS, FULL_TXT, announcer, browse, stop

GONE_ID = "ABCD0123EFGH4567"
KEPT_ID = "KEEP0000KEEP0000"


class Expiry(unittest.TestCase):
    def test_gone_after_75_seconds_only_for_the_silent_one(self):
        stopped = announcer(*FULL_ADDRS, *FULL_TXT)
        kept = announcer("--addr", "127.0.0.1", "--txt", "id=" + KEPT_ID, "--txt", "role=anchor",
                         instance="b1", port=47811)
        lines = []  # (monotonic time, event)
        b = browse("--for", "100")

        def read():
            for line in b.stdout:
                lines.append((time.monotonic(), json.loads(line)))

        reader = threading.Thread(target=read)
        reader.start()
        try:
            deadline = time.monotonic() + 5
            while not any(e["id"] == GONE_ID for _, e in lines) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(any(e["id"] == GONE_ID for _, e in lines), "never found")
            stopped_at = time.monotonic()
            stop(stopped)  # sends goodbyes
            reader.join(timeout=110)
            self.assertEqual(b.wait(timeout=10), 0)
        finally:
            stop(kept)
            if b.poll() is None:
                b.kill()
        mine = [(t, e) for t, e in lines if e["id"] == GONE_ID]
        found = [t for t, e in mine if e["ev"] == "found"]
        gone = [t for t, e in mine if e["ev"] == "gone"]
        self.assertEqual(len(gone), 1, mine)
        self.assertEqual(mine[-1][1], {"ev": "gone", "id": GONE_ID})
        # Nothing at the goodbye: the last line before the gone is a found from before it.
        self.assertLess(found[-1], stopped_at + 0.5)
        # The times are this reader's, not the browser's: a "found" read late on a loaded machine
        # shortens the span by as much, so half a second of it is allowed.
        self.assertGreaterEqual(gone[0] - found[-1], 74.5)
        self.assertLessEqual(gone[0] - found[-1], 76.0)
        kept_events = [e["ev"] for _, e in lines if e["id"] == KEPT_ID]
        self.assertIn("found", kept_events)
        self.assertNotIn("gone", kept_events)


if __name__ == "__main__":
    unittest.main(verbosity=2)
