#!/usr/bin/python3
"""The call and screen wire against an independent writer written here.

Random control messages of every variant (control characters, quotes, non-ASCII text, optional
fields dropped, keys shuffled, unknown members added) go through `call-msg` and `screen-msg`,
and the tool must print exactly what this script's own writer makes of them:
json.dumps(..., separators=(",", ":"), ensure_ascii=False) with the members in the protocol's
order and the defaults filled in. Random video streams and packets packed here with
struct.pack(">BQQBII") and (">QQBII") must split to the fields packed. Then the fixed forms of
the video, packet and frame splitters, one input a run. The random inputs go one a line
(--lines, --hex-lines) so the tool starts once per command. VOKRA_ORACLE_SEED picks another
run.
"""
import json
import os
import random
import struct
import subprocess
import sys

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
SEED = int(os.environ.get("VOKRA_ORACLE_SEED", "3303"))
rng = random.Random(SEED)
failures = []

U64 = 2**64 - 1
U32 = 2**32 - 1
CHARS = ([chr(c) for c in range(0x20)] + ['"', "\\", "/", "\x7f", "é", "ß", "中", "😀", "\u2028"]
         + list("abcdefghijklmnopqrstuvwxyz0123456789 "))


def text():
    return "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 12)))


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def junk():
    """A member value nobody reads, of any JSON type."""
    return rng.choice([None, True, 7, -1.5, text(), [1, [2, {}]], {"a": {"b": [text()]}}])


def body_of(members):
    """A JSON object of (key, value) pairs, shuffled, with unknown members added."""
    members = list(members)
    for _ in range(rng.randint(0, 2)):
        members.append(("zz" + str(rng.randint(0, 9)), junk()))
    rng.shuffle(members)
    return "{" + ",".join(compact(k) + ":" + compact(v) for k, v in members) + "}"


def maybe(members, key, value):
    if rng.random() < 0.5:
        members.append((key, value))
        return True
    return False


def peer_state():
    given, want = [], {}
    for key in ("mic", "cam"):
        v = rng.random() < 0.5
        want[key] = v if maybe(given, key, v) else False
    hand = rng.choice([None, rng.randint(-2**63, 2**63 - 1)])
    if maybe(given, "hand", hand) and hand is not None:
        want["hand"] = hand
    v = rng.random() < 0.5
    want["screen"] = v if maybe(given, "screen", v) else False
    return given, want


def peer_state_json(given):
    return json.loads(body_of(given))


OFF = {"mic": False, "cam": False, "screen": False}


def call_case():
    """(body, expected output) of one random Msg."""
    op = rng.choice(["hello", "welcome", "denied", "state", "key", "ping", "pong", "bye", "unknown"])
    given, want = [], {"op": op}
    if op == "hello":
        call, token, proto = text(), text(), rng.randint(0, U32)
        given += [("call", call), ("token", token), ("proto", proto)]
        want.update(call=call, token=token, proto=proto)
        app = text()
        want["app"] = app if maybe(given, "app", app) else ""
        addrs = [text() for _ in range(rng.randint(0, 3))]
        want["addrs"] = addrs if maybe(given, "addrs", addrs) else []
        st_given, st_want = peer_state()
        want["state"] = st_want if maybe(given, "state", peer_state_json(st_given)) else OFF
    elif op == "welcome":
        st_given, st_want = peer_state()
        want["state"] = st_want if maybe(given, "state", peer_state_json(st_given)) else OFF
        roster_in, roster_out = [], []
        for _ in range(rng.randint(0, 3)):
            m_given = [("device", text())]
            m_want = {"device": m_given[0][1]}
            name = text()
            m_want["name"] = name if maybe(m_given, "name", name) else ""
            addrs = [text()]
            m_want["addrs"] = addrs if maybe(m_given, "addrs", addrs) else []
            roster_in.append(json.loads(body_of(m_given)))
            roster_out.append(m_want)
        want["roster"] = roster_out if maybe(given, "roster", roster_in) else []
    elif op == "denied":
        reason = text()
        given.append(("reason", reason))
        want["reason"] = reason
    elif op == "state":
        st_given, st_want = peer_state()
        given.append(("state", peer_state_json(st_given)))
        want["state"] = st_want
    elif op == "key":
        track = rng.randint(0, 255)
        want["track"] = track if maybe(given, "track", track) else 0
    elif op == "ping":
        t = rng.randint(0, U64)
        given.append(("t", t))
        want["t"] = t
    elif op == "pong":
        t, s = rng.randint(0, U64), rng.randint(0, U64)
        given += [("t", t), ("s", s)]
        want.update(t=t, s=s)
    elif op == "bye":
        given += [("state", junk()), ("state", junk())]
    if op == "unknown":
        given += [("op", rng.choice(["unknown", "HELLO", "Ping", "zoom", text()])), ("call", junk())]
        want = {"op": "unknown"}
    else:
        given.append(("op", op))
    return body_of(given), compact(want)


def nice_float():
    return rng.choice([rng.randint(0, 240), round(rng.uniform(0.01, 99999), rng.randint(0, 4))])


