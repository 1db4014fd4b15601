#!/usr/bin/python3
"""A small running system for end-to-end tests: test anchors, devices joined to their spaces with
vokra-core-tool, and each device's vokra-app in its loopback test mode. Every process runs in
the background; the folder DIR holds their state, logs, ports and tokens, so that a shell test
drives the stack with one command at a time (see tools/e2e/call.sh).

  stack.py up DIR [--anchor A[:SPACE,...]]... [--anchor-arg A=FLAGS]... --device D:ROLE[@SPACE,...]...
               [--env D:VAR=VALUE]... [--display]
      Starts the anchors (default a1 with the space "Acme"), joins every device to its spaces
      (default: every space of a1; "D:ROLE@" joins none), starts the apps (D's with the
      variables of its --env options) and waits until each sees its spaces online with their
      "general" channel (made by an admin's app, so only awaited in spaces with an admin
      device). Prints shell assignments: SPACE, SPACE_<NAME>, GENERAL, GENERAL_<NAME>,
      <D>_PERSON, <D>_KEY, <D>_DATA and VOKRA_STACK (exported).
  stack.py anchor DIR A JSON            one test-anchor command; prints its reply line
  stack.py log DIR A                    the log lines of the anchor's current run
  stack.py stop-app DIR D
  stack.py start-app DIR D [VAR=V]... [-- ARG...]
  stack.py stop-anchor DIR A
  stack.py start-anchor DIR A [FLAGS...]  same port and state; FLAGS replace the --anchor-arg ones
  stack.py seed DIR D CHANNEL TEXT      D's message, written by vokra-core-tool send while D's app
                                        is stopped; restarts it, waits until the others have it
                                        and prints its id
  stack.py mark DIR D                   later event look-ups of D start after its events so far
  stack.py wait-event DIR D NAME FILTER [SECONDS]
                                        waits (default 10 s) for the first event NAME of D after
                                        the mark whose data passes the jq FILTER (`jq -e`), and
                                        prints its data; exit 1 on time-out
  stack.py events DIR D [NAME]          D's events after the mark (only NAME's), one a line
  stack.py down DIR                     ends every process of the stack

Each app's /events stream is followed from its start to its end and kept in DIR/D/events.jsonl,
{"name":...,"data":...} a line, across restarts (events emitted before the stream opened, in
the app's first moments, are not there).

Programs come from $VOKRA_BIN (default build/bin). Run the whole test under scripts/netns-run.
"""
import http.client
import json
import os
import re
import shlex
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

BIN = os.path.abspath(os.environ.get("VOKRA_BIN", "build/bin"))
ANCHOR = os.path.join(BIN, "test-anchor")
TOOL = os.path.join(BIN, "vokra-core-tool")
APP = os.path.join(BIN, "vokra-app")
ME = os.path.abspath(__file__)

START_TIMEOUT = 30
ONLINE_TIMEOUT = 60
SEED_TIMEOUT = 30


class StackError(Exception):
    pass


def die(text):
    raise StackError(text)


# --- the stack's record ------------------------------------------------------------------------

def record_path(root):
    return os.path.join(root, "stack.json")


def load(root):
    try:
        with open(record_path(root)) as f:
            return json.load(f)
    except FileNotFoundError:
        die("%s: no stack here (run up first)" % root)


def save(root, rec):
    tmp = record_path(root) + ".tmp"
    with open(tmp, "w") as f:
        json.dump(rec, f, indent=1)
    os.replace(tmp, record_path(root))


def var_name(text):
    return re.sub(r"[^A-Z0-9_]", "_", text.upper())


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


# --- processes ---------------------------------------------------------------------------------
# The stack's processes outlive this script but stay in the caller's process group, so that a
# test runner that ends a test's group on a time-out ends them too.

