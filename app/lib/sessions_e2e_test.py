#!/usr/bin/python3
"""vokra-app headless in its test mode with the desktop's services as python3-dbusmock doubles on
the session bus (run under scripts/netns-run and dbus-run-session: the app browses the LAN and
speaks to the bus): the tray icon registered with the watcher, its tooltip, primary click and
"quit"; a background start with and without a watcher; the pending space started when none is
joined; and set_settings through the command bridge."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BIN = os.environ.get("VOKRA_BIN", "build/bin")
APP = os.path.join(BIN, "vokra-app")
TOOL = os.path.join(BIN, "vokra-core-tool")
NO_WATCHER = "sin icono en la bandeja: no hay StatusNotifierWatcher en la sesión; la app sigue sin él"
WATCHER = ["--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher"]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def gdbus(*args):
    r = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10)
    return r.stdout + r.stderr


def wait_for(f, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = f()
        if v:
            return v
        time.sleep(0.05)
    return f()


class Watcher:
    """The StatusNotifierWatcher of a desktop with a tray host."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher",
                                      "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: gdbus(*WATCHER, "--method", "org.freedesktop.DBus.Mock.GetCalls").startswith("("))
        gdbus(*WATCHER, "--method", "org.freedesktop.DBus.Mock.AddMethod", "org.kde.StatusNotifierWatcher",
              "RegisterStatusNotifierItem", "s", "", "")
        gdbus(*WATCHER, "--method", "org.freedesktop.DBus.Mock.AddProperty", "org.kde.StatusNotifierWatcher",
              "IsStatusNotifierHostRegistered", "<true>")

    def calls(self):
        return gdbus(*WATCHER, "--method", "org.freedesktop.DBus.Mock.GetCalls")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class App:
    """vokra-app headless in test mode on a data folder and home of its own."""

    def __init__(self, root, args=(), settings=None, joined=False, extra_env=None):
        self.root = root
        self.data = os.path.join(root, "data")
        self.home = os.path.join(root, "home")
        for d in (self.home, os.path.join(root, "run"), self.data):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VOKRA_")}
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "APPIMAGE"):
            env.pop(k, None)
        self.info = os.path.join(root, "http.json")
        env.update(HOME=self.home, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"), TMPDIR=root,
                   VOKRA_TEST_HEADLESS="1", VOKRA_TEST_HTTP="127.0.0.1:0", VOKRA_TEST_HTTP_INFO=self.info,
                   VOKRA_DATA=self.data, ASAN_OPTIONS="detect_leaks=0")
        env.update(extra_env or {})
        if joined:
            subprocess.run([TOOL, "spaces-adopt", "S1"], env=env, check=True, capture_output=True)
        if settings is not None:
            with open(os.path.join(self.data, "app.json"), "w") as f:
                json.dump(settings, f)
        self.err_path = os.path.join(root, "stderr")
        self.proc = subprocess.Popen([APP, *args], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.err_path, "w"))
        self.port = self.token = None
        self.item = "org.kde.StatusNotifierItem-%d-1" % self.proc.pid
        if not wait_for(lambda: os.path.exists(self.info) or self.proc.poll() is not None, 30) or \
                not os.path.exists(self.info):
            raise RuntimeError("no test mode: " + self.stderr())
        record = json.load(open(self.info))
        self.port, self.token = record["port"], record["token"]

    def request(self, method, path, body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method,
                                     data=None if body is None else body.encode())
        req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def state(self):
        status, body = self.request("GET", "/__test/state")
        return json.loads(body) if status == 200 else {}

    def main(self):
        for w in self.state().get("windows", []):
            if w["label"] == "main":
                return w
        return None

    def tooltip(self):
        return gdbus("--dest", self.item, "--object-path", "/StatusNotifierItem", "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip")

    def stderr(self):
        return open(self.err_path).read()

    def app_json(self):
        with open(os.path.join(self.data, "app.json"), "rb") as f:
            return f.read()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def exit_code(proc, timeout=15):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def tooltip_reply(text):
    return "(<('', @a(iiay) [], '%s', '')>,)\n" % text


def test_tray(root):
    watcher = Watcher()
    app = App(os.path.join(root, "tray"), args=["--background"], joined=True)
    try:
        check(wait_for(lambda: ("'RegisterStatusNotifierItem', [<'%s'>]" % app.item) in watcher.calls()),
              "not registered: %s" % watcher.calls())
        check(wait_for(lambda: app.tooltip() == tooltip_reply("Vokra")), "tooltip: %r" % app.tooltip())
        time.sleep(1.7)  # past the delayed show of a main window, had one been made
        check(app.main() is None, "--background with a tray made a window: %r" % app.state())
        check(app.state().get("show_on_ready") is False, "show_on_ready with a tray")
        gdbus("--dest", app.item, "--object-path", "/StatusNotifierItem", "--method",
              "org.kde.StatusNotifierItem.Activate", "0", "0")
        check(wait_for(lambda: (app.main() or {}).get("visible")), "Activate: main not visible: %r" % app.state())
        layout = gdbus("--dest", app.item, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout",
                       "0", "int32 -1", "@as []")
        quit_item = re.search(r"\((\d+), \{[^}]*'label': <'Quit'>", layout)
        check(quit_item is not None, "no Quit item: %s" % layout)
        if quit_item:
            gdbus("--dest", app.item, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
                  quit_item.group(1), "clicked", "<0>", "0")
            check(exit_code(app.proc) == 0, "quit did not end with 0")
    finally:
        app.end()
        watcher.stop()


