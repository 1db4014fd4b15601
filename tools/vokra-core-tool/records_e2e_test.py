#!/usr/bin/env python3
"""vokra-core-tool json-check over the core records: exact writings, errors and exit codes.

Each case runs the built program once with the arguments and standard input given, and checks
the exit code and what stands on standard output or standard error. The expected texts are
written here by hand, not by the tool.
"""
import os
import subprocess
import sys

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")


def ok(args, stdin, out):
    return (args, stdin, 0, out + b"\n", b"")


def err(args, stdin, text):
    return (args, stdin, 1, b"", text + b"\n")


EVENT = ["json-check", "Event"]

CASES = [
    # An event's writing: declared member order, sorted body at every depth, canonical numbers,
    # unknown members dropped.
    ok(EVENT,
       b'{"sig":"5e","x":[[{}]],"v":1,"channel":"c1","author":"ab","person":"p1","seq":3,'
       b'"ts":-5,"kind":"channel.members","body":{"remove":[],"add":["p2"],'
       b'"n":{"z":1,"a":[1.50,1e2,-7,7]}}}',
       b'{"v":1,"channel":"c1","author":"ab","person":"p1","seq":3,"ts":-5,'
       b'"kind":"channel.members","body":{"add":["p2"],"n":{"a":[1.5,100.0,-7,7],"z":1},'
       b'"remove":[]},"sig":"5e"}'),
    ok(EVENT,
       b'{"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":"msg","body":null,'
       b'"enc":null,"sig":"S"}',
       b'{"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":"msg","body":null,'
       b'"sig":"S"}'),
    err(EVENT, b'[1,"c","a","p",1,2,"msg",null,null]',
        b"invalid length 9, expected struct Event with 10 elements at line 1 column 35"),
    # The buffered form of anchor messages takes {"msg":{}}; the raw text does not.
    ok(EVENT + ["--form", "buffered"],
       b'{"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":{"msg":{}},'
       b'"sig":"S"}',
       b'{"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":"msg","body":null,'
       b'"sig":"S"}'),
    err(EVENT,
        b'{"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":{"msg":{}},'
        b'"sig":"S"}',
        b"invalid type: map, expected unit at line 1 column 76"),
    # Records the device only reads print their diagnostic text.
    ok(["json-check", "PushResult", "--form", "buffered"], b'["e1",4]',
       b'PushResult { id: "e1", n: Some(4), error: None }'),
    ok(["json-check", "Stored"], b'{"n":1,"at":2,"ev":[1,"c","a","p",1,2,"msg",null,null,"S"]}',
       b'Stored { n: 1, at: 2, ev: Event { v: 1, channel: "c", author: "a", person: "p", seq: 1, '
       b'ts: 2, kind: Msg, body: null, enc: None, sig: "S" } }'),
    err(["json-check", "Stored"], b'{"n":1,"ev":[1,"c","a","p",1,2,"msg",null,null,"S"]}',
        b"missing field `at`"),
    # A directory writes every member; absent settings and empty settings differ.
    ok(["json-check", "Directory"], b'{"space":"s","version":1,"persons":[],"devices":[]}',
       b'{"space":"s","version":1,"persons":[],"devices":[],'
       b'"settings":{"ai_default":"all","read_receipts":false,"ai_engine":""}}'),
    ok(["json-check", "Directory"],
       b'{"space":"s","version":1,"persons":[],"devices":[],"settings":{}}',
       b'{"space":"s","version":1,"persons":[],"devices":[],'
       b'"settings":{"ai_default":"all","read_receipts":true,"ai_engine":"Claude (Anthropic)"}}'),
    ok(["json-check", "SpaceSettings", "--form", "value"], b'["none"]',
       b'{"ai_default":"none","read_receipts":true,"ai_engine":"Claude (Anthropic)"}'),
    ok(["json-check", "Device"], b'["k","b","p","n","os",1]',
       b'{"key":"k","boxkey":"b","person":"p","name":"n","os":"os","added":1,"revoked":false}'),
    err(["json-check", "Person"], b'["p","n","admin",1,true]',
        b"invalid length 5, expected struct Person with 6 elements at line 1 column 24"),
    # A signed directory's body errors are placed within the rewritten body.
    err(["json-check", "SignedDirectory"],
        b'{"body":{"space":"a","version":1,"version":2,"persons":[],"devices":[]},"sig":"00"}',
        b"duplicate field `version` at line 1 column 34"),
    err(["json-check", "SignedDirectory", "--form", "buffered"],
        b'{"body":\n {"space":"s"},"sig":"00"}',
        b"missing field `version` at line 1 column 13"),
    ok(["json-check", "SignedDirectory", "--form", "buffered"],
       b'{"body":{"x":"\\u00e9","space":"s","version":1,"persons":[],"devices":[]},"sig":"00"}',
       '{"body":{"x":"é","space":"s","version":1,"persons":[],"devices":[]},"sig":"00"}'
       .encode()),
    (["signed-bytes", "SignedDirectory"],
     b'{"body":{"space":"s","version":1,"persons":[],"devices":[]},"sig":"00"} ', 0,
     b'{"space":"s","version":1,"persons":[],"devices":[]}', b""),
    err(["signed-bytes", "SignedDirectory"], b'{"body":{}}', b"missing field `sig` at line 1 column 11"),
    (["signed-bytes", "Directory"], b"{}", 2, b"", None),
    # The stored channel state.
    err(["json-check", "ChannelState"],
        b'{"id":"c1","kind":"dm","name":"n","ai_mode":"todos","created_by":"p","created":1}',
        b"unknown variant `todos`, expected one of `all`, `mentions`, `none` at line 1 column 51"),
    ok(["json-check", "ChannelState"],
       b'{"id":"c1","kind":{"dm":null},"name":"n","ai_mode":"all","created_by":"p","created":1,'
       b'"archived":false}',
       b'{"id":"c1","kind":"dm","name":"n","topic":"","members":[],"ai_mode":"all",'
       b'"created_by":"p","created":1}'),
    err(["json-check", "ChannelState"], b'{"id":"c1","kind":"dm","name":"n\xff"}',
        b"invalid unicode code point at line 1 column 34"),
    # Channel event bodies, read from values and written sorted.
    ok(["json-check", "ChannelCreate", "--form", "value"],
       b'{"kind":"private","name":"n","ai_mode":"none","x":1}',
       b'{"ai_mode":"none","kind":"private","members":[],"name":"n","topic":""}'),
    err(["json-check", "ChannelCreate", "--form", "value"], b'{"name":5,"kind":5,"ai_mode":"all"}',
        b"invalid type: integer `5`, expected string or map"),
    err(["json-check", "ChannelCreate", "--form", "value"], b'["public","n"]',
        b"invalid length 4, expected struct ChannelCreate with 5 elements"),
    ok(["json-check", "ChannelUpdate"], b'{"name":null,"archived":false,"x":null}',
       b'{"archived":false}'),
    ok(["json-check", "ChannelMembers"], b'{"remove":["p"]}', b'{"add":[],"remove":["p"]}'),
    ok(["json-check", "KeyShare", "--form", "value"], b'{"keys":{"b":"x","a":"y"},"epoch":0}',
       b'{"epoch":0,"keys":{"a":"y","b":"x"}}'),
    err(["json-check", "KeyShare", "--form", "value"], b'{"keys":{"b":"x","a":"y"},"epoch":-1}',
        b"invalid value: integer `-1`, expected u32"),
    ok(["json-check", "KeyShare", "--diag"], b'[1,{"d":"k"}]',
       b'KeyShare { epoch: 1, keys: {"d": "k"} }'),
    (["json-check", "KeyShare", "--form", "text"], b'[1,{}]', 2, b"", None),
]


def run(args, stdin):
    p = subprocess.run([TOOL] + args, input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def main():
    passed = failed = 0
    for args, stdin, code, out, errtext in CASES:
        rc, o, e = run(args, stdin)
        if rc == code and o == out and (errtext is None or e == errtext):
            passed += 1
        else:
            failed += 1
            print(f"FAIL: {args} {stdin[:80]!r}: got {rc} {o[:300]!r} {e[:300]!r}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
