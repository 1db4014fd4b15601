#!/usr/bin/python3
"""The command table of vokra-app against a real test anchor (run under scripts/netns-run): Ana
and Eva joined with vokra-core-tool, Ana's app in its loopback test mode. The spaces lists and
the snapshot of a space online, similar names, revoking one's own device, and invites listed,
cancelled, refused by an old anchor and offline."""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dispatch_e2e_test import App, TOOL, BIN, check, failures, err  # noqa: E402

ANCHOR = os.path.join(BIN, "test-anchor")


class Anchor:
    def __init__(self, state, *args):
        self.p = subprocess.Popen([ANCHOR, "--bind", "127.0.0.1", "--state", state, "--host", "a1.test", *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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

    def recv(self, op):
        with self.lock:
            return [o for o in self.lines if o.get("ev") == "recv" and o.get("op") == op]

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def join(data, link, name):
    env = dict(os.environ, VOKRA_DATA=data)
    env.pop("VOKRA_LOG", None)
    r = subprocess.run([TOOL, "join", "--link", link, "--name", name], capture_output=True, text=True, env=env,
                       timeout=60)
    if r.returncode != 0:
        raise RuntimeError("join %s: %s" % (name, r.stderr))
    return json.loads(r.stdout)


def wait_for(f, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = f()
        if v:
            return v
        time.sleep(0.1)
    return f()


def main():
    root = tempfile.mkdtemp(prefix="vokra-live-dispatch-")
    state = os.path.join(root, "anchor")
    anchor = Anchor(state)
    app = None
    try:
        ana_data = os.path.join(root, "ana", "data")
        os.makedirs(ana_data)
        ana = join(ana_data, anchor.command(cmd="invite", role="admin")["link"], "Ana")
        join(os.path.join(root, "eva"), anchor.command(cmd="invite", role="member")["link"], "Eva")
        space = ana["space"]
        app = App(os.path.join(root, "ana"))

        def online():
            status, body = app.call("spaces")
            return status == 200 and json.loads(body) and json.loads(body)[0]["state"] == "online"
        check(wait_for(online), "the space comes online: %s" % (app.call("spaces"),))

        status, body = app.call("spaces")
        check(status == 200 and json.loads(body)[0]["me"] == "Ana", "spaces: %s" % body)
        status, body = app.call("companies")
        c = json.loads(body)[0] if status == 200 else {}
        check([c.get(k) for k in ("id", "current", "state", "route", "anchor", "me", "admin", "people")] ==
              [space, True, "online", "lan", "a1.test", "Ana", True, 2], "companies: %s" % body)
        status, body = app.call("snapshot", {"space": space})
        snap = json.loads(body) if status == 200 else {}
        check([snap.get("state"), snap.get("route"), snap.get("anchor"), snap.get("me", {}).get("person", {}).get("name")]
              == ["online", "lan", "a1.test", "Ana"], "snapshot: %s" % body)
        check([list(d) for d in snap.get("devices", [])] == [["added", "key", "name", "os", "person", "revoked"]] * 2,
              "snapshot devices: %s" % body)
        name = c.get("name")
        status, body = app.call("similar_companies", {"name": name})
        check((status, body) == (200, json.dumps({"mine": [{"id": space, "name": name}], "nearby": []},
                                                 separators=(",", ":"))), "similar_companies: %s" % body)

        own = snap.get("me", {}).get("device")
        status, body = app.call("revoke_device", {"space": space, "key": own})
        check((status, body) == (400, err("no puedes quitar este aparato desde sí mismo")),
              "revoking one's own device: %s %s" % (status, body))

        eva_key = [d["key"] for d in snap.get("devices", []) if d["key"] != own]
        got = app.call("revoke_device", {"space": space, "key": eva_key[0] if eva_key else ""})
        check(got == (200, "null"), "revoking Eva's device: %s" % (got,))

        def eva_revoked():
            status, body = app.call("snapshot", {"space": space})
            return status == 200 and [d["revoked"] for d in json.loads(body)["devices"] if d["key"] in eva_key] == [True]
        check(wait_for(eva_revoked, 5), "Eva's device revoked in the snapshot")

        # Invitations: Bea's is listed, then cancelled.
        bea = anchor.command(cmd="invite", role="member", name="Bea")
        status, body = app.call("invites", {"space": space})
        got = json.loads(body) if status == 200 else {}
        items = [i for i in got.get("items", []) if i.get("name") == "Bea"]
        check(got.get("ok") is True and len(items) == 1 and list(items[0]) ==
              ["slot", "name", "role", "person", "expires", "attempts"] and items[0]["slot"] == bea.get("slot")
              and items[0]["person"] is None and items[0]["attempts"] == 0, "invites: %s %s" % (status, body))
        status, body = app.call("invites", {"space": space, "cancel": bea.get("slot")})
        got = json.loads(body) if status == 200 else {}
        check(got.get("ok") is True and not [i for i in got.get("items", []) if i.get("name") == "Bea"]
              and wait_for(lambda: anchor.recv("invite_cancel"), 5), "invites with cancel: %s %s" % (status, body))

        # Twenty at once: each newer call takes the slot, so each ends with the list or "offline".
        answers = [None] * 20
        def one(i):
            answers[i] = app.call("invites", {"space": space})
        threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lists = [a for a in answers if a and a[0] == 200 and json.loads(a[1]).get("ok") is True]
        check(len(lists) >= 1 and all(a in lists or a == (400, err("offline")) for a in answers),
              "twenty invites at once: %s" % answers)

        # An anchor that never answers the listing: "timeout" after 8 s. The anchor's answers to
        # the twenty may still be on their way, and a late one fills whichever call waits then.
        time.sleep(1)
        check(anchor.command(cmd="fault", name="invites-list-silent").get("ok") is True, "fault set")
        start = time.monotonic()
        got = app.call("invites", {"space": space})
        took = time.monotonic() - start
        check(got == (400, err("timeout")) and 7.5 <= took <= 8.5 and anchor.recv("invites_list"),
              "invites from a silent anchor: %s after %.1f s" % (got, took))

        # The anchor gone: "offline" at once.
        port = anchor.ready["port"]
        anchor.stop()
        anchor = None
        check(wait_for(lambda: not online(), 15), "offline once the anchor is gone")
        start = time.monotonic()
        got = app.call("invites", {"space": space})
        check(got == (400, err("offline")) and time.monotonic() - start < 1, "invites offline: %s" % (got,))

        # An anchor without the capability: no list asked for.
        anchor = Anchor(state, "--port", str(port), "--caps", "avatars,endpoints,persons,channel_ops,rename_ai")
        check(wait_for(online, 30), "online again after the anchor's restart")
        status, body = app.call("invites", {"space": space})
        check((status, body) == (200, '{"ok":false,"items":[]}') and not anchor.recv("invites_list"),
              "invites from an old anchor: %s %s" % (status, body))
    finally:
        if app:
            app.end()
        if anchor:
            anchor.stop()
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
