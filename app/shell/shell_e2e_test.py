#!/usr/bin/python3
"""The shell's main window on a private X server with openbox and a session bus (run under
scripts/netns-run and scripts/with-display --dbus): hidden at first and shown by itself 1.5 s
later, 1280x820 without decorations, painted in the light or dark colour, the fixture page's
reports through the bridge, the page's policy keeping a local web server out, and the close
rule (ends with 0, or minimises while keep_in_tray is on), and a later start handing its link to
the first."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

APP = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-app")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "page")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def portal_without_settings():
    """A desktop portal that knows no setting, so the colour scheme comes from gsettings and
    no real portal is started on the test's bus."""
    mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session",
                             "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings"], stdout=subprocess.DEVNULL)
    for _ in range(100):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.portal.Desktop"],
                           capture_output=True, text=True)
        if "true" in r.stdout:
            return mock
        time.sleep(0.1)
    raise SystemExit("the portal double did not start")


def wait_for_window_manager():
    for _ in range(100):
        if subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    raise SystemExit("no window manager")


class App:
    """vokra-app on a data folder of its own, with the fixture page (or a copy)."""

    def __init__(self, root, assets, settings=None, dark=False, own_data=True):
        self.root = root
        home = os.path.join(root, "home")
        bin_dir = os.path.join(root, "bin")
        for d in (home, bin_dir, os.path.join(root, "run"), os.path.join(root, "data")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        if settings is not None:
            with open(os.path.join(root, "data", "app.json"), "w") as f:
                json.dump(settings, f)
        # The desktop's colour scheme comes from gsettings once the portal is missing.
        with open(os.path.join(bin_dir, "gsettings"), "w") as f:
            f.write("#!/bin/sh\necho \"'%s'\"\n" % ("prefer-dark" if dark else "default"))
        os.chmod(os.path.join(bin_dir, "gsettings"), 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VOKRA_")}
        env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), TMPDIR=root,
                   PATH=bin_dir + ":" + os.environ["PATH"],
                   VOKRA_TEST_ASSETS=assets,
                   WEBKIT_DISABLE_COMPOSITING_MODE="1", ASAN_OPTIONS="detect_leaks=0")
        if own_data:
            env["VOKRA_DATA"] = os.path.join(root, "data")
        if os.getuid() == 0:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.env = env
        self.err_path = os.path.join(root, "stderr")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.err_path, "w"))

    def window(self, timeout=10):
        """The visible "Vokra" window's id, and how long after the start it appeared."""
        # xdotool gives up with BadWindow when a window it is looking at goes away mid-search,
        # which WebKit's short-lived start-up windows do; so ask again rather than --sync.
        deadline = time.monotonic() + timeout
        while True:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vokra$"],
                               capture_output=True, text=True)
            found = r.stdout.split()
            if found:
                return found[0], time.monotonic() - self.started
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no Vokra window (exit %r, xdotool %r): %s" % (
                    self.proc.poll(), r.stderr.strip(), open(self.err_path).read()[-2000:]))
            time.sleep(0.05)

    def page_lines(self, until, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = [l[5:] for l in open(self.err_path).read().splitlines() if l.startswith("PAGE ")]
            if until in lines or any(l.startswith("error") for l in lines):
                return lines
            time.sleep(0.1)
        return lines

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def centre_pixel(root):
    shot = os.path.join(root, "shot.png")
    subprocess.run(["import", "-window", "root", shot], check=True)
    return subprocess.run(["convert", shot, "-format", "%[pixel:p{800,500}]", "info:"],
                          capture_output=True, text=True).stdout.strip()


def wm_state(wid):
    return subprocess.run(["xprop", "-id", wid, "WM_STATE"], capture_output=True, text=True).stdout


def test_window_page_and_policy(root):
    # A local web server the page must not reach: it records every request it gets.
    hits = []

    class Recorder(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    # Not on 127.0.0.1: the page's policy admits ws://127.0.0.1:* for the call engine, and a
    # ws: source lets http(s) to the same host through as well.
    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    assets = os.path.join(root, "page")
    shutil.copytree(FIXTURE, assets)
    with open(os.path.join(assets, "outside.js"), "w") as f:
        f.write('export default "http://127.0.0.2:%d";\n' % server.server_address[1])

    app = App(os.path.join(root, "light"), assets)
    try:
        wid, after = app.window()
        check(after >= 1.5, "the window showed %.2f s after start, before the delayed show" % after)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True,
                                  text=True).stdout
        check("Geometry: 1280x820" in geometry, "geometry: " + geometry)
        hints = subprocess.run(["xprop", "-id", wid, "_MOTIF_WM_HINTS"], capture_output=True,
                               text=True).stdout
        # flags 0x2 (decorations given), decorations 0: no frame.
        check("0x2, 0x0" in hints, "decorations: " + hints)
        lines = app.page_lines("done")
        check(lines == ["version 0.5.3", "nosuch 404 comando desconocido: nosuch",
                        "nosuch rejected comando desconocido: nosuch", "outside fetch blocked",
                        "done"], "page reports: %r" % lines)
        time.sleep(0.5)
        pixel = centre_pixel(root)
        check(pixel == "srgb(242,244,247)", "light background: " + pixel)
        check(hits == [], "the local web server was reached: %r" % hits)
        # keep_in_tray is on by default and there is no tray yet: closing minimises.
        subprocess.run(["wmctrl", "-c", "Vokra"])
        time.sleep(1)
        check(app.proc.poll() is None, "the process ended on close with keep_in_tray on")
        check("Iconic" in wm_state(wid), "not minimised: " + wm_state(wid))
    finally:
        app.end()
        server.shutdown()


def test_thumb_and_sharebar(root):
    """The page gets a raw result with its own content type and shows a picked picture through
    the thumb scheme, then opens the share bar."""
    picture = os.path.join(root, "pics", "a b.jpg")
    os.makedirs(os.path.dirname(picture))
    subprocess.run(["/usr/bin/convert", "-size", "4000x3000", "xc:gray", picture], check=True)
    assets = os.path.join(root, "bar-page")
    shutil.copytree(FIXTURE, assets)
    with open(os.path.join(assets, "scenario.js"), "w") as f:
        f.write("""import { invoke, convertFileSrc } from "/shell.js";
export default async function ({ report }) {
  if (location.hash === "#sharebar") return;
  const raw = await fetch("ipc://localhost/__test/bytes",
                          { method: "POST", body: JSON.stringify({ type: "text/csv", text: "a,b\\n" }) });
  await report("bytes " + raw.status + " " + raw.headers.get("content-type") + " " + JSON.stringify(await raw.text()));
  const path = %s;
  await invoke("__test/allow", { path });
  const img = new Image();
  img.src = convertFileSrc(path);
  try { await img.decode(); await report("thumb " + img.naturalWidth); }
  catch (e) { await report("thumb failed " + e); }
  await invoke("__test/sharebar", {});
  await invoke("__test/sharebar", {});
}
""" % json.dumps(picture))
    app = App(os.path.join(root, "bar"), assets)
    try:
        app.window()
        lines = app.page_lines("done")
        check("thumb 341" in lines, "thumb through the scheme: %r" % lines)
        check('bytes 200 text/csv "a,b\\n"' in lines, "raw bytes through the scheme: %r" % lines)
        deadline = time.monotonic() + 10
        bars = []
        while time.monotonic() < deadline and not bars:
            bars = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                   "^Vokra — Sharing your screen$"], capture_output=True,
                                  text=True).stdout.split()
            time.sleep(0.1)
        time.sleep(0.5)  # the window manager places the window in its own time
        check(len(bars) == 1, "one share bar: %r" % bars)
        if bars:
            geometry = subprocess.run(["xdotool", "getwindowgeometry", bars[0]],
                                      capture_output=True, text=True).stdout
            info = subprocess.run(["xwininfo", "-id", bars[0]], capture_output=True,
                                  text=True).stdout
            check("Position: 570,12" in geometry and "Geometry: 460x56" in geometry,
                  "share bar geometry: %r %r" % (geometry, info))
            active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                    text=True).stdout.strip()
            check(active != bars[0], "the share bar took the focus")
    finally:
        app.end()


