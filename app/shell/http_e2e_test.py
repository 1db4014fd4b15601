#!/usr/bin/python3
"""The shell headless in its loopback test mode (run under scripts/netns-run): the token, Host
and Origin checks and a bad address; the page in Debian's Chromium through Playwright
(tests/e2e/shell.spec.mjs); a later start handing its link over (the event, the start link, no
show with --background, a show for `gio open`, the first of two links) and --check beside the
running instance; and closing "main" through the test route, with and without keep_in_tray."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

BIN = os.environ.get("VOKRA_BIN", "build/bin")
APP = os.path.join(BIN, "vokra-app")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
E2E = os.path.join(SOURCE, "tests", "e2e")
SHELL_JS = os.path.join(SOURCE, "app", "shell", "js", "shell.js")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


class App:
    """vokra-app headless in test mode on a home of its own (and a data folder of its own unless
    own_data is false, where the single instance applies)."""

    def __init__(self, root, settings=None, own_data=True, assets=None, http="127.0.0.1:0"):
        self.root = root
        home = os.path.join(root, "home")
        for d in (home, os.path.join(root, "run"), os.path.join(root, "data")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        if settings is not None:
            data = os.path.join(root, "data") if own_data else os.path.join(home, ".local", "share", "vokra")
            os.makedirs(data, mode=0o700, exist_ok=True)
            with open(os.path.join(data, "app.json"), "w") as f:
                json.dump(settings, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VOKRA_")}
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        self.info = os.path.join(root, "http.json")
        env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), TMPDIR=root,
                   VOKRA_TEST_HEADLESS="1", VOKRA_TEST_HTTP=http, VOKRA_TEST_HTTP_INFO=self.info,
                   ASAN_OPTIONS="detect_leaks=0")
        if assets:
            env["VOKRA_TEST_ASSETS"] = assets
        if own_data:
            env["VOKRA_DATA"] = os.path.join(root, "data")
        self.env = env
        self.err_path = os.path.join(root, "stderr")
        self.proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.err_path, "w"))
        self.port = self.token = None

    def wait_info(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.info):
                record = json.load(open(self.info))
                self.port, self.token = record["port"], record["token"]
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def request(self, method, path, body=None, token=True, headers=None):
        """(status, body text) of one request."""
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method,
                                     data=None if body is None else body.encode())
        if token:
            req.add_header("Authorization", "Bearer " + self.token)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def state(self):
        status, body = self.request("GET", "/__test/state")
        return json.loads(body) if status == 200 else None

    def main_window(self):
        state = self.state()
        for w in (state or {}).get("windows", []):
            if w["label"] == "main":
                return w
        return None

    def wait_main(self, ok, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            w = self.main_window()
            if w is not None and ok(w):
                return w
            time.sleep(0.1)
        return self.main_window()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def exit_code(proc, timeout=30):
    """The process's exit status, or None when it still runs after `timeout` seconds."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def curl_status(app, *args):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"] + list(args) +
                       ["http://127.0.0.1:%d/" % app.port], capture_output=True, text=True)
    return r.stdout


