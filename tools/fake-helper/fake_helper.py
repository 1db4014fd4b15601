#!/usr/bin/python3
"""A stand-in for vokra-screen in the application's tests, reached through VOKRA_SCREEN_BIN.

argv[1] is the mode: "call" and "view" read records from standard input, "share" reads JSON
lines. A viewer writes lines, not records: "emit" is its JSON line, {"line": TEXT} a raw one (junk
or a value without "ev" alike).
FAKE_HELPER_LOG gets one JSON line with argv and the open descriptors, then one per record or
line read. FAKE_HELPER_SCRIPT is a JSON array of steps played on standard output; without one
the helper says it is ready (in "share" mode as an in-call share of a 1280x720 screen) and then
obeys stop and the end of its input. In "share" mode FAKE_HELPER_SHARE_SCRIPT_FILE, when set,
names a file that holds the script instead, read at each start: a running application's next
share helper plays another while its call helper keeps the default.

A {"video": {...}} step writes one frame: "len" bytes in all, a media header of "seq" (0),
"key", "w" and "h", then zeros, or with "fill": "junk" bytes no decoder makes a picture of.
{"linger_ms": N} leaves a process behind that holds standard output open for N ms. {"wait_file": PATH}
waits until the test makes that file.
"""
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

OUT = sys.stdout.buffer
OUT_LOCK = threading.Lock()
LOG_LOCK = threading.Lock()
stop_seen = threading.Event()
eof_seen = threading.Event()
flags = {}


def log(entry):
    path = os.environ.get("FAKE_HELPER_LOG")
    if not path:
        return
    with LOG_LOCK, open(path, "a") as f:
        f.write(json.dumps(entry, separators=(",", ":"), sort_keys=True) + "\n")


def record(kind, payload):
    with OUT_LOCK:
        try:
            OUT.write(struct.pack(">BI", kind, len(payload)) + payload)
            OUT.flush()
        except BrokenPipeError:
            os._exit(0)


def line(text):
    with OUT_LOCK:
        try:
            OUT.write(text.encode() + b"\n")
            OUT.flush()
        except BrokenPipeError:
            os._exit(0)


def emit(event):
    text = json.dumps(event, separators=(",", ":"), sort_keys=True)
    if MODE == "view":
        line(text)
    else:
        record(2, text.encode())


def read_exact(f, n):
    data = b""
    while len(data) < n:
        chunk = f.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_records():
    f = sys.stdin.buffer
    while True:
        head = read_exact(f, 5)
        if head is None:
            break
        kind, n = struct.unpack(">BI", head)
        payload = read_exact(f, n)
        if payload is None:
            break
        if kind == 2:
            try:
                value = json.loads(payload)
            except ValueError:
                value = None
            log({"kind": kind, "len": n, "json": value})
            if isinstance(value, dict) and value.get("cmd") == "stop":
                stop_seen.set()
        else:
            log({"kind": kind, "len": n, "head": payload[:32].hex()})
    eof_seen.set()


def read_lines():
    for raw in sys.stdin.buffer:
        try:
            value = json.loads(raw)
        except ValueError:
            value = None
        log({"line": value})
        if isinstance(value, dict) and value.get("cmd") == "stop":
            stop_seen.set()
    eof_seen.set()


def ends_me():
    return (stop_seen.is_set() and not flags.get("ignore_stop")) or (
        eof_seen.is_set() and not flags.get("ignore_eof"))


def frame_body(fill, n):
    if fill != "junk":
        return b"\0" * n
    # Start codes of NAL units of a reserved type, then bytes of no use to a decoder.
    unit = b"\0\0\0\1\x1f" + bytes(range(1, 200))
    return (unit * (n // len(unit) + 1))[:n]


def share_steps():
    """An in-call share that starts at once and then only waits for its stop."""
    return [{"emit": {"ev": "ready", "source": "monitor", "area": {"x": 0, "y": 0, "w": 1280, "h": 720},
                      "w": 1280, "h": 720, "encoder": "fake"}}]


def play(steps):
    for step in steps:
        if "emit" in step:
            emit(step["emit"])
        elif "line" in step:
            line(step["line"])
        elif "video" in step:
            v = step["video"]
            head = struct.pack(">QQBII", v.get("seq", 0), 0, 1 if v.get("key") else 0, v.get("w", 0), v.get("h", 0))
            record(1, (head + frame_body(v.get("fill"), max(0, v["len"] - len(head))))[: v["len"]])
        elif "audio" in step:
            record(3, b"\0" * step["audio"])
        elif "raw" in step:
            with OUT_LOCK:
                OUT.write(bytes.fromhex(step["raw"]))
                OUT.flush()
        elif "repeat" in step:
            for _ in range(step["repeat"]):
                play(step["steps"])
                time.sleep(step.get("every_ms", 0) / 1000)
        elif "linger_ms" in step:
            # A child that keeps standard output open: the reader sees its end only this much
            # after the helper itself has gone.
            subprocess.Popen(["sleep", str(step["linger_ms"] / 1000)], stdin=subprocess.DEVNULL)
        elif "sleep_ms" in step:
            time.sleep(step["sleep_ms"] / 1000)
        elif "exit" in step:
            os._exit(step["exit"])
        elif "wait_file" in step:
            while not os.path.exists(step["wait_file"]):
                if os.getppid() != PARENT:
                    os._exit(0)
                time.sleep(0.02)
        elif "wait" in step:
            which = stop_seen if step["wait"] == "stop" else eof_seen
            which.wait()
        else:
            flags.update(step)


def script(mode):
    path = os.environ.get("FAKE_HELPER_SHARE_SCRIPT_FILE")
    if mode == "share" and path:
        with open(path) as f:
            return json.loads(f.read() or "null")
    return json.loads(os.environ.get("FAKE_HELPER_SCRIPT") or "null")


MODE = sys.argv[1] if len(sys.argv) > 1 else ""
PARENT = os.getppid()


def main():
    mode = MODE
    log({"argv": sys.argv[1:], "pid": os.getpid(), "fds": sorted(int(n) for n in os.listdir("/proc/self/fd"))[:-1]})
    steps = script(mode)
    if steps is None and mode == "share":
        steps = share_steps()
    if steps is None and mode == "view":
        steps = []
    if steps is None:
        steps = [{"emit": {"ev": "ready", "ws": "ws://127.0.0.1:9/fake", "encoder": "fake"}}]
    # Flags count from the start, wherever the script lists them.
    for step in steps:
        if isinstance(step, dict) and set(step) <= {"ignore_stop", "ignore_eof", "no_read", "ignore_term"}:
            flags.update(step)
    if flags.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if not flags.get("no_read"):
        reader = read_lines if mode == "share" else read_records
        threading.Thread(target=reader, daemon=True).start()
    play(steps)
    # A helper that does not read (or ignores the end of its input) would outlive an
    # application that was killed: it ends with its parent, as a real helper ends at the end of
    # its input.
    while not ends_me() and os.getppid() == PARENT:
        time.sleep(0.02)
    os._exit(0)


main()
