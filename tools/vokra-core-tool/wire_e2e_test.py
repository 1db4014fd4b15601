#!/usr/bin/python3
"""The anchor protocol's frames against an independent peer written here.

This script frames anchor messages with its own encoder (struct.pack(">I", len(b)) + b) and
checks what `read-frames` prints for each, and decodes the frames `client-frame` writes with
Python's json module, checking member order, nulls and omissions. Expected texts are written
by hand.
"""
import json
import os
import struct
import subprocess
import sys

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
failures = []


def frame(body):
    return struct.pack(">I", len(body)) + body


def run(args, stdin):
    p = subprocess.run([TOOL] + args, input=stdin, capture_output=True)
    return p.returncode, p.stdout, p.stderr


def check(name, got, want):
    if got != want:
        failures.append(f"{name}:\n  got  {got!r}\n  want {want!r}")


SPACE = b'{"id":"s1","name":"Acme","space_key":"aa","anchor_key":"bb","created":5}'
DIR = b'{"body":{"space":"s1","version":2,"persons":[],"devices":[]},"sig":"ab"}'
SPACE_TEXT = ('SpaceInfo { id: "s1", name: "Acme", space_key: "aa", anchor_key: "bb", '
              'created: 5 }')
DIR_TEXT = ('SignedDirectory { body: Directory { space: "s1", version: 2, persons: [], '
            'devices: [], settings: SpaceSettings { ai_default: All, read_receipts: false, '
            'ai_engine: "" } }, sig: "ab" }')

# One message per known op in its minimal form, with the line read-frames prints for it.
SERVER = [
    (b'{"op":"welcome","space":' + SPACE + b',"directory":' + DIR +
     b',"person":"p1","last_seq":4,"head":9}',
     f'Welcome {{ space: {SPACE_TEXT}, directory: {DIR_TEXT}, person: "p1", last_seq: 4, '
     f'head: 9, host: "", caps: [] }}'),
    (b'{"op":"need_pair","space_name":"Acme"}', 'NeedPair { space_name: "Acme" }'),
    (b'{"op":"pair_spake","spake":"c3Bha2U"}', 'PairSpake { spake: <7 bytes> }'),
    (b'{"op":"pair_ok","space":' + SPACE + b',"directory":' + DIR +
     b',"person":"p1","mac":"bWFjbWFj"}',
     f'PairOk {{ space: {SPACE_TEXT}, directory: {DIR_TEXT}, person: "p1", mac: <8 bytes> }}'),
    (b'{"op":"pair_fail","reason":"code"}', 'PairFail { reason: "code" }'),
    (b'{"op":"push_ack","results":[{"id":"e1","n":3}]}',
     'PushAck { results: [PushResult { id: "e1", n: Some(3), error: None }] }'),
    (b'{"op":"events","events":[]}', 'Events { events: [], backfill: false }'),
    (b'{"op":"caught_up","head":7}', 'CaughtUp { head: 7 }'),
    (b'{"op":"directory","directory":' + DIR + b'}', f'Directory {{ directory: {DIR_TEXT} }}'),
    (b'{"op":"receipts"}', 'Receipts { delivered: {}, read: [] }'),
    (b'{"op":"presence","online":["p1","p2"]}', 'Presence { online: ["p1", "p2"] }'),
    (b'{"op":"typing","channel":"c1","person":"p1"}', 'Typing { channel: "c1", person: "p1" }'),
    (b'{"op":"invite_code","code":"12345678","expires":5}',
     'InviteCode { code: <8 bytes>, expires: 5 }'),
    (b'{"op":"invites","items":[]}', 'Invites { items: [] }'),
    (b'{"op":"error","message":"no"}', 'Error { message: "no" }'),
    (b'{"op":"pong","t":-1,"anchor":2}', 'Pong { t: -1, anchor: 2 }'),
    (b'{"op":"avatars","avatars":{"body":{"space":"s1","version":1},"sig":"ab"}}',
     'Avatars { avatars: SignedAvatars { body: AvatarSet { space: "s1", version: 1, '
     'items: [] }, sig: "ab" } }'),
    (b'{"op":"endpoints","endpoints":{"body":{"space":"s1","version":1},"sig":"ab"}}',
     'Endpoints { endpoints: SignedEndpoints { body: Endpoints { space: "s1", version: 1, '
     'public: [] }, sig: "ab" } }'),
    (b'{"op":"rename_ai_result","person":"p9"}', 'RenameAiResult { person: "p9", error: None }'),
    (b'{"op":"remove_person_result","person":"p2","error":"x"}',
     'RemovePersonResult { person: "p2", error: Some("x") }'),
    # an unknown op with nested members, the op last, a body of exactly the limit
    (b'{"op":"new_thing","a":{"b":[1,{"c":[null,true]}],"d":"\\u00e9"}}', 'Unknown'),
    (b'{"head":8,"x":{"y":[]},"op":"caught_up"}', 'CaughtUp { head: 8 }'),
]
pad_head = b'{"op":"caught_up","head":10,"x":"'
big = pad_head + b"a" * (8388608 - len(pad_head) - 2) + b'"}'
assert len(big) == 8388608
SERVER.append((big, 'CaughtUp { head: 10 }'))

stream = b"".join(frame(b) for b, _ in SERVER)
rc, out, err = run(["read-frames"], stream)
check("read-frames rc", (rc, err), (0, b""))
check("read-frames lines", out.decode().split("\n")[:-1], [t for _, t in SERVER])

# The 17 client operations: given in a scrambled member order, each must come back with `op`
# first, then the fields in their wire order, optional strings as null and ttl_min omitted.
EVENT = {"sig": "cd", "kind": "msg", "v": 1, "channel": "c1", "author": "ab", "person": "p1",
         "seq": 3, "ts": 1700, "body": None, "enc": {"ct": "Zm9v", "epoch": 7}}
