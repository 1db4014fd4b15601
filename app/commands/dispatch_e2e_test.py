#!/usr/bin/python3
"""The command table through the real shell's loopback test mode (run under scripts/netns-run):
unknown names, argument errors in decoding order, rows not built yet, the start record, the
inline answers of the note link, link inspection and the spaces lists; and vokra-core-tool's
error-code and translate."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BIN = os.environ.get("VOKRA_BIN", "build/bin")
APP = os.path.join(BIN, "vokra-app")
TOOL = os.path.join(BIN, "vokra-core-tool")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "app.default.json")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


class App:
    """vokra-app headless in test mode on a data folder and home of its own."""

    def __init__(self, root, extra_env=None, adopt=None):
        self.data = os.path.join(root, "data")
        home = os.path.join(root, "home")
        for d in (home, os.path.join(root, "run"), self.data):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VOKRA_")}
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(k, None)
        self.info = os.path.join(root, "http.json")
        env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), TMPDIR=root, LANG="C.UTF-8",
                   VOKRA_TEST_HEADLESS="1", VOKRA_TEST_HTTP="127.0.0.1:0", VOKRA_TEST_HTTP_INFO=self.info,
                   VOKRA_DATA=self.data, ASAN_OPTIONS="detect_leaks=0")
        env.update(extra_env or {})
        if adopt:
            subprocess.run([TOOL, "spaces-adopt", adopt], env=env, check=True, capture_output=True)
        self.proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(root, "stderr"), "w"))
        deadline = time.monotonic() + 30
        while not os.path.exists(self.info):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("vokra-app did not start")
            time.sleep(0.05)
        time.sleep(0.05)
        record = json.load(open(self.info))
        self.port, self.token = record["port"], record["token"]

    def call(self, name, body="{}"):
        """(status, body text) of one command call; a dict body goes as JSON."""
        data = json.dumps(body) if isinstance(body, dict) else body
        req = urllib.request.Request("http://127.0.0.1:%d/ipc/%s" % (self.port, name), method="POST",
                                     data=data.encode())
        req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def end(self):
        self.proc.kill()
        self.proc.wait()


def err(text):
    return json.dumps(text, ensure_ascii=False, separators=(",", ":"))


def arg_error(key, command, reason):
    return err('argumento "%s" de %s: %s' % (key, command, reason))


MISSING = "falta la clave obligatoria"


def test_table(root):
    app = App(os.path.join(root, "table"))
    try:
        cases = [
            ("Boot", "{}", 404, err("comando desconocido: Boot")),
            ("react", {"space": "s", "id": "x"}, 400, arg_error("emoji", "react", MISSING)),
            ("messages", {"space": "s", "channel": "c", "before": "x"}, 400,
             arg_error("before", "messages", 'invalid type: string "x", expected i64')),
            ("messages", {"space": "s", "channel": "c", "limit": 1.0}, 400,
             arg_error("limit", "messages", "invalid type: floating point `1.0`, expected u32")),
            ("messages", {"space": "s", "channel": "c", "limit": -1}, 400,
             arg_error("limit", "messages", "invalid value: integer `-1`, expected u32")),
            ("messages", {"before": "x"}, 400, arg_error("space", "messages", MISSING)),
            ("messages", "hola", 400, arg_error("space", "messages", "se esperaba JSON y llegaron bytes")),
            ("join", {"name": "Eva"}, 400, arg_error("code", "join", MISSING)),
            ("link_open", {"app": "x"}, 400, err("not_available")),
            ("call_decline", {"msg": "m"}, 200, "null"),
            ("call_start", {"space": "s", "channel": "c", "media": "audio", "ring": [], "text": "t"}, 400,
             err("no_space")),
            ("nearby", {"space": "x"}, 200, "[]"),
            ("similar_companies", {"name": "Zeta"}, 200, '{"mine":[],"nearby":[]}'),
            ("snapshot", {"space": "nope"}, 400, err("no_space")),
            ("react", {"space": "nope", "id": "m", "emoji": "x"}, 400, err("no_space")),
            ("share_pending", "{}", 200, "[]"),
            ("share_take", {"id": "x"}, 200, "null"),
            ("link_apps", "{}", 200, '["vokra"]'),
            ("note_available", "{}", 200, "false"),
            ("spaces", "{}", 200, "[]"),
            ("companies", "{}", 200, "[]"),
            ("parse_link", {"text": "hola mundo"}, 200, "null"),
            ("parse_link", {"text": "v3.x"}, 200,
             '{"code":"","companies":[],"expires":0,"name":"","person":null,"too_new":true}'),
            ("set_settings", "{}", 400, arg_error("s", "set_settings", MISSING)),
            ("invites", {"space": "nope"}, 400, err("no_space")),
            ("invites", {"space": "nope", "cancel": 3}, 400,
             arg_error("cancel", "invites", "invalid type: integer `3`, expected a string")),
        ]
        for name, body, want_status, want in cases:
            got = app.call(name, body)
            check(got == (want_status, want), "%s %s: %r, want %r" % (name, body, got, (want_status, want)))

        # One good invitation: its code, and its web link for the company.
        inv = {"v": 1, "n": "Acme", "k": "ab" * 32, "a": ["127.0.0.1:47810"], "c": "1234 5678", "e": 1700000000000}
        payload = base64.urlsafe_b64encode(json.dumps(inv, separators=(",", ":")).encode()).rstrip(b"=").decode()
        status, body = app.call("parse_link", {"text": "  vokra://join#" + payload + "  "})
        check(status == 200 and json.loads(body) == {
            "code": "1234 5678", "expires": 1700000000000, "name": "Acme", "person": None,
            "companies": [{"already": False, "expires": 1700000000000, "name": "Acme", "person": None,
                           "link": "https://vokra.example/vokra/join#" + payload}]},
              "parse_link of one invitation: %s %s" % (status, body))
        status, body = app.call("parse_link", {"text": "v1." + payload})
        check((status, body) == (200, '{"bad":true,"code":"","companies":[],"expires":0,"name":"","person":null}'),
              "parse_link of a damaged one: %s %s" % (status, body))

        golden = json.load(open(GOLDEN))
        status, body = app.call("boot")
        boot = json.loads(body) if status == 200 else {}
        check(list(boot) == ["version", "os", "custom_titlebar", "joined", "space", "settings", "lang", "data_dir",
                             "probe", "e2e", "e2e_spaces", "e2e_v038", "e2e_screen", "e2e_call", "e2e_invite",
                             "e2e_qr", "tray_hint", "auto_update"], "boot's members: %s" % body)
        check(boot.get("version") == "0.5.3" and boot.get("os") == "linux" and boot.get("joined") is False
              and boot.get("lang") == "en" and boot.get("data_dir") == app.data and boot.get("e2e") is False
              and boot.get("e2e_spaces") is None and boot.get("auto_update") is False,
              "boot: %s" % body)
        check(set(boot.get("settings", {})) == set(golden), "boot's settings: %s" % body)

        # The settings go through the table's set_settings row.
        s = dict(golden, language="de")
        check(app.call("set_settings", {"s": s}) == (200, "null"), "set_settings")
        status, body = app.call("boot")
        check(json.loads(body).get("lang") == "de", "boot after set_settings: %s" % body)
    finally:
        app.end()


def test_boot_self_tests(root):
    app = App(os.path.join(root, "e2e"), extra_env={"LANG": "de_DE.UTF-8", "VOKRA_E2E": "espacios"})
    try:
        status, body = app.call("boot")
        b = json.loads(body)
        check([b.get("lang"), b.get("e2e_spaces"), b.get("e2e_qr")] == ["de", "", None], "boot with VOKRA_E2E: %s" % body)
    finally:
        app.end()


def test_spaces_lists(root):
    app = App(os.path.join(root, "lists"), adopt="S1")
    try:
        status, body = app.call("spaces")
        entries = json.loads(body) if status == 200 else None
        check(entries is not None and [list(e) for e in entries] == [["id", "name", "unread", "mentions", "state", "me"]]
              and entries[0]["id"] == "S1" and entries[0]["unread"] == 0 and entries[0]["me"] is None,
              "spaces: %s %s" % (status, body))
        status, body = app.call("companies")
        c = json.loads(body)[0] if status == 200 else {}
        check(list(c) == ["id", "name", "current", "state", "route", "anchor", "me", "admin", "people", "ai",
                          "ai_avatar", "avatars_ok", "rename_ai"] and c["id"] == "S1" and c["people"] == 0,
              "companies: %s %s" % (status, body))
        # No anchor announced its capabilities to this space: an old anchor's answer.
        check(app.call("invites", {"space": "S1"}) == (200, '{"ok":false,"items":[]}'), "invites without caps")
        status, body = app.call("snapshot", {"space": "S1"})
        snap = json.loads(body) if status == 200 else {}
        check(snap.get("persons") == [] and snap.get("devices") == [] and snap.get("route") is None
              and snap.get("settings") == {"ai_default": "all", "read_receipts": False, "ai_engine": ""},
              "snapshot of a space without its directory: %s %s" % (status, body))
    finally:
        app.end()


def test_tool():
    def tool(args, stdin=""):
        r = subprocess.run([TOOL, *args], input=stdin.encode(), capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode()
    for stdin, want in [("falló\nsolo un admin puede", "not_admin"), ("x anchor_old_persons y", "anchor_old_persons"),
                        ("a anchor_old", "anchor_old"), ("offline y timeout", "offline"),
                        ("sin código\nctx\nel ancla está offline", "offline"), ("Offline", "Offline"), ("", "")]:
        got = tool(["error-code"], stdin)
        check(got == (0, want + "\n"), "error-code %r: %r" % (stdin, got))
    for lang, key, want in [("pt", "tray_quit", (0, "Quit\n")), ("EN", "tray_quit", (0, "Quit\n")),
                            ("", "tray_unread", (0, "%1$d unread\n")), ("en", "no_such_key", (1, ""))]:
        got = tool(["translate", lang, key])
        check(got == want, "translate %s %s: %r" % (lang, key, got))


def main():
    root = tempfile.mkdtemp(prefix="vokra-dispatch-")
    test_tool()
    test_table(root)
    test_boot_self_tests(root)
    test_spaces_lists(root)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