def alive(pid, program):
    """Whether `pid` still runs `program` (so a reused id is never signalled)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != "Z" and any(a.decode(errors="replace") == program or
                                a.decode(errors="replace").endswith("/" + os.path.basename(program))
                                for a in argv[:2])


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return None


def end_process(pid_file, program, grace=5.0):
    pid = read_pid(pid_file)
    if pid is None or not alive(pid, program):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while alive(pid, program) and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive(pid, program):
        os.kill(pid, signal.SIGKILL)
        while alive(pid, program):
            time.sleep(0.02)


def wait_until(fn, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(step)


# --- anchors -----------------------------------------------------------------------------------
# test-anchor takes its commands on standard input and quits when it ends, so a keeper process
# holds that input for the stack's lifetime and passes commands from a socket to it.

def anchor_dir(root, a):
    return os.path.join(root, a)


def ctl_path(root, a):
    path = os.path.join(anchor_dir(root, a), "ctl")
    if len(path.encode()) > 100:
        die("%s: folder name too long for the anchor's socket" % root)
    return path


def anchor_argv(root, a, info):
    argv = [ANCHOR, "--bind", "127.0.0.1", "--state", os.path.join(anchor_dir(root, a), "state"),
            "--host", a + ".test"]
    if info.get("port"):
        argv += ["--port", str(info["port"])]
    for s in info["spaces"]:
        argv += ["--space", s]
    return argv + info["flags"]


def keeper(root, a):
    """The anchor's keeper (run in the background by start_anchor)."""
    rec = load(root)
    info = rec["anchors"][a]
    d = anchor_dir(root, a)
    log = open(os.path.join(d, "log"), "ab", buffering=0)
    proc = subprocess.Popen(anchor_argv(root, a, info), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(d, "stderr"), "ab"))
    with open(os.path.join(d, "pid"), "w") as f:
        f.write(str(proc.pid))
    replies = []
    cond = threading.Condition()

    def follow():
        for line in proc.stdout:
            log.write(line)
            try:
                o = json.loads(line)
            except ValueError:
                continue
            if o.get("ready") is True:
                tmp = os.path.join(d, "ready.json.tmp")
                with open(tmp, "w") as f:
                    json.dump(o, f)
                os.replace(tmp, os.path.join(d, "ready.json"))
            if "reply" in o:
                with cond:
                    replies.append(line.decode().rstrip("\n"))
                    cond.notify_all()
        with cond:
            cond.notify_all()

    threading.Thread(target=follow, daemon=True).start()

    path = ctl_path(root, a)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(16)
    srv.settimeout(0.2)
    lock = threading.Lock()
    stop_asked, stopped = threading.Event(), threading.Event()  # a stop came; its answer went out

    def serve(conn):
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            line = data.decode().strip()
            if line == "stop":
                stop_asked.set()
                with lock:
                    try:
                        proc.stdin.close()
                    except OSError:
                        pass
                    try:
                        proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                try:
                    conn.sendall(b"stopped\n")
                finally:
                    stopped.set()
                return
            with lock:
                with cond:
                    seen = len(replies)
                try:
                    proc.stdin.write(line.encode() + b"\n")
                    proc.stdin.flush()
                except OSError:
                    conn.sendall(b'{"ok":false,"error":"the anchor is gone"}\n')
                    return
                with cond:
                    cond.wait_for(lambda: len(replies) > seen or proc.poll() is not None, timeout=15)
                    reply = replies[seen] if len(replies) > seen else '{"ok":false,"error":"no reply"}'
            conn.sendall(reply.encode() + b"\n")

    while proc.poll() is None:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
    if stop_asked.is_set():
        stopped.wait(5)
    srv.close()
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def start_anchor(root, a):
    d = anchor_dir(root, a)
    os.makedirs(d, exist_ok=True)
    ready = os.path.join(d, "ready.json")
    # Each run logs afresh; the earlier runs' logs stay beside it as log.1, log.2...
    if os.path.exists(os.path.join(d, "log")):
        n = 1
        while os.path.exists(os.path.join(d, "log.%d" % n)):
            n += 1
        os.replace(os.path.join(d, "log"), os.path.join(d, "log.%d" % n))
    try:
        os.unlink(ready)
    except FileNotFoundError:
        pass
    k = subprocess.Popen([sys.executable, ME, "_keeper", root, a], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "keeper.stderr"), "ab"),
                         close_fds=True)
    with open(os.path.join(d, "keeper.pid"), "w") as f:
        f.write(str(k.pid))
    got = wait_until(lambda: read_json(ready) or k.poll() is not None, START_TIMEOUT, 0.05)
    r = read_json(ready)
    if not r:
        err = open(os.path.join(d, "stderr"), errors="replace").read() if os.path.exists(
            os.path.join(d, "stderr")) else ""
        die("anchor %s did not start%s: %s" % (a, "" if got else " in time", err.strip()))
    wait_until(lambda: os.path.exists(ctl_path(root, a)), START_TIMEOUT, 0.02)
    return r