def test_checks_and_browser(root):
    assets = os.path.join(root, "page")
    os.makedirs(assets)
    shutil.copy(SHELL_JS, os.path.join(assets, "shell.js"))
    with open(os.path.join(assets, "index.html"), "w") as f:
        f.write('<!doctype html><html><head><meta charset="utf-8"><title>Vokra</title></head>'
                '<body></body></html>\n')
    app = App(os.path.join(root, "browser"), assets=assets)
    try:
        check(app.wait_info(), "no info file")
        mode = os.stat(app.info).st_mode & 0o777
        check(mode == 0o600, "info file mode %o" % mode)
        check(len(app.token) == 64 and all(c in "0123456789abcdef" for c in app.token),
              "token %r" % app.token)
        bearer = "Authorization: Bearer " + app.token
        check(curl_status(app) == "401", "no token")
        check(curl_status(app, "-H", "Authorization: Bearer " + "0" * 64) == "401", "wrong token")
        check(curl_status(app, "-H", bearer) == "200", "with the token")
        check(curl_status(app, "-H", bearer, "-H", "Host: localhost:%d" % app.port) == "403", "Host")
        check(curl_status(app, "-H", bearer, "-H", "Origin: http://evil.test") == "403", "Origin")
        check(curl_status(app, "-H", bearer, "-H", "Origin: http://127.0.0.1:%d" % app.port) == "200",
              "own Origin")
        # The browser's way in: the cookie of /?token=, and the page's policy as served here.
        r = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null",
                            "http://127.0.0.1:%d/?token=%s" % (app.port, app.token)],
                           capture_output=True, text=True).stdout
        check(r.startswith("HTTP/1.1 303") and "Location: /\n" in r and
              "HttpOnly; SameSite=Strict" in r, "token address: %r" % r)
        r = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "-H", bearer,
                            "http://127.0.0.1:%d/" % app.port], capture_output=True, text=True).stdout
        check("connect-src 'self' ipc: " in r, "policy: %r" % r)
        check(app.request("GET", "/thumb/%2Fetc%2Fpasswd")[0] == 403, "thumb")

        env = dict(os.environ, VOKRA_E2E_ORIGIN="http://127.0.0.1:%d" % app.port,
                   VOKRA_E2E_TOKEN=app.token)
        r = subprocess.run(["node", os.path.join(E2E, "shell.spec.mjs")], env=env, cwd=E2E,
                           capture_output=True, text=True, timeout=180)
        print(r.stdout, r.stderr, flush=True)
        check(r.returncode == 0, "Playwright: exit %d" % r.returncode)
    finally:
        app.end()
    # Only the loopback's own address is served.
    bad = App(os.path.join(root, "bad"), http="0.0.0.0:0")
    code = exit_code(bad.proc)
    bad.end()
    check(code == 101, "VOKRA_TEST_HTTP=0.0.0.0:0 ended with %r" % code)


def thumb_answer(app, path):
    """(status, headers in their order, body) of GET /thumb/<path, encoded whole>."""
    conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=30)
    conn.request("GET", "/thumb/" + urllib.parse.quote(path, safe=""),
                 headers={"Authorization": "Bearer " + app.token})
    try:
        r = conn.getresponse()
    except http.client.HTTPException as e:
        check(False, "thumb answer: %r" % e)
        return None, [], b""
    body = r.read()
    conn.close()
    return r.status, [(k, v) for k, v in r.getheaders() if k != "Content-Length"], body


def test_thumbs(root):
    pics = os.path.join(root, "pics")
    os.makedirs(pics)
    picture = os.path.join(pics, "a.jpg")
    subprocess.run(["/usr/bin/convert", "-size", "4000x3000", "xc:gray", picture], check=True)
    other = os.path.join(pics, "b.jpg")
    shutil.copy(picture, other)
    app = App(os.path.join(root, "thumbs"))
    try:
        check(app.wait_info(), "no info file")
        status, _ = app.request("POST", "/__test/allow", json.dumps({"path": picture}))
        check(status == 200, "allow: %r" % status)
        status, headers, body = thumb_answer(app, picture)
        fixed = [("Cache-Control", "max-age=3600"), ("Access-Control-Allow-Origin", "*")]
        check(status == 200 and headers == [("Content-Type", "image/jpeg")] + fixed,
              "thumb of a picked picture: %r %r" % (status, headers))
        size = subprocess.run(["/usr/bin/identify", "-format", "%wx%h", "-"], input=body,
                              capture_output=True).stdout
        check(size == b"341x256", "thumb size %r" % size)
        status, headers, body = thumb_answer(app, other)
        check(status == 403 and headers == [("Content-Type", "text/plain")] + fixed and body == b"",
              "thumb of an unpicked picture: %r %r %r" % (status, headers, body))
        cache = os.path.join(root, "thumbs", "data", "cache", "thumbs")
        check(len(os.listdir(cache)) == 1, "one cache file under VOKRA_DATA")
        # The share bar: one window however often it is asked for.
        for _ in range(2):
            status, _ = app.request("POST", "/__test/sharebar", "{}")
            check(status == 200, "sharebar: %r" % status)
        bars = [w for w in app.state()["windows"] if w["label"] == "sharebar"]
        check(len(bars) == 1 and bars[0]["size"] == {"width": 460, "height": 56},
              "one share bar of 460x56: %r" % bars)
    finally:
        app.end()
        if failures:
            print(open(app.err_path).read()[-3000:])


