#!/usr/bin/env python3
"""lan-browse against real mDNS peers: our announcer (test-mdns), avahi-daemon and mdns-scan.
Run inside scripts/netns-run (scripts/netns-test does it): nothing leaves loopback."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mdns_peers import (FULL_ADDRS, FULL_TXT, Avahi, announcer, browse, browse_lines, parse,
                        stop)

FOUND_1 = ('{"ev":"found","id":"ABCD0123EFGH4567","addrs":["127.0.0.1:47810","[::1]:47810"],'
           '"props":{"id":"ABCD0123EFGH4567","n":"Acme","priv":"","role":"anchor"}}')


class LanBrowse(unittest.TestCase):
    def announced(self, *args, browse_args=("--for", "3")):
        """Starts an announcer with `args`, browses, stops it; returns (code, lines, stderr)."""
        a = announcer(*args)
        try:
            return browse_lines(*browse_args)
        finally:
            stop(a)

    def test_announcer_found_with_sorted_unique_addresses(self):
        code, lines, _ = self.announced(*FULL_ADDRS, *FULL_TXT)
        self.assertEqual(code, 0)
        self.assertGreaterEqual(len(lines), 1)
        self.assertEqual(lines[0], FOUND_1)

    def test_avahi_service_found(self):
        avahi = Avahi()
        try:
            code, lines, _ = browse_lines("--for", "5")
        finally:
            avahi.close()
        self.assertEqual(code, 0)
        self.assertGreaterEqual(len(lines), 1, "nothing heard from avahi-daemon")
        self.assertEqual(lines[0], '{"ev":"found","id":"ABCD0123EFGH4567",'
                         '"addrs":["127.0.0.1:47810"],'
                         '"props":{"id":"ABCD0123EFGH4567","priv":"","role":"anchor"}}')

    def test_mdns_scan_hears_the_start_up_announcements(self):
        with tempfile.TemporaryFile("w+") as log:
            scan = subprocess.Popen(["timeout", "4", "mdns-scan"], stdout=subprocess.DEVNULL,
                                    stderr=log)
            time.sleep(0.5)
            a = announcer("--addr", "127.0.0.1", "--txt", "id=X1")
            scan.wait(timeout=10)
            stop(a)
            log.seek(0)
            self.assertIn("+ a1._vokra._udp.local", log.read())

    def test_announcement_table(self):
        invalid = "69643d" + "ff"  # "id=" and a lone 0xff byte
        cases = [
            ("no id", ["--addr", "127.0.0.1", "--txt", "role=anchor"], [], None),
            ("only link-local", ["--addr", "fe80::1", "--txt", "id=L1"], [], '"addrs":[]'),
            ("repeated key", ["--addr", "127.0.0.1", "--txt", "id=R1", "--txt", "n=A",
                              "--txt", "n=B"], [], '"n":"B"'),
            ("invalid UTF-8", ["--addr", "127.0.0.1", "--txt", "id=U1", "--txt-hex",
                               "6e3d" + "c3"], [], '"n":""'),
            ("other role", ["--addr", "127.0.0.1", "--txt", "id=V1", "--txt", "role=viewer"], [],
             '"role":"viewer"'),
            ("skipped id", ["--addr", "127.0.0.1", "--txt", "id=S1"], ["--skip", "S1"], None),
            ("id not UTF-8", ["--addr", "127.0.0.1", "--txt-hex", invalid], [], '"id":""'),
        ]
        for name, args, extra, want in cases:
            with self.subTest(name):
                code, lines, _ = self.announced(*args, browse_args=("--for", "3", *extra))
                self.assertEqual(code, 0)
                if want is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertGreaterEqual(len(lines), 1)
                    self.assertIn(want, lines[0])
                    self.assertTrue(all(json.loads(l)["ev"] == "found" for l in lines))

    def test_type_outside_udp_and_tcp_local_ends_at_once(self):
        a = announcer(*FULL_ADDRS, *FULL_TXT)
        try:
            start = time.monotonic()
            code, lines, _ = browse_lines("--type", "_vokra._udp.example.", "--for", "3")
            took = time.monotonic() - start
        finally:
            stop(a)
        self.assertEqual((code, lines), (0, ['{"ev":"end"}']))
        self.assertLess(took, 2.5)

    def test_two_browsers_and_avahi_share_the_port(self):
        avahi = Avahi(service=False)
        a = announcer(*FULL_ADDRS, *FULL_TXT)
        try:
            b1, b2 = browse("--for", "3"), browse("--for", "3")
            out1, _ = b1.communicate(timeout=30)
            out2, _ = b2.communicate(timeout=30)
            self.assertTrue(avahi.proc.poll() is None, "avahi-daemon stopped")
        finally:
            stop(a)
            avahi.close()
        for out in (out1, out2):
            lines = out.splitlines()
            self.assertGreaterEqual(len(lines), 1)
            self.assertEqual(lines[0], FOUND_1)

    def test_held_port_fails_the_start(self):
        holder = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import socket,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
             "s.bind(('0.0.0.0',5353));print('ok',flush=True);time.sleep(30)"],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "ok")
            code, lines, err = browse_lines("--for", "1")
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.assertEqual((code, lines, err), (1, [], "mDNS: Address already in use\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
