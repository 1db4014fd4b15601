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