CLIENT = [
    ({"caps": ["avatars", "endpoints"], "cursor": 12, "app": "Vokra 0.5.3", "proto": 1,
      "op": "hello"},
     [("op", "hello"), ("proto", 1), ("app", "Vokra 0.5.3"), ("cursor", 12),
      ("caps", ["avatars", "endpoints"])]),
    ({"spake": "c3Bh", "slot": "12", "op": "pair_start"},
     [("op", "pair_start"), ("slot", "12"), ("spake", "c3Bh")]),
    ({"boxkey": "0a", "os": "linux", "device_name": "pc", "person_name": "Zoë \"Z\"\n",
      "mac": "bWFj", "op": "pair_finish"},
     [("op", "pair_finish"), ("mac", "bWFj"), ("person_name", "Zoë \"Z\"\n"),
      ("device_name", "pc"), ("os", "linux"), ("boxkey", "0a")]),
    ({"events": [EVENT], "op": "push"},
     [("op", "push"), ("events", [[("v", 1), ("channel", "c1"), ("author", "ab"),
                                   ("person", "p1"), ("seq", 3), ("ts", 1700), ("kind", "msg"),
                                   ("body", None), ("enc", [("epoch", 7), ("ct", "Zm9v")]),
                                   ("sig", "cd")]])]),
    ({"events": [], "op": "push"}, [("op", "push"), ("events", [])]),
    ({"cursor": 18446744073709551615, "op": "ack"},
     [("op", "ack"), ("cursor", 18446744073709551615)]),
    ({"upto": 9, "channel": "c1", "op": "read"}, [("op", "read"), ("channel", "c1"), ("upto", 9)]),
    ({"channel": "c1", "op": "typing"}, [("op", "typing"), ("channel", "c1")]),
    ({"role": "member", "name": "Ana", "op": "invite"},
     [("op", "invite"), ("name", "Ana"), ("role", "member"), ("person", None)]),
    ({"ttl_min": 1440, "person": "p1", "role": "admin", "name": "", "op": "invite"},
     [("op", "invite"), ("name", ""), ("role", "admin"), ("person", "p1"), ("ttl_min", 1440)]),
    ({"op": "invites_list"}, [("op", "invites_list")]),
    ({"slot": "12", "op": "invite_cancel"}, [("op", "invite_cancel"), ("slot", "12")]),
    ({"settings": {"ai_engine": "e", "read_receipts": True, "ai_default": "none"},
      "op": "settings"},
     [("op", "settings"), ("settings", [("ai_default", "none"), ("read_receipts", True),
                                        ("ai_engine", "e")])]),
    ({"key": "ab", "op": "revoke_device"}, [("op", "revoke_device"), ("key", "ab")]),
    ({"t": -5, "op": "ping"}, [("op", "ping"), ("t", -5)]),
    ({"person": "p1", "op": "set_avatar"},
     [("op", "set_avatar"), ("person", "p1"), ("data", None)]),
    ({"data": "aGk", "person": "p1", "op": "set_avatar"},
     [("op", "set_avatar"), ("person", "p1"), ("data", "aGk")]),
    ({"name": "Bot", "person": "p9", "op": "rename_ai"},
     [("op", "rename_ai"), ("person", "p9"), ("name", "Bot")]),
    ({"person": "p2", "op": "remove_person"}, [("op", "remove_person"), ("person", "p2")]),
    ({"op": "unknown"}, [("op", "unknown")]),
]


def compact(v):
    """Our own compact writing of the expected pairs: no spaces, UTF-8 as it is."""
    if isinstance(v, list) and v and all(isinstance(x, tuple) for x in v):
        return "{" + ",".join(json.dumps(k) + ":" + compact(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(compact(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)


ops = set()
for given, want in CLIENT:
    ops.add(given["op"])
    rc, out, err = run(["client-frame"], json.dumps(given).encode())
    name = f"client-frame {given['op']}"
    if rc != 0:
        failures.append(f"{name}: rc {rc} {err!r}")
        continue
    (n,) = struct.unpack(">I", out[:4])
    check(name + " length", n, len(out) - 4)
    body = out[4:]
    check(name + " bytes", body, compact(want).encode())
    check(name, json.loads(body, object_pairs_hook=list), want)
check("all 17 operations", len(ops), 17)
rc, out, _ = run(["client-frame"], b'{"t":5,"op":"ping"}')
check("ping frame", out, b'\x00\x00\x00\x13{"op":"ping","t":5}')

# Exit codes and exact texts of failures.
ERRORS = [
    (["read-frames"], b"\x00\x00", "leer marco: fin del flujo tras 2 bytes"),
    (["read-frames"], b"\x00\x80\x00\x01", "marco demasiado grande (8388609)"),
    (["read-frames"], b"\x00\x00\x00\x00",
     "marco no válido: EOF while parsing a value at line 1 column 0"),
    (["read-frames"], frame(b'{"op":"caught_up"}'), "marco no válido: missing field `head`"),
    (["json-check", "ServerMsg", "--form", "bytes", "--diag"], b'{"op":5}',
     "invalid type: integer `5`, expected variant identifier at line 1 column 7"),
    (["json-check", "BlobResp", "--form", "bytes", "--diag"], b'{"op":"OK","size":5}',
     "unknown variant `OK`, expected `ok` or `err` at line 1 column 10"),
]
for args, stdin, text in ERRORS:
    rc, out, err = run(args, stdin)
    check(" ".join(args) + " " + repr(stdin[:20]), (rc, out, err.decode()), (1, b"", text + "\n"))
rc, out, err = run(["read-frames"], b"")
check("read-frames on no input", (rc, out, err), (0, b"", b""))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