def host_case():
    op = rng.choice(["welcome", "denied", "pong", "paused", "ended", "unknown"])
    given, want = [], {"op": op}
    if op == "welcome":
        name, view_only, kbps = text(), rng.random() < 0.5, rng.randint(0, U32)
        given += [("name", name), ("view_only", view_only), ("kbps", kbps)]
        want.update(name=name, view_only=view_only, kbps=kbps)
    elif op == "denied":
        reason = text()
        given.append(("reason", reason))
        want["reason"] = reason
    elif op == "pong":
        t, s = rng.randint(0, U64), rng.randint(0, U64)
        given += [("t", t), ("s", s)]
        want.update(t=t, s=s)
    elif op == "paused":
        on = rng.random() < 0.5
        given.append(("on", on))
        want["on"] = on
    if op == "unknown":
        given.append(("op", rng.choice(["Welcome", "zoom", "unknown", text()])))
        want = {"op": "unknown"}
    else:
        given.append(("op", op))
    return body_of(given), compact(want)


def viewer_case():
    op = rng.choice(["hello", "report", "key", "ping", "bye", "unknown"])
    given, want = [], {"op": op}
    if op == "hello":
        share, token, proto, app = text(), text(), rng.randint(0, U32), text()
        given += [("share", share), ("token", token), ("proto", proto), ("app", app)]
        want.update(share=share, token=token, proto=proto, app=app)
    elif op == "report":
        seq = rng.randint(0, U64)
        given.append(("seq", seq))
        want["seq"] = seq
        lat = rng.choice([None, nice_float()])
        want["lat_ms"] = float(lat) if maybe(given, "lat_ms", lat) and lat is not None else None
        queue = rng.randint(0, U32)
        want["queue"] = queue if maybe(given, "queue", queue) else 0
        fps = nice_float()
        want["fps"] = float(fps) if maybe(given, "fps", fps) else 0.0
    elif op == "ping":
        t = rng.randint(0, U64)
        given.append(("t", t))
        want["t"] = t
    if op == "unknown":
        given.append(("op", rng.choice(["Hello", "zoom", "unknown", text()])))
        want = {"op": "unknown"}
    else:
        given.append(("op", op))
    return body_of(given), compact(want)


def run(args, stdin):
    p = subprocess.run([TOOL] + args, input=stdin, capture_output=True)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def run_lines(args, inputs):
    """One tool run over many inputs, one a line; its output lines."""
    rc, out = run(args, "".join(i + "\n" for i in inputs).encode())
    lines = out.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def compare(name, inputs, got, want):
    if len(got) != len(want):
        failures.append(f"{name}: {len(got)} lines for {len(want)} inputs")
    for i, g, w in zip(inputs, got, want):
        if g != w:
            failures.append(f"{name} {i!r}:\n  got  {g!r}\n  want {w!r}")


def check_messages():
    makers = [(["call-msg"], call_case), (["screen-msg", "host"], host_case),
              (["screen-msg", "viewer"], viewer_case)]
    for n, (args, make) in enumerate(makers):
        cases = [make() for _ in range(2000 // 3 + (1 if n < 2000 % 3 else 0))]
        bodies = [b for b, _ in cases]
        compare(" ".join(args), bodies, run_lines(args + ["--lines"], bodies), [w for _, w in cases])


def check_media():
    video, packet = [], []
    for i in range(500):
        seq, cap = rng.randint(0, U64), rng.randint(0, U64)
        key, w, h = rng.randint(0, 255), rng.randint(0, U32), rng.randint(0, U32)
        data = bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 64)))
        fields = f"{seq} {cap} {1 if key else 0} {w} {h} {len(data)}"
        if i % 2 == 0:
            track = rng.randint(0, 255)
            stream = struct.pack(">BQQBII", track, seq, cap, key, w, h) + data
            video.append((stream.hex(), f"{track} {fields}"))
        else:
            stream = struct.pack(">QQBII", seq, cap, key, w, h) + data
            packet.append((stream.hex(), fields))
    for args, cases in ((["call-video"], video), (["screen-packet"], packet)):
        streams = [s for s, _ in cases]
        compare(args[0], streams, run_lines(args + ["--hex-lines"], streams), [w for _, w in cases])


def frame(body):
    return struct.pack(">I", len(body)) + body


def check_fixed():
    video26 = struct.pack(">BQQBII", 7, 1, 2, 2, 640, 480)
    packet25 = struct.pack(">QQBII", 9, 8, 1, 1280, 720)
    fixed = [
        (["call-video"], video26, 0, "7 1 2 1 640 480 0\n"),
        (["call-video"], video26[:25], 1, "error: cabecera corta\n"),
        (["call-video"], video26[:1], 1, "error: cabecera corta\n"),
        (["call-video"], b"", 1, "error: fotograma vacío\n"),
        (["screen-packet"], packet25, 0, "9 8 1 1280 720 0\n"),
        (["screen-packet"], packet25[:24], 1, "error: cabecera corta\n"),
        (["frame-split"], frame(b"a" * 65536), 0, "65536\nend\n"),
        (["frame-split"], struct.pack(">I", 65537) + b"a" * 65537, 1,
         "error: marco demasiado grande\n"),
        (["frame-split"], frame(b"") + frame(b"abc") + b"\0\0", 0, "0\n3\npartial\n"),
        (["frame-split"], frame(b"abc")[:5], 0, "partial\n"),
        (["frame-split"], b"", 0, "end\n"),
    ]
    for args, stdin, want_rc, want in fixed:
        rc, out = run(args, stdin)
        if (rc, out) != (want_rc, want):
            failures.append(f"{args[0]} {stdin[:40].hex()}:\n  got  {rc} {out!r}\n  want {want_rc} {want!r}")


check_messages()
check_media()
check_fixed()
for f in failures[:20]:
    print(f)
if failures:
    print(f"{len(failures)} failures (seed {SEED})")
    sys.exit(1)
print(f"wire oracle: all cases pass (seed {SEED})")