def anchor_command(root, a, line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(ctl_path(root, a))
    except (FileNotFoundError, ConnectionRefusedError):
        die("anchor %s is not running" % a)
    with s:
        s.sendall(line.strip().encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode().rstrip("\n")


def stop_anchor(root, a):
    d = anchor_dir(root, a)
    if os.path.exists(ctl_path(root, a)):
        try:
            anchor_command(root, a, "stop")
        except (StackError, OSError):
            pass
    keeper_pid = read_pid(os.path.join(d, "keeper.pid"))
    wait_until(lambda: keeper_pid is None or not alive(keeper_pid, ME), 5, 0.02)
    end_process(os.path.join(d, "keeper.pid"), ME)
    end_process(os.path.join(d, "pid"), ANCHOR)


def anchor_running(root, a):
    pid = read_pid(os.path.join(anchor_dir(root, a), "pid"))
    return pid is not None and alive(pid, ANCHOR)


# --- devices -----------------------------------------------------------------------------------

def device_dir(root, d):
    return os.path.join(root, d)


def base_env(root, d, display):
    ddir = device_dir(root, d)
    home = os.path.join(ddir, "home")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VOKRA_")}
    drop = ["LANGUAGE", "LC_ALL", "LC_MESSAGES"]
    if not display:
        drop += ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]
    for k in drop:
        env.pop(k, None)
    env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(ddir, "run"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), LANG="C.UTF-8", VOKRA_DATA=ddir,
               ASAN_OPTIONS="detect_leaks=0")
    return env


def make_home(root, d):
    ddir = device_dir(root, d)
    home = os.path.join(ddir, "home")
    for sub in ("run", "home", "home/.config", "home/.local/share", "home/.cache",
                "home/Pictures", "home/Documents", "home/Downloads"):
        os.makedirs(os.path.join(ddir, sub), mode=0o700, exist_ok=True)
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_PICTURES_DIR="$HOME/Pictures"\nXDG_DOCUMENTS_DIR="$HOME/Documents"\n'
                'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')


def join(root, d, link):
    env = base_env(root, d, False)
    env.pop("ASAN_OPTIONS")
    r = subprocess.run([TOOL, "join", "--link", link, "--name", d.capitalize()], capture_output=True,
                       text=True, env=env, timeout=90)
    if r.returncode != 0:
        die("join of %s: %s" % (d, r.stderr.strip()))
    return json.loads(r.stdout)


def app_info(root, d):
    return read_json(os.path.join(device_dir(root, d), "info"))


def ipc(root, d, name, body=None, timeout=30):
    info = app_info(root, d)
    if not info:
        die("%s's app is not running" % d)
    req = urllib.request.Request("http://127.0.0.1:%d/ipc/%s" % (info["port"], name), method="POST",
                                 data=json.dumps(body or {}).encode())
    req.add_header("Authorization", "Bearer " + info["token"])
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, OSError) as e:
        return 0, str(e)


# --- events ------------------------------------------------------------------------------------
# A follower process per running app reads its /events stream and appends each event to
# events.jsonl with one write, so a reader never sees half a line once it stops at the last
# line feed. It ends with the app's connection.

def events_path(root, d):
    return os.path.join(device_dir(root, d), "events.jsonl")