def test_second_instance(root):
    app = App(os.path.join(root, "single"), own_data=False)
    try:
        check(app.wait_info(), "no info file")
        shown = app.wait_main(lambda w: w["visible"])
        check(shown is not None and shown["shows"] == 1, "first show: %r" % shown)
        # The stream is open before the later start, so its event is not missed.
        events = subprocess.Popen(["curl", "-s", "-N", "-H", "Authorization: Bearer " + app.token,
                                   "http://127.0.0.1:%d/events" % app.port],
                                  stdout=subprocess.PIPE, text=True)
        opening = [events.stdout.readline() for _ in range(2)]
        assert opening == [": open\n", "\n"], opening

        def hand_over(args, launcher=None):
            started = time.monotonic()
            r = subprocess.run(launcher or [APP] + args, env=app.env, capture_output=True, timeout=30)
            took = time.monotonic() - started
            print("hand-over of %r took %.2f s" % (args, took), flush=True)
            check(r.returncode == 0, "hand-over %r: %r" % (args, r))
            # The bound of the hand-over is 2 s; a loaded machine gets some slack.
            check(took < 5, "hand-over %r took %.2f s" % (args, took))

        def link():
            return (app.state() or {}).get("start_link")

        hand_over(["vokra://join#abc", "--background"])
        lines = [events.stdout.readline() for _ in range(3)]
        check(lines == ["event: invite-link\n", "data: null\n", "\n"], "stream: %r" % lines)
        check(link() == "vokra://join#abc", "start link %r" % link())
        status, body = app.request("GET", "/__test/state")
        check('"start_link":"vokra://join#abc"' in body, "state text: %r" % body)
        time.sleep(0.5)
        check(app.main_window()["shows"] == 1, "--background showed: %r" % app.main_window())

        hand_over(["vokra://join#first", "vokra://join#second", "--background"])
        check(link() == "vokra://join#first", "of two links: %r" % link())

        # The desktop's handler for vokra: (registered by the first start) is this program.
        hand_over(["gio"], ["gio", "open", "vokra://join#x2"])
        for _ in range(50):
            if link() == "vokra://join#x2":
                break
            time.sleep(0.1)
        check(link() == "vokra://join#x2", "gio open: %r" % link())
        raised = app.wait_main(lambda w: w["shows"] >= 2)
        check(raised["shows"] >= 2 and raised["visible"], "gio open did not show: %r" % raised)

        r = subprocess.run([APP, "--check"], env=app.env, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and ": OK · datos " in r.stdout, "--check: %r" % r)
        check(app.proc.poll() is None, "the first instance ended")
        events.kill()
        events.wait()
    finally:
        app.end()


def test_close_route(root):
    kept = App(os.path.join(root, "kept"))
    try:
        check(kept.wait_info(), "no info file")
        kept.wait_main(lambda w: w["visible"])
        check(kept.request("POST", "/__test/window/main/close", "")[0] == 200, "close route")
        w = kept.wait_main(lambda w: w["minimized"])
        check(w is not None and w["minimized"], "keep_in_tray: not minimised: %r" % w)
        check(kept.proc.poll() is None, "keep_in_tray: the process ended")
        check(kept.request("POST", "/__test/window/nosuch/close", "")[0] == 400, "no such window")
    finally:
        kept.end()
    ends = App(os.path.join(root, "ends"), settings={"keep_in_tray": False})
    try:
        check(ends.wait_info(), "no info file")
        try:
            ends.request("POST", "/__test/window/main/close", "")
        except (ConnectionError, urllib.error.URLError):
            pass  # the process may end before its answer is out
        code = exit_code(ends.proc)
        check(code == 0, "close without keep_in_tray ended with %r" % code)
    finally:
        ends.end()


if not os.path.isdir(os.path.join(E2E, "node_modules", "playwright-core")):
    print("tests/e2e/node_modules is missing: scripts/install-deps runs npm ci there")
    sys.exit(1)
with tempfile.TemporaryDirectory() as tmp:
    test_checks_and_browser(tmp)
    test_thumbs(tmp)
    test_second_instance(tmp)
    test_close_route(tmp)
if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
