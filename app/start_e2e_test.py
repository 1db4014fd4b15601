#!/usr/bin/python3
"""vokra-app's start from the outside: the one-shot modes, the settings file, the desktop
entries and the start-up's work on a data folder, through build/bin/vokra-app and the
developer tool's app commands, with a real test-anchor for --probe.

With --kill it runs the killed-save case instead: settings-save of two records in turn, killed
at random moments, and app.json must always hold one of them whole."""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
APP = os.path.join(BIN, "vokra-app")
TOOL = os.path.join(BIN, "vokra-core-tool")
ANCHOR = os.path.join(BIN, "test-anchor")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "commands", "testdata",
                      "app.default.json")
VERSION = "Vokra 0.5.3"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VOKRA_", "XDG_", "DBUS_")) and k not in ("LANG", "LC_ALL",
                                                                          "LC_MESSAGES")}
    env.update(extra)
    return env


def run(cmd, env, stdin=b"", timeout=60):
    return subprocess.run(cmd, input=stdin, capture_output=True, env=env, timeout=timeout)


def text(r):
    return r.stdout.decode(), r.stderr.decode()


def test_check_and_version(root):
    d = os.path.join(root, "d")
    env = clean_env(VOKRA_DATA=d)
    r = run([APP, "--check", "--version"], env)
    check(r.stdout == (VERSION + "\n").encode() and r.returncode == 0, f"--version: {r}")
    check(not os.path.exists(d), "--version made the data folder")
    r = run([APP, "--check"], env)
    check(r.stdout.decode() == f"{VERSION}: OK · datos {d} · unido: false · empresas: 0\n"
          and r.returncode == 0, f"--check empty: {r}")
    r = run([APP, "--Version", "--check"], env)
    check(r.stdout.decode().startswith(f"{VERSION}: OK"), f"--Version is no version: {r}")
    check(run([TOOL, "spaces-adopt", "S1"], env).returncode == 0, "spaces-adopt")
    r = run([APP, "--check"], env)
    check(r.stdout.decode() == f"{VERSION}: OK · datos {d} · unido: true · empresas: 1\n",
          f"--check joined: {r}")
    with open(os.path.join(d, "spaces.json"), "w") as f:
        f.write("{")
    r = run([APP, "--check"], env)
    check(r.returncode == 1 and r.stdout == b"" and r.stderr.decode() ==
          f"{VERSION}: ERROR spaces.json: EOF while parsing an object at line 1 column 1\n",
          f"--check broken registry: {r}")
    # A normal start stops on the same registry.
    r = run([TOOL, "app-prepare"], env)
    check(r.returncode == 101 and r.stderr.decode().startswith("base local de Vokra: spaces.json"),
          f"normal start on a broken registry: {r}")


def test_stand_ins(root):
    env = clean_env(VOKRA_DATA=os.path.join(root, "stand"))
    r = run([APP, "--update-now", "--create-company", "X"], env)
    check(r.returncode == 3 and r.stderr == "sin soporte todavía: crear empresa\n".encode(),
          f"--create-company: {r}")
    r = run([APP, "--update-now"], env)
    check(r.returncode == 1 and r.stderr == "sin soporte todavía: actualizar\n".encode(),
          f"--update-now: {r}")