def test_background_without_tray(root):
    app = App(os.path.join(root, "bg"), args=["--background"], joined=True)
    try:
        # Minimised at once, shown by the delayed show.
        w = wait_for(lambda: (lambda m: m if m and m["minimized"] and m["shows"] else None)(app.main()))
        check(w is not None and w["shows"] >= 1, "main not shown and minimised: %r" % app.state())
        check(app.state().get("show_on_ready") is True, "show_on_ready not set: %r" % app.state())
        check(NO_WATCHER in app.stderr(), "no warn line: %s" % app.stderr())
    finally:
        app.end()


def test_no_space_starts_pending(root):
    app = App(os.path.join(root, "pending"))
    try:
        spaces = os.path.join(app.data, "spaces")
        made = wait_for(lambda: os.path.isdir(spaces) and [d for d in os.listdir(spaces)
                                                            if os.path.exists(os.path.join(spaces, d, "vokra.db"))])
        check(made and len(os.listdir(spaces)) == 1, "pending space: %r" % (os.listdir(spaces) if os.path.isdir(spaces) else None))
        listed = json.load(open(os.path.join(app.data, "spaces.json")))
        check(listed["spaces"] == [], "spaces.json lists: %r" % listed)
    finally:
        app.end()


def record(settings):
    r = subprocess.run([TOOL, "json-check", "AppSettings"], input=json.dumps(settings).encode(), capture_output=True)
    return json.loads(r.stdout)


def set_settings(app, s):
    return app.request("POST", "/ipc/set_settings", json.dumps({"s": s}))


def test_set_settings(root):
    watcher = Watcher()
    start = {"autostart": True, "last_attach_dir": "/srv/fotos", "language": ""}
    app = App(os.path.join(root, "set"), settings=start, joined=True)
    autostart = os.path.join(app.home, ".config", "autostart", "com.zelmar.vokra.desktop")
    try:
        wait_for(lambda: app.tooltip() == tooltip_reply("Vokra"))
        live = record(start)
        check(set_settings(app, live) == (200, "null"), "the record as received")
        before = app.app_json()
        check(json.loads(before) == live, "app.json: %r" % before)
        check(set_settings(app, live) == (200, "null") and app.app_json() == before,
              "app.json not rewritten identical")
        check(set_settings(app, None)[0] == 400 and set_settings(app, None)[1] != "null", "s null accepted")
        status, body = app.request("POST", "/ipc/set_settings", "{}")
        check((status, json.loads(body)) == (400, 'argumento "s" de set_settings: falta la clave obligatoria'),
              "missing s: %r" % ((status, body),))
        status, body = set_settings(app, dict(live, notifications="yes"))
        check(status == 400 and json.loads(app.app_json())["notifications"] is True, "bad member: %r" % body)

        # With VOKRA_DATA the start leaves the entry alone: one as an earlier start left it.
        os.makedirs(os.path.dirname(autostart), exist_ok=True)
        open(autostart, "w").close()
        check(set_settings(app, dict(live, autostart=False)) == (200, "null"), "autostart off")
        check(not os.path.exists(autostart), "autostart file kept")
        check(json.loads(app.app_json())["autostart"] is False, "autostart false not saved")

        check(set_settings(app, {"theme": "dark", "last_attach_dir": "/tmp/x"}) == (200, "null"), "theme alone")
        saved = json.loads(app.app_json())
        check(saved == dict(record({}), theme="dark", last_attach_dir="/srv/fotos"),
              "defaults elsewhere, picker folder kept: %r" % saved)
        check(os.path.exists(autostart), "autostart file not written for the default true")

        set_settings(app, dict(saved, language="de"))
        check(app.tooltip() == tooltip_reply("Vokra"), "tooltip after a language change: %r" % app.tooltip())
    finally:
        app.end()
        watcher.stop()
    # A program path the desktop cannot name: the autostart change fails and nothing is saved.
    bad = App(os.path.join(root, "bad"), settings={"autostart": False}, joined=True,
              extra_env={"APPIMAGE": "/opt/vo\nkra"})
    try:
        s = record({"autostart": False})
        status, body = set_settings(bad, dict(s, autostart=True))
        check(status == 400 and json.loads(body) == "ruta del programa no válida para el escritorio",
              "autostart failure: %r" % ((status, body),))
        check(json.loads(bad.app_json())["autostart"] is False, "app.json changed after a failure")
    finally:
        bad.end()


def main():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("needs a session bus (dbus-run-session)")
        return 1
    with tempfile.TemporaryDirectory(prefix="vokra-sessions-") as root:
        for t in (test_tray, test_background_without_tray, test_no_space_starts_pending, test_set_settings):
            try:
                t(root)
            except Exception as e:  # a broken step fails its test, the others still run
                check(False, "%s: %r" % (t.__name__, e))
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