def follow_events(root, d):
    """D's follower (run in the background by start_events)."""
    ddir = device_dir(root, d)
    info = app_info(root, d)
    if not info:
        return 1
    # No time-out: the stream is quiet for as long as the app emits nothing.
    conn = http.client.HTTPConnection("127.0.0.1", info["port"])
    conn.request("GET", "/events", headers={"Authorization": "Bearer " + info["token"]})
    resp = conn.getresponse()
    if resp.status != 200:
        return 1
    out = open(events_path(root, d), "ab", buffering=0)
    name, data = None, []
    for raw in iter(resp.readline, b""):
        line = raw.decode("utf-8", errors="replace").rstrip("\n")
        if line.startswith(":"):
            if line == ": open":
                with open(os.path.join(ddir, "events.open"), "w"):
                    pass
            continue
        if line.startswith("event: "):
            name = line[len("event: "):]
        elif line.startswith("data: "):
            data.append(line[len("data: "):])
        elif line == "" and name is not None:
            text = "\n".join(data)
            try:
                value = json.loads(text)
            except ValueError:
                value = text
            entry = json.dumps({"name": name, "data": value}, separators=(",", ":")) + "\n"
            out.write(entry.encode())
            name, data = None, []
    return 0


def start_events(root, d):
    ddir = device_dir(root, d)
    opened = os.path.join(ddir, "events.open")
    try:
        os.unlink(opened)
    except FileNotFoundError:
        pass
    f = subprocess.Popen([sys.executable, ME, "_events", root, d], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(ddir, "events.stderr"), "ab"),
                         close_fds=True)
    with open(os.path.join(ddir, "events.pid"), "w") as pf:
        pf.write(str(f.pid))
    if not wait_until(lambda: os.path.exists(opened) or f.poll() is not None, START_TIMEOUT, 0.02) or \
            not os.path.exists(opened):
        die("%s's events could not be followed; see %s" % (d, os.path.join(ddir, "events.stderr")))


def stop_events(root, d):
    pid_file = os.path.join(device_dir(root, d), "events.pid")
    pid = read_pid(pid_file)
    # The stream ends with the app; a follower left after that is ended.
    wait_until(lambda: pid is None or not alive(pid, ME), 2, 0.02)
    end_process(pid_file, ME)


def complete_lines(root, d):
    """D's recorded events, whole lines only."""
    try:
        with open(events_path(root, d), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return data[:data.rfind(b"\n") + 1].decode("utf-8", errors="replace").splitlines()


def mark_path(root, d):
    return os.path.join(device_dir(root, d), "events.mark")


def read_mark(root, d):
    return read_pid(mark_path(root, d)) or 0


def cmd_mark(root, d):
    with open(mark_path(root, d) + ".tmp", "w") as f:
        f.write(str(len(complete_lines(root, d))))
    os.replace(mark_path(root, d) + ".tmp", mark_path(root, d))


def passes(jq_filter, data):
    """Whether `data` passes the jq filter; a filter jq cannot compile is an error."""
    r = subprocess.run(["jq", "-e", jq_filter], input=json.dumps(data), capture_output=True, text=True)
    if r.returncode in (2, 3):
        die("jq filter %r: %s" % (jq_filter, r.stderr.strip()))
    return r.returncode == 0


def cmd_wait_event(root, d, name, jq_filter, seconds):
    passes(jq_filter, None)  # a filter jq cannot compile fails at once, events or none
    start = read_mark(root, d)
    checked = start
    deadline = time.monotonic() + seconds
    while True:
        lines = complete_lines(root, d)
        for line in lines[checked:]:
            checked += 1
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("name") == name and passes(jq_filter, e.get("data")):
                print(json.dumps(e.get("data"), separators=(",", ":")))
                return 0
        if time.monotonic() >= deadline:
            print("stack.py: no event %s of %s passing %s within %g s" % (name, d, jq_filter, seconds),
                  file=sys.stderr)
            return 1
        time.sleep(0.05)


def cmd_events(root, d, name=None):
    for line in complete_lines(root, d)[read_mark(root, d):]:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if name is None or e.get("name") == name:
            print(line)
    return 0


def start_app(root, d, env_extra=None, args=None):
    rec = load(root)
    dev = rec["devices"][d]
    if env_extra is not None:
        dev["env"], dev["args"] = env_extra, args or []
        save(root, rec)
    ddir = device_dir(root, d)
    info_path = os.path.join(ddir, "info")
    for name in ("info", "port", "token"):
        try:
            os.unlink(os.path.join(ddir, name))
        except FileNotFoundError:
            pass
    env = base_env(root, d, rec["display"])
    env.update(VOKRA_TEST_HTTP="127.0.0.1:0", VOKRA_TEST_HTTP_INFO=info_path)
    if not rec["display"]:
        env["VOKRA_TEST_HEADLESS"] = "1"
    env.update(dev.get("env", {}))
    p = subprocess.Popen([APP, *dev.get("args", [])], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(ddir, "stderr"), "ab"),
                         close_fds=True, cwd=ddir)
    with open(os.path.join(ddir, "pid"), "w") as f:
        f.write(str(p.pid))
    wait_until(lambda: os.path.exists(info_path) or p.poll() is not None, START_TIMEOUT, 0.05)
    info = app_info(root, d)
    if not info:
        die("%s's app did not start (exit %s); see %s" % (d, p.poll(), os.path.join(ddir, "stderr")))
    for name in ("port", "token"):
        with open(os.path.join(ddir, name), "w") as f:
            f.write(str(info[name]) + "\n")
    start_events(root, d)
    return p


