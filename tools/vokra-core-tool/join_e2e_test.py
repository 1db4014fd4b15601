#!/usr/bin/env python3
"""Joining a space with `vokra-core-tool join` against build/bin/test-anchor on loopback: the
link and typed forms, wrong codes and anchors, several candidates.
"""
import base64
import json
import os
import queue
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")
ANCHOR = os.path.join(BIN, "test-anchor")
ROOT = tempfile.mkdtemp(prefix="vokra-join-")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Anchor:
    def __init__(self, *args):
        self.state = tempfile.mkdtemp(prefix="anchor-", dir=ROOT)
        self.p = subprocess.Popen([ANCHOR, "--state", self.state, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.replies = queue.Queue()
        self.lock = threading.Lock()
        self.ready = json.loads(self.p.stdout.readline())
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        for line in self.p.stdout:
            o = json.loads(line)
            if "reply" in o:
                self.replies.put(o)
            else:
                with self.lock:
                    self.lines.append(o)

    def command(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()
        return self.replies.get(timeout=10)

    def events(self, ev):
        with self.lock:
            return [o for o in self.lines if o.get("ev") == ev]

    def wait_close(self, reason, timeout=5):
        end = time.time() + timeout
        while time.time() < end:
            if any(o["reason"] == reason for o in self.events("close")):
                return True
            time.sleep(0.05)
        return False

    @property
    def port(self):
        return self.ready["port"]

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def new_data():
    return tempfile.mkdtemp(prefix="data-", dir=ROOT)


def join(data, *args):
    env = dict(os.environ, VOKRA_DATA=data)
    env.pop("VOKRA_LOG", None)
    return subprocess.run([TOOL, "join", *args], capture_output=True, text=True, env=env,
                          timeout=60)


def typed(data, anchor, code, addr=None):
    return join(data, "--addr", addr or f"127.0.0.1:{anchor.port}", "--code", code, "--name", "Eva")


def err(r):
    return r.stderr.strip()


def space_dbs(data):
    spaces = os.path.join(data, "spaces")
    if not os.path.isdir(spaces):
        return []
    return [os.path.join(spaces, d, "vokra.db") for d in sorted(os.listdir(spaces))]


def meta(db):
    con = sqlite3.connect(db)
    try:
        return dict(con.execute("SELECT k, v FROM meta"))
    finally:
        con.close()


def link_payload(link):
    payload = link.split("#", 1)[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def make_link(**fields):
    raw = json.dumps(fields, separators=(",", ":")).encode()
    return "vokra://join#" + base64.urlsafe_b64encode(raw).decode().rstrip("=")


def test_link_join():
    a = Anchor("--bind", "127.0.0.1")
    try:
        inv = a.command(cmd="invite", role="member")
        d = new_data()
        r = join(d, "--link", inv["link"], "--name", "  Eva  ")
        check(r.returncode == 0, f"link join: {r.returncode} {err(r)}")
        out = json.loads(r.stdout or "{}")
        check(out.get("space") == a.ready["space"], f"link join space: {out}")
        check(a.wait_close("ok"), "link join: close ok")
        dbs = space_dbs(d)
        check(len(dbs) == 1, f"one space folder: {dbs}")
        m = meta(dbs[0])
        check(json.loads(m.get("anchor_addrs", "null")) == [f"127.0.0.1:{a.port}"],
              f"anchor_addrs: {m.get('anchor_addrs')}")
        check(m.get("person") == out.get("person"), "meta person")
        check(json.loads(m["space"])["id"] == out.get("space"), "meta space")
        persons = json.loads(m["directory"])["body"]["persons"]
        check(any(p["id"] == out.get("person") and p["name"] == "Eva" for p in persons),
              f"directory names Eva: {persons}")
        with open(os.path.join(d, "spaces.json")) as f:
            listed = json.load(f)["spaces"]
        check([s["id"] for s in listed] == [out.get("space")], f"spaces.json: {listed}")

        # The same space again, from the same device.
        inv2 = a.command(cmd="invite", role="member")
        r = join(d, "--link", inv2["link"], "--name", "Eva")
        check(r.returncode == 1 and err(r) == "already_member", f"again: {err(r)}")
        check(a.wait_close("member"), "again: close member")
    finally:
        a.stop()


def test_typed_codes():
    a = Anchor("--bind", "127.0.0.1")
    try:
        d = new_data()
        r = typed(d, a, "1234567")
        check(r.returncode == 1 and err(r) == "bad_code", f"7 digits: {err(r)}")
        check(not a.events("conn"), "7 digits: no connection")

        inv = a.command(cmd="invite", role="member")
        code = inv["code"].replace("-", "")
        other = "00" if inv["slot"] != "00" else "11"
        r = typed(d, a, other + code[2:])
        check(err(r) == "bad_code", f"unknown slot: {err(r)}")
        check(a.wait_close("slot"), "unknown slot: close slot")

        wrong = code[:7] + str((int(code[7]) + 1) % 10)
        r = typed(d, a, wrong)
        check(err(r) == "bad_code", f"wrong digit: {err(r)}")
        invites = a.command(cmd="state")["invites"]
        check([i.get("attempts") for i in invites if i.get("slot") == inv["slot"]] == [1],
              f"wrong digit: attempts {invites}")
        check(all("space" not in meta(db) for db in space_dbs(d)), "wrong digit: nothing stored")

        r = typed(d, a, code[:4] + " " + code[4:])
        check(r.returncode == 0, f"spaced code: {err(r)}")
    finally:
        a.stop()


def test_anchor_faults():
    for fault, want in [("pair-bad-mac", "bad_code"),
                        ("pair-bad-directory", "directorio con firma no válida: firma no válida"),
                        ("other-key", "el ancla no es la del espacio")]:
        a = Anchor("--bind", "127.0.0.1", "--fault", fault)
        try:
            inv = a.command(cmd="invite", role="member")
            d = new_data()
            r = typed(d, a, inv["code"])
            check(r.returncode == 1 and err(r) == want, f"{fault}: {err(r)}")
            check(all("space" not in meta(db) for db in space_dbs(d)), f"{fault}: meta space absent")
            if fault == "other-key":
                inv = a.command(cmd="invite", role="member")
                r = join(new_data(), "--link", inv["link"], "--name", "Eva")
                check(err(r) == "wrong_anchor", f"other-key link: {err(r)}")
                check(a.wait_close("key"), "other-key link: close key")
        finally:
            a.stop()


def test_candidates():
    a = Anchor("--bind", "0.0.0.0")
    try:
        inv = a.command(cmd="invite", role="member")
        r = typed(new_data(), a, inv["code"], f"127.0.0.1:{a.port},127.0.0.2:{a.port}")
        check(r.returncode == 0, f"two addresses: {err(r)}")
        check(a.wait_close("ok"), "two addresses: close ok")
        # Both addresses reach the one anchor, so both handshakes complete; the second
        # connection to finish is closed "dup" and does not disturb the first.
        check(a.wait_close("dup"), "two addresses: close dup")
        time.sleep(0.3)
        reasons = sorted(c["reason"] for c in a.events("close"))
        check(reasons == ["dup", "ok"], f"two addresses: closes {a.events('close')}")
        check(len(a.events("conn")) == 2, f"two addresses: conns {a.events('conn')}")

        inv = a.command(cmd="invite", role="member")
        p = link_payload(inv["link"])
        p["a"] = [f"localhost:{a.port}", f"127.0.0.1:{a.port}"]
        before = len(a.events("conn"))
        r = join(new_data(), "--link", make_link(**p), "--name", "Eva")
        check(r.returncode == 0, f"localhost and literal: {err(r)}")
        check(len(a.events("conn")) - before == 1, "localhost and literal: one candidate")
    finally:
        a.stop()

    a = Anchor("--bind", "127.0.0.1", "--advertise", "localhost")
    try:
        inv = a.command(cmd="invite", role="member")
        r = join(new_data(), "--link", inv["link"], "--name", "Eva")
        check(r.returncode == 1 and err(r) == "unreachable", f"no port: {err(r)}")
        check(not a.events("conn"), "no port: no connection")
    finally:
        a.stop()


def main():
    for t in (test_link_join, test_typed_codes, test_anchor_faults, test_candidates):
        t()
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