def test_dark_and_close(root):
    app = App(os.path.join(root, "dark"), FIXTURE, settings={"keep_in_tray": False}, dark=True)
    try:
        app.window()
        time.sleep(1)
        pixel = centre_pixel(root)
        check(pixel == "srgb(24,25,28)", "dark background: " + pixel)
        subprocess.run(["wmctrl", "-c", "Vokra"])
        try:
            code = app.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "close without keep_in_tray ended with %r" % code)
    finally:
        app.end()


SCENARIO = """
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
export default async ({ report }) => {
  const frame = document.createElement("iframe");
  const loaded = new Promise((r) => frame.addEventListener("load", r));
  frame.src = "about:blank";
  document.body.append(frame);
  await Promise.race([loaded, pause(3000)]);
  await report(frame.contentDocument ? "iframe loaded" : "iframe missing");
  location.href = "https://example.test/x?q=1";
  await pause(500);
  window.open("https://example.test/y");
  await pause(500);
  location.href = "file:///etc/passwd";
  await pause(500);
  await report("still at " + location.href);
};
"""


def test_links_leave_the_window(root):
    """Outside addresses go to the desktop's handler (a recorder), never into the window."""
    base = os.path.join(root, "links")
    assets = os.path.join(base, "page")
    shutil.copytree(FIXTURE, assets)
    with open(os.path.join(assets, "scenario.js"), "w") as f:
        f.write(SCENARIO)
    home = os.path.join(base, "home")
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps)
    os.makedirs(os.path.join(home, ".config"))
    record = os.path.join(base, "opened")
    recorder = os.path.join(base, "recorder")
    with open(recorder, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % record)
    os.chmod(recorder, 0o755)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/https;\n" % recorder)
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=recorder.desktop\n")
    app = App(base, assets)
    try:
        lines = app.page_lines("done")
        check(lines[-3:] == ["iframe loaded", "still at vokra-ui://localhost/index.html", "done"],
              "page: %r" % lines)
        for _ in range(50):
            if os.path.exists(record) and len(open(record).read().splitlines()) >= 2:
                break
            time.sleep(0.1)
        opened = sorted(open(record).read().splitlines()) if os.path.exists(record) else []
        check(opened == ["https://example.test/x?q=1", "https://example.test/y"], "opened: %r" % opened)
        err = open(app.err_path).read()
        # file: is refused by WebKit itself before any decision reaches the shell: the page
        # stays and nothing opens, as checked above.
        for line in ("navegación hacia fuera (https://example.test): al navegador",
                     "ventana nueva hacia fuera (https://example.test): al navegador"):
            check(line in err, "log lacks %r" % line)
        check("/x" not in err.replace("PAGE", "") and "passwd" not in err, "whole address in the log")
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vokra$"],
                                 capture_output=True, text=True).stdout.split()
        check(len(windows) == 1, "windows: %r" % windows)
    finally:
        app.end()