def stop_app(root, d):
    end_process(os.path.join(device_dir(root, d), "pid"), APP)
    stop_events(root, d)
    try:
        os.unlink(os.path.join(device_dir(root, d), "info"))
    except FileNotFoundError:
        pass


def general_of(snapshot):
    for c in snapshot.get("channels", []):
        if c.get("name") == "general" and c.get("kind") != "dm":
            return c["id"]
    return None


def wait_online(root, d):
    """Waits until D's app sees each of its spaces whose anchor runs online with its "general"
    channel; D's person, device and the "general" ids by space."""
    rec = load(root)
    dev = rec["devices"][d]
    # A space the device left is no longer in its registry, and never comes online again.
    want = [s for s in dev["spaces"] if anchor_running(root, rec["spaces"][s]["anchor"])
            and space_folder(root, d, rec["spaces"][s]["id"])]
    # An admin's app makes a space's "general" channel: without one in the stack none comes.
    with_admin = {s for od in rec["devices"].values() if od["role"] == "admin" for s in od["spaces"]}
    seen = {}

    def ready():
        for s in want:
            if s in seen:
                continue
            status, snap = ipc(root, d, "snapshot", {"space": rec["spaces"][s]["id"]}, timeout=10)
            if status != 200 or snap.get("state") != "online" or (s in with_admin and not general_of(snap)):
                return False
            seen[s] = snap
        return True

    if not wait_until(ready, ONLINE_TIMEOUT, 0.2):
        missing = [s for s in want if s not in seen]
        die("%s: spaces %s not online with their \"general\" channel" % (d, ", ".join(missing)))
    return seen


def space_folder(root, d, space_id):
    reg = read_json(os.path.join(device_dir(root, d), "spaces.json")) or {}
    for s in reg.get("spaces", []):
        if s.get("id") == space_id:
            return os.path.join(device_dir(root, d), s["dir"])
    return None


def store_query(folder, sql, args):
    db = os.path.join(folder, "vokra.db")
    if not os.path.exists(db):
        return None
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
        try:
            return con.execute(sql, args).fetchone()
        finally:
            con.close()
    except sqlite3.Error:
        return None


# --- sub-commands ------------------------------------------------------------------------------