class Anchor:
    def __init__(self, *args):
        self.state = tempfile.mkdtemp(prefix="vokra-app-anchor-")
        self.p = subprocess.Popen([ANCHOR, "--state", self.state, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.p.stdout.readline())

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        shutil.rmtree(self.state, ignore_errors=True)


def write_script(path, body):
    """A small executable shell script: the fakes and the recording program of these tests."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def grouped(short_id):
    return "-".join(short_id[i:i + 4] for i in range(0, 16, 4))


def test_probe(root):
    env = clean_env(VOKRA_DATA=os.path.join(root, "probe"))
    a = Anchor()
    try:
        host = f"127.0.0.1:{a.ready['port']}"
        r = run([APP, "--probe", host], env)
        m = re.fullmatch(r'\{"ok":true,"probe":\{"addr":"(.*)","anchor_id":"(.*)",'
                         r'"answer":"need_pair","handshake_ms":\d+,"ip":"127.0.0.1",'
                         r'"route":"lan"\}\}\n', r.stdout.decode())
        check(r.returncode == 0 and m and m.group(1) == host
              and m.group(2) == grouped(a.ready["short_id"]), f"--probe: {r}")
    finally:
        a.stop()
    a = Anchor("--fault", "close-after-hello")
    try:
        r = run([APP, "--probe", f"127.0.0.1:{a.ready['port']}", "--check"], env)
        out = r.stdout.decode()
        check(r.returncode == 1 and out.startswith('{"ok":false,"probe":{')
              and '"answer":"cerrado"' in out, f"--probe of a closing anchor: {r}")
    finally:
        a.stop()
    start = time.monotonic()
    r = run([APP, "--probe", "127.0.0.1:9"], env)
    took = time.monotonic() - start
    check(r.returncode == 1 and r.stdout.decode() ==
          '{"addr":"127.0.0.1:9","error":"sin respuesta en 8 s (puerto cerrado, router sin '
          'reenviar o CG-NAT)","ok":false}\n', f"--probe of a closed port: {r}")
    check(7.5 <= took <= 10.5, f"--probe of a closed port took {took:.1f} s")
    # "--check" after "--probe" is the host; in a network of its own no name resolves.
    r = run(["unshare", "-rn", APP, "--probe", "--check"], env)
    if r.returncode == 1 and r.stdout.startswith(b'{"addr":"--check"'):
        line = json.loads(r.stdout)
        check(set(line) == {"addr", "error", "ok"} and line["ok"] is False and line["error"],
              f"--probe --check: {r}")
    elif b"unshare" in r.stderr:
        print("--probe --check skipped: no network namespace here", file=sys.stderr)
    else:
        check(False, f"--probe --check: {r}")


def test_settings_records(root):
    def rec(data, *extra):
        return run([TOOL, "json-check", "AppSettings", *extra], clean_env(), data.encode("latin-1"))

    default = json.dumps(json.load(open(GOLDEN)), separators=(",", ":"))
    r = rec('{"theme":"dark"}')
    check(r.stdout.decode() == default.replace('"theme":"system"', '"theme":"dark"') + "\n",
          f"theme dark: {r}")
    r = rec('["fr","dark"]')
    check(r.stdout.decode().startswith('{"language":"fr","theme":"dark","autostart":true'),
          f"array form: {r}")
    for bad in ["", "\xef\xbb\xbf{}", "{} //x", '{"autostart":1}', '{"language":null}',
                '{"theme":"a","theme":"b"}', json.dumps([""] * 19), '"x"']:
        r = rec(bad)
        check(r.returncode == 1 and r.stdout == b"", f"json-check of {bad!r}: {r}")
    check("struct AppSettings" in rec('"x"').stderr.decode(), "the error names the record")
    r = rec('{"last_channels":{"s":"a","s":"b"}}')
    check('"last_channels":{"s":"b"}' in r.stdout.decode(), f"repeated inner key: {r}")
    r = rec('{"theme":"a","theme":"b"}', "--form", "value")
    check(r.returncode == 0 and '"theme":"b"' in r.stdout.decode(), f"value form: {r}")

    d = os.path.join(root, "save")
    os.makedirs(d)
    r = run([TOOL, "settings-save", d], clean_env(), b'{"zz":1}')
    check(r.returncode == 0 and open(os.path.join(d, "app.json"), "rb").read() ==
          open(GOLDEN, "rb").read(), f"settings-save writes the golden file: {r}")
    check(os.stat(os.path.join(d, "app.json")).st_mode & 0o777 == 0o600, "app.json is 0600")
    with open(os.path.join(d, "app.json"), "w") as f:
        f.write('{"autostart":false,"theme":7}')
    run([TOOL, "settings-save", d], clean_env(), b'{"theme":"light"}')
    check(open(os.path.join(d, "app.json.bad")).read() == '{"autostart":false,"theme":7}',
          "the unreadable file is kept as app.json.bad")
    r = run([TOOL, "settings-load", d], clean_env())
    check('"theme":"light"' in r.stdout.decode(), f"settings-load after the save: {r}")

    r = run([TOOL, "settings-adjust", "S"], clean_env(),
            b'{"last_channel":"C","ai_notice_seen":true}')
    out = r.stdout.decode().split("\n")
    check(len(out) == 3 and out[1] == "changed" and all(
        m in out[0] for m in ['"last_channel":""', '"last_space":"S"', '"last_channels":{"S":"C"}',
                              '"ai_notice_spaces":["S"]', '"welcome_done":true']),
          f"settings-adjust of an older record: {r}")
    before = b'{"welcome_done":false,"last_space":"X"}'
    r = run([TOOL, "settings-adjust", "S"], clean_env(), before)
    expect = run([TOOL, "json-check", "AppSettings"], clean_env(), before).stdout
    check(r.stdout == expect + b"unchanged\n", f"settings-adjust with nothing to do: {r}")


def desktop_env(root):
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    return clean_env(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                     XDG_DATA_HOME=os.path.join(home, "data"),
                     XDG_CACHE_HOME=os.path.join(home, "cache"),
                     XDG_RUNTIME_DIR=os.path.join(home, "run"), LANG="C.UTF-8")


def test_desktop_entries(root):
    env = desktop_env(root)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    exe_dir = os.path.join(root, "a b$c\\d")
    os.makedirs(exe_dir)
    exe = os.path.join(exe_dir, "vokra-app")
    record = os.path.join(root, "launched")
    write_script(exe, f'printf "%s\\n" "$0" "$@" > {record!r}\n')
    r = run([TOOL, "app-prepare", "--exe", exe], env)
    check(r.returncode == 0 and r.stdout == b"current= background=false link=-\n",
          f"app-prepare: {r}")
    autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.zelmar.vokra.desktop")
    handler = os.path.join(env["XDG_DATA_HOME"], "applications", "com.zelmar.vokra.desktop")
    for f in (autostart, handler):
        v = run(["desktop-file-validate", f], env)
        check(os.path.exists(f) and v.returncode == 0 and b"error:" not in v.stdout + v.stderr,
              f"desktop-file-validate {f}: {v}")
        check(os.path.exists(f) and os.stat(f).st_mode & 0o777 == 0o644, f"{f} is 0644")
    r = run(["xdg-mime", "query", "default", "x-scheme-handler/vokra"], env)
    check(r.stdout == b"com.zelmar.vokra.desktop\n", f"xdg-mime default: {r}")

    def launched(cmd):
        if os.path.exists(record):
            os.unlink(record)
        r = run(cmd, env)
        for _ in range(100):
            if os.path.exists(record) and open(record).read().endswith("\n"):
                break
            time.sleep(0.05)
        return open(record).read() if os.path.exists(record) else f"nothing ({r})"

    got = launched(["gio", "open", "vokra://join#x"])
    check(got == f"{exe}\nvokra://join#x\n", f"gio open of a link ran {got!r}")
    got = launched(["gio", "launch", autostart])
    check(got == f"{exe}\n--background\n", f"gio launch of the autostart entry ran {got!r}")

    data = os.path.join(root, "home", "data", "vokra")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "app.json"), "w") as f:
        f.write('{"autostart":false}')
    os.unlink(autostart)
    run([TOOL, "app-prepare", "--exe", exe], env)
    check(not os.path.exists(autostart), "autostart off writes no entry")
    with open(autostart, "w") as f:
        f.write("[Desktop Entry]\n")
    run([TOOL, "app-prepare", "--exe", exe], env)
    check(open(autostart).read() == "[Desktop Entry]\n", "autostart off leaves the entry alone")


def anchor_hosts(db):
    r = subprocess.run(["sqlite3", db, "SELECT v FROM meta WHERE k='anchor_hosts'"],
                       capture_output=True, text=True)
    return r.stdout.strip()


def test_start_on_a_data_folder(root):
    d = os.path.join(root, "hosts")
    env = clean_env(VOKRA_DATA=d)
    s1 = run([TOOL, "spaces-adopt", "S1"], env).stdout.decode().strip()
    db = os.path.join(d, s1, "vokra.db")
    r = run([TOOL, "app-prepare"], dict(env, VOKRA_ANCHOR_HOSTS=" a ,,b,a"))
    check(r.stdout == b"current=S1 background=false link=-\n", f"app-prepare: {r}")
    check(anchor_hosts(db) == '["a","b","a"]', f"anchor hosts: {anchor_hosts(db)}")
    run([TOOL, "app-prepare"], dict(env, VOKRA_ANCHOR_HOSTS=""))
    check(anchor_hosts(db) == "[]", f"empty anchor hosts: {anchor_hosts(db)}")
    run([TOOL, "app-prepare"], env)
    check(anchor_hosts(db) == "[]", "unset VOKRA_ANCHOR_HOSTS changes nothing")
    settings = json.loads(run([TOOL, "settings-load", d], env).stdout)
    check(settings["last_space"] == "S1" and settings["welcome_done"] is True,
          f"the start adjusted the settings: {settings}")

    r = run([TOOL, "app-prepare", "--background", "x", "vokra://join#a", "vokra://b"], env)
    check(r.stdout == b"current=S1 background=true link=vokra://join#a\n", f"link: {r}")
    r = run([TOOL, "app-prepare", "xvokra:1", "VOKRA:2"], env)
    check(r.stdout.endswith(b" link=-\n"), f"no link: {r}")
    run([TOOL, "spaces-adopt", "S2"], env)
    run([TOOL, "settings-save", d], env, b'{"last_space":"S2","welcome_done":true}')
    check(run([TOOL, "app-prepare"], env).stdout.startswith(b"current=S2 "), "last space kept")
    run([TOOL, "settings-save", d], env, b'{"last_space":"gone","welcome_done":true}')
    check(run([TOOL, "app-prepare"], env).stdout.startswith(b"current=S1 "),
          "a last space no longer open gives the first open one")

    empty = clean_env(VOKRA_DATA=os.path.join(root, "empty"))
    r = run([TOOL, "app-prepare", "--background"], empty)
    check(r.stdout == b"current= background=false link=-\n", f"--background with no space: {r}")


def test_platform_answers(root):
    for lang, want in [("en_US.UTF-8", "en"), ("es_AR.UTF-8", "es-ES"), ("es_MX", "es-MX"),
                       ("pt_AO", "pt-PT"), ("zh_HK.UTF-8", "zh-TW"), ("zh_SG", "zh-CN"),
                       ("nn_NO", "nb"), ("sr_RS@latin", "en"), ("C.UTF-8", "en"), ("", "en")]:
        r = run([TOOL, "system-language"], clean_env(LANG=lang))
        check(r.stdout.decode() == want + "\n", f"LANG={lang!r}: {r}")
    r = run([TOOL, "system-language"], clean_env(LANG="es_MX", LC_ALL="de_DE.UTF-8"))
    check(r.stdout == b"de\n", f"LC_ALL first: {r}")

    bin_dir = os.path.join(root, "fakebin")
    os.makedirs(bin_dir)
    marker = os.path.join(root, "gsettings-ran")
    fake = os.path.join(bin_dir, "gsettings")
    write_script(fake, f"touch {marker}\necho \"'prefer-dark'\"\n")
    env = clean_env(PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    check(run([TOOL, "system-theme"], env).stdout == b"dark\n", "gsettings decides")
    os.unlink(marker)
    check(run([TOOL, "system-theme", "--theme", "light"], env).stdout == b"light\n"
          and not os.path.exists(marker), "light decides without asking")
    check(run([TOOL, "system-theme", "--theme", "Dark"], env).stdout == b"dark\n"
          and os.path.exists(marker), "Dark is not dark: the system decides")
    write_script(fake, "sleep 30\necho \"'prefer-dark'\"\n")
    # The tool's own start counts apart: on a busy machine a sanitized program starts slowly.
    start = time.monotonic()
    run([TOOL, "system-theme", "--theme", "light"], env)
    own_start = time.monotonic() - start
    start = time.monotonic()
    r = run([TOOL, "system-theme"], env)
    took = time.monotonic() - start - own_start
    check(r.stdout == b"light\n" and took <= 3, f"a hung gsettings: {r} after {took:.1f} s")

    tmp = os.path.join(root, "tmp")
    os.makedirs(tmp)
    env = clean_env(TMPDIR=tmp, USER="ana")
    target = os.path.join(tmp, "vokra-abrir-ana")
    os.symlink(root, target)
    r = run([TOOL, "open-temp-dir"], env)
    check(r.returncode == 1 and r.stderr.decode() == f"carpeta temporal no segura: {target}\n",
          f"a link at the temp folder: {r}")
    os.unlink(target)
    if os.getuid() == 0:
        os.mkdir(target, 0o700)
        os.chown(target, 65534, 65534)
        r = run([TOOL, "open-temp-dir"], env)
        check(r.returncode == 1 and r.stderr.decode() == f"carpeta temporal no segura: {target}\n",
              f"a folder of another user: {r}")
        os.rmdir(target)
    r = run([TOOL, "open-temp-dir"], env)
    check(r.returncode == 0 and os.stat(target).st_mode & 0o777 == 0o700, f"fresh: {r}")


def test_lock_keeps_the_running_instance_files(root):
    d = os.path.join(root, "locked")
    env = clean_env(VOKRA_DATA=d)
    os.makedirs(os.path.join(d, "staging"))
    open(os.path.join(d, "staging", "x"), "w").close()
    unlisted = os.path.join(d, "spaces", "0123456789abcdef")
    os.makedirs(unlisted)
    check(run([TOOL, "store-migrate", os.path.join(unlisted, "vokra.db")], env).returncode == 0,
          "store-migrate")
    # A group of its own: the lock stays with `sleep` until the whole group goes.
    holder = subprocess.Popen(["flock", os.path.join(d, "vokra-app.lock"), "sleep", "30"],
                              start_new_session=True)
    try:
        for _ in range(100):
            if subprocess.run(["flock", "-n", os.path.join(d, "vokra-app.lock"), "true"]).returncode:
                break
            time.sleep(0.05)
        r = run([APP, "--check"], env)
        check(r.returncode == 0, f"--check beside a running instance: {r}")
        check(os.path.exists(os.path.join(d, "staging", "x")), "staged upload kept")
        check(os.path.exists(os.path.join(unlisted, "vokra.db")), "half-joined space kept")
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
    r = run([APP, "--check"], env)
    check(r.returncode == 0 and not os.path.exists(os.path.join(d, "staging"))
          and not os.path.exists(unlisted), f"--check alone cleans up: {r}")


def test_messages_json(root):
    d = os.path.join(root, "msgs")
    env = clean_env(VOKRA_DATA=os.path.join(root, "msgs-data"))
    check(run([TOOL, "fixture-space", d], env).returncode == 0, "fixture-space")
    check(run([TOOL, "append-msg", os.path.join(d, "a"), "c-general"], env, b"hola").returncode
          == 0, "append-msg")
    r = run([TOOL, "messages", os.path.join(d, "a"), "c-general", "--json"], env)
    out = re.sub(r'"id":"[0-9a-f]+"', '"id":"X"', r.stdout.decode(), count=1)
    out = re.sub(r'"ts":[0-9]+', '"ts":0', out, count=1)
    check(out == '[{"id":"X","channel":"c-general","person":"p-ana","ts":0,"n":null,'
          '"thread":null,"text":"hola","files":[],"mentions":[],"edited":null,"deleted":false,'
          '"reactions":{},"replies":0,"last_reply":null,"mine":true,"status":"pending",'
          '"delivered_to":0,"read_by":0,"recipients":0,"ord":null}]\n', f"messages --json: {r}")


def test_killed_saves(root):
    d = os.path.join(root, "killed")
    os.makedirs(d)
    records = [b'{"theme":"dark","last_channels":{"s":"a"}}',
               b'{"theme":"light","channel_order":{"s":["x","y"]}}']
    forms = [json.loads(run([TOOL, "json-check", "AppSettings"], clean_env(), r).stdout)
             for r in records]
    # Kills land anywhere in a save's life, start-up included: up to a little past its length.
    start = time.monotonic()
    run([TOOL, "settings-save", d], clean_env(), records[1])
    span = (time.monotonic() - start) * 1.2
    os.unlink(os.path.join(d, "app.json"))
    app_json = os.path.join(d, "app.json")
    killed = 0
    for i in range(200):
        p = subprocess.Popen([TOOL, "settings-save", d], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=clean_env())
        p.stdin.write(records[i % 2])
        p.stdin.close()
        time.sleep(random.uniform(0, span))
        p.send_signal(signal.SIGKILL)
        killed += p.wait() == -signal.SIGKILL
        if os.path.exists(app_json):
            with open(app_json, "rb") as f:
                text = f.read()
            try:
                loaded = json.loads(text)
            except ValueError:
                loaded = None
            if loaded not in forms:
                check(False, f"after kill {i}: app.json holds {text!r}")
                break
    # The tool reads what it wrote.
    check(json.loads(run([TOOL, "settings-load", d], clean_env()).stdout) in forms,
          "settings-load after the kills")
    check(os.path.exists(app_json), "no save ever completed")
    check(killed >= 50, f"only {killed} of 200 saves were killed")


def main():
    root = tempfile.mkdtemp(prefix="vokra-app-e2e-")
    try:
        if "--kill" in sys.argv:
            test_killed_saves(root)
        else:
            for t in [test_check_and_version, test_stand_ins, test_settings_records,
                      test_desktop_entries, test_start_on_a_data_folder, test_platform_answers,
                      test_lock_keeps_the_running_instance_files, test_messages_json, test_probe]:
                t(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