def test_second_instance(root):
    """Without VOKRA_DATA a later start hands its link to the first and ends."""
    app = App(os.path.join(root, "single"), FIXTURE, own_data=False)
    try:
        app.window()
        app.page_lines("done")
        for args, event_count in ((["vokra://join#abc", "--background"], 1), (["vokra://join#x2"], 2)):
            started = time.monotonic()
            r = subprocess.run([APP] + args, env=app.env, capture_output=True, timeout=30)
            took = time.monotonic() - started
            print("hand-over of %r took %.2f s" % (args, took), flush=True)
            check(r.returncode == 0 and r.stderr == b"", "hand-over %r: %r" % (args, r))
            check(took < 5, "hand-over %r took %.2f s" % (args, took))
            events = [l for l in app.page_lines("never", timeout=2) if l.startswith("event ")]
            check(events == ["event invite-link null"] * event_count, "page events: %r" % events)
        check(app.proc.poll() is None, "the first instance ended")
    finally:
        app.end()


wait_for_window_manager()
portal = portal_without_settings()
try:
    with tempfile.TemporaryDirectory() as tmp:
        test_window_page_and_policy(tmp)
        test_thumb_and_sharebar(tmp)
        test_dark_and_close(tmp)
        test_second_instance(tmp)
        test_links_leave_the_window(tmp)
finally:
    portal.kill()
    portal.wait()
if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