def cmd_up(root, argv):
    anchors, anchor_flags, devices, envs, display = [], {}, [], [], False
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--display":
            display = True
            i += 1
            continue
        if i + 1 >= len(argv):
            die("%s needs a value" % a)
        v = argv[i + 1]
        i += 2
        if a == "--anchor":
            name, _, spaces = v.partition(":")
            anchors.append((name, [s for s in spaces.split(",") if s] or ["Acme"]))
        elif a == "--anchor-arg":
            name, eq, flags = v.partition("=")
            if not eq:
                die("--anchor-arg needs A=FLAGS")
            anchor_flags.setdefault(name, []).extend(shlex.split(flags))
        elif a == "--device":
            m = re.fullmatch(r"([a-z][a-z0-9_-]*):(admin|member|ia)(@(.*))?", v)
            if not m:
                die("bad device %r (D:ROLE[@SPACE,...], D in lower case)" % v)
            devices.append((m.group(1), m.group(2), None if m.group(3) is None else
                            [s for s in m.group(4).split(",") if s]))
        elif a == "--env":
            m = re.fullmatch(r"([a-z][a-z0-9_-]*):([A-Za-z_][A-Za-z0-9_]*)=(.*)", v, re.S)
            if not m:
                die("bad --env %r (D:VAR=VALUE)" % v)
            envs.append(m.groups())
        else:
            die("unknown option %s" % a)
    if not anchors:
        anchors = [("a1", ["Acme"])]
    if not devices:
        die("up needs at least one --device")
    os.makedirs(root, exist_ok=True)
    if os.path.exists(record_path(root)):
        die("%s: a stack was already set up here" % root)

    rec = {"display": display, "anchors": {}, "spaces": {}, "devices": {}, "order": []}
    for name, spaces in anchors:
        rec["anchors"][name] = {"spaces": spaces, "flags": anchor_flags.get(name, []), "port": 0}
        for s in spaces:
            rec["spaces"][s] = {"anchor": name}
            rec["order"].append(s)
    for d, role, spaces in devices:
        spaces = rec["anchors"][anchors[0][0]]["spaces"] if spaces is None else spaces
        for s in spaces:
            if s not in rec["spaces"]:
                die("device %s: no anchor has the space %s" % (d, s))
        rec["devices"][d] = {"role": role, "spaces": spaces, "env": {}, "args": []}
    for d, var, value in envs:
        if d not in rec["devices"]:
            die("--env %s:%s: no device %s" % (d, var, d))
        rec["devices"][d]["env"][var] = value
    save(root, rec)

    for name in rec["anchors"]:
        ready = start_anchor(root, name)
        rec["anchors"][name]["port"] = ready["port"]
        for s in ready["spaces"]:
            if s["name"] in rec["spaces"]:
                rec["spaces"][s["name"]]["id"] = s["id"]
        save(root, rec)

    out = {}
    for d, dev in rec["devices"].items():
        make_home(root, d)
        for s in dev["spaces"]:
            reply = json.loads(anchor_command(root, rec["spaces"][s]["anchor"],
                                              json.dumps({"cmd": "invite", "role": dev["role"], "space": s})))
            if not reply.get("ok"):
                die("invitation of %s to %s: %s" % (d, s, reply.get("error")))
            join(root, d, reply["link"])
    for d in rec["devices"]:
        start_app(root, d)
    seen = {d: wait_online(root, d) for d in rec["devices"]}

    first = rec["order"][0]
    out["SPACE"] = rec["spaces"][first]["id"]
    for s in rec["order"]:
        out["SPACE_" + var_name(s)] = rec["spaces"][s]["id"]
    for d, snaps in seen.items():
        for s, snap in snaps.items():
            if general_of(snap):
                out.setdefault("GENERAL_" + var_name(s), general_of(snap))
    if "GENERAL_" + var_name(first) in out:
        out["GENERAL"] = out["GENERAL_" + var_name(first)]
    for d, dev in rec["devices"].items():
        snap = seen[d].get(dev["spaces"][0]) if dev["spaces"] else None
        me = (snap or {}).get("me") or {}
        out[var_name(d) + "_PERSON"] = (me.get("person") or {}).get("id", "")
        out[var_name(d) + "_KEY"] = me.get("device") or ""
        out[var_name(d) + "_DATA"] = device_dir(root, d)
    for k, v in out.items():
        print("%s=%s" % (k, shlex.quote(v or "")))
    print("VOKRA_STACK=%s; export VOKRA_STACK" % shlex.quote(root))


def cmd_seed(root, d, channel, text):
    rec = load(root)
    dev = rec["devices"].get(d) or die("no device %s" % d)
    target = None
    for s in dev["spaces"]:
        folder = space_folder(root, d, rec["spaces"][s]["id"])
        if folder and store_query(folder, "SELECT 1 FROM channels WHERE id = ?", (channel,)):
            target = (s, folder)
            break
    if not target:
        die("%s has no channel %s" % (d, channel))
    stop_app(root, d)
    env = base_env(root, d, False)
    env.pop("ASAN_OPTIONS")
    r = subprocess.run([TOOL, "send", target[1], channel], input=text, capture_output=True, text=True,
                       env=env, timeout=60)
    if r.returncode != 0:
        start_app(root, d)
        die("send: %s" % r.stderr.strip())
    mid = r.stdout.strip()
    start_app(root, d)
    wait_online(root, d)
    others = [o for o, od in rec["devices"].items() if o != d and target[0] in od["spaces"]
              and app_info(root, o)]

    def everyone():
        for o in others:
            folder = space_folder(root, o, rec["spaces"][target[0]]["id"])
            if not folder or not store_query(folder, "SELECT 1 FROM messages WHERE id = ?", (mid,)):
                return False
        return True

    if not wait_until(everyone, SEED_TIMEOUT, 0.2):
        die("message %s did not reach %s" % (mid, ", ".join(others)))
    print(mid)


def cmd_down(root):
    rec = load(root)
    for d in rec["devices"]:
        stop_app(root, d)
    for a in rec["anchors"]:
        stop_anchor(root, a)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    cmd, root, rest = argv[0], os.path.abspath(argv[1]), argv[2:]
    if cmd == "_keeper":
        return keeper(root, rest[0])
    if cmd == "_events":
        return follow_events(root, rest[0])
    if cmd == "up":
        try:
            return cmd_up(root, rest)
        except BaseException:
            # Nothing of a stack that failed to come up is left running.
            if os.path.exists(record_path(root)):
                cmd_down(root)
            raise
    rec = load(root)

    def anchor_arg():
        if not rest or rest[0] not in rec["anchors"]:
            die("%s: no such anchor" % (rest[0] if rest else "(none)"))
        return rest[0]

    def device_arg():
        if not rest or rest[0] not in rec["devices"]:
            die("%s: no such device" % (rest[0] if rest else "(none)"))
        return rest[0]

    if cmd == "anchor":
        a = anchor_arg()
        if len(rest) != 2:
            die("usage: anchor DIR A JSON")
        reply = anchor_command(root, a, rest[1])
        print(reply)
        return 0 if reply else 1
    if cmd == "log":
        path = os.path.join(anchor_dir(root, anchor_arg()), "log")
        if os.path.exists(path):
            sys.stdout.write(open(path, errors="replace").read())
        return 0
    if cmd == "stop-app":
        stop_app(root, device_arg())
        return 0
    if cmd == "start-app":
        d = device_arg()
        env, args = {}, []
        more = rest[1:]
        if "--" in more:
            args = more[more.index("--") + 1:]
            more = more[:more.index("--")]
        for kv in more:
            k, eq, v = kv.partition("=")
            if not eq or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", k):
                die("bad variable %r (VAR=V)" % kv)
            env[k] = v
        stop_app(root, d)
        start_app(root, d, env, args)
        wait_online(root, d)
        return 0
    if cmd == "stop-anchor":
        stop_anchor(root, anchor_arg())
        return 0
    if cmd == "start-anchor":
        a = anchor_arg()
        if anchor_running(root, a):
            die("anchor %s runs already" % a)
        if rest[1:]:
            rec["anchors"][a]["flags"] = rest[1:]
            save(root, rec)
        start_anchor(root, a)
        return 0
    if cmd == "seed":
        d = device_arg()
        if len(rest) != 3:
            die("usage: seed DIR D CHANNEL TEXT")
        return cmd_seed(root, d, rest[1], rest[2])
    if cmd == "mark":
        return cmd_mark(root, device_arg())
    if cmd == "wait-event":
        d = device_arg()
        if len(rest) not in (3, 4):
            die("usage: wait-event DIR D NAME FILTER [SECONDS]")
        try:
            seconds = float(rest[3]) if len(rest) == 4 else 10.0
        except ValueError:
            die("bad SECONDS %r" % rest[3])
        return cmd_wait_event(root, d, rest[1], rest[2], seconds)
    if cmd == "events":
        d = device_arg()
        if len(rest) > 2:
            die("usage: events DIR D [NAME]")
        return cmd_events(root, d, rest[1] if len(rest) == 2 else None)
    if cmd == "down":
        return cmd_down(root)
    die("unknown command %s" % cmd)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]) or 0)
    except StackError as e:
        print("stack.py: %s" % e, file=sys.stderr)
        sys.exit(1)
