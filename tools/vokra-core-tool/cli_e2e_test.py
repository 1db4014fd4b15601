#!/usr/bin/env python3
"""vokra-core-tool from the outside: the exact outputs, errors and exit codes of its commands.

Each case runs the built program once: arguments, standard input, then the exit code and what
must stand on standard output or standard error. The inputs are written here by hand (not by
the tool), so a wrong writer cannot agree with itself.
"""
import os
import re
import subprocess
import sys

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")

FULL = b'{"id":"a","name":"b","space_key":"c","anchor_key":"d","created":5}'

# (arguments, stdin, exit code, stdout, stderr); None: not checked.
CASES = [
    # Canonical writing of numbers and strings.
    (["json-canon"], b"[1e2,-0,1e16,0.00001]", 0, b"[100.0,-0.0,1e16,0.00001]\n", b""),
    (["json-canon"], b"0.000001", 0, b"1e-6\n", b""),
    (["json-canon"], b"18446744073709551616", 0, b"1.8446744073709552e19\n", b""),
    (["json-canon"], b"1e-400", 0, b"0.0\n", b""),
    (["json-canon"], b'{"b":1,"a":[1.50,1e2,-7,7],"a":"x"}', 0, b'{"a":"x","b":1}\n', b""),
    (["json-canon", "--retained"], b'{"b":1,"a":[1.50,1e2,-7,7],"a":"x"}', 0,
     b'{"b":1,"a":[1.5,100.0,-7,7],"a":"x"}\n', b""),
    (["json-canon"], b'"\\/\\u00e9\\u001F"', 0, '"/é\\u001f"\n'.encode(), b""),
    (["json-canon", "--pretty"], b'{"b":[1,{}],"a":[]}', 0,
     b'{\n  "a": [],\n  "b": [\n    1,\n    {}\n  ]\n}\n', b""),
    (["json-canon", "--retained", "--pretty"], b'{"b":1,"a":2}', 0,
     b'{\n  "b": 1,\n  "a": 2\n}\n', b""),
    (["json-canon"], b"[" * 127 + b"]" * 127, 0, b"[" * 127 + b"]" * 127 + b"\n", b""),
    (["json-canon"], b"[" * 128 + b"]" * 128, 1, b"",
     b"recursion limit exceeded at line 1 column 128\n"),
    # Syntax errors.
    (["json-canon"], b"", 1, b"", b"EOF while parsing a value at line 1 column 0\n"),
    (["json-canon"], b"[1,2,]", 1, b"", b"trailing comma at line 1 column 6\n"),
    (["json-canon"], b'{\n  "a": tru }', 1, b"", b"expected ident at line 2 column 11\n"),
    (["json-canon"], b"[01]", 1, b"", b"invalid number at line 1 column 3\n"),
    (["json-canon"], b"[1e400]", 1, b"", b"number out of range at line 1 column 6\n"),
    (["json-canon"], b'"a\tb"', 1, b"",
     b"control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3\n"),
    (["json-canon"], b'"\\udc00"', 1, b"",
     b"lone leading surrogate in hex escape at line 1 column 7\n"),
    (["json-canon"], b"[1] x", 1, b"", b"trailing characters at line 1 column 5\n"),
    (["json-canon", "--bogus"], b"1", 2, b"", None),
    # Record reading in each form.
    (["json-check", "SpaceInfo"], b'{"id":"a"}', 1, b"",
     b"missing field `name` at line 1 column 10\n"),
    (["json-check", "SpaceInfo"], b'{"id":"a","id":"b"}', 1, b"",
     b"duplicate field `id` at line 1 column 14\n"),
    (["json-check", "SpaceInfo"], b'["a","b","c","d"]', 1, b"",
     b"invalid length 4, expected struct SpaceInfo with 5 elements at line 1 column 17\n"),
    (["json-check", "SpaceInfo"], b'["a","b","c","d",5]', 0, FULL + b"\n", b""),
    (["json-check", "SpaceInfo", "--form", "value"], b' ["a","b","c","d",5] ', 0,
     FULL + b"\n", b""),
    (["json-check", "SpaceInfo", "--diag"], b'["a","b","c","d",5]', 0,
     b'SpaceInfo { id: "a", name: "b", space_key: "c", anchor_key: "d", created: 5 }\n', b""),
    (["json-check", "SpaceInfo"], b'["a","b","c","d",5,6]', 1, b"",
     b"trailing characters at line 1 column 20\n"),
    (["json-check", "SpaceInfo", "--form", "bytes"], b'["a","b","c","d",5,6]', 1, b"",
     b"trailing characters at line 1 column 20\n"),
    (["json-check", "SpaceInfo", "--form", "buffered"], b'["a","b","c","d",5,6]', 1, b"",
     b"invalid length 6, expected 5 elements in sequence\n"),
    (["json-check", "SpaceInfo", "--form", "value"], b'["a","b","c","d",5,6]', 1, b"",
     b"invalid length 6, expected fewer elements in array\n"),
    (["json-check", "SpaceInfo", "--form", "buffered"], b'{"id":"a",', 1, b"",
     b"EOF while parsing a value at line 1 column 10\n"),
    (["json-check", "SpaceInfo"],
     b'{"id":"a","name":"b","space_key":"c","anchor_key":"d","created":1.5}', 1, b"",
     b"invalid type: floating point `1.5`, expected i64 at line 1 column 67\n"),
    (["json-check", "SpaceInfo"], b'{"\\u0069d":"a","x":[1,,2]}', 1, b"",
     b"expected value at line 1 column 23\n"),
    # A foreign byte is accepted inside a skipped member and refused in a read one.
    (["json-check", "SpaceInfo"],
     b'{"x":"\xff","id":"a","name":"b","space_key":"c","anchor_key":"d","created":5}', 0,
     FULL + b"\n", b""),
    (["json-check", "SpaceInfo", "--form", "text"],
     b'{"id":"a","name":"b\xff","space_key":"c","anchor_key":"d","created":5}', 1, b"",
     b"invalid unicode code point at line 1 column 21\n"),
    (["json-check", "SpaceInfo", "--form", "bytes"],
     b'{"id":"a","name":"b\xff","space_key":"c","anchor_key":"d","created":5}', 1, b"",
     b"invalid unicode code point at line 1 column 21\n"),
    (["json-check", "NoSuchRecord"], b"{}", 2, b"", None),
    (["json-check", "SpaceInfo", "--form", "yaml"], b"{}", 2, b"", None),
    # Encodings.
    (["b64-encode", "std"], b"\xfb\xff", 0, b"+/8=\n", b""),
    (["b64-encode", "std-nopad"], b"\xfb\xff", 0, b"+/8\n", b""),
    (["b64-encode", "url-nopad"], b"\xfb\xff", 0, b"-_8\n", b""),
    (["b64-decode", "std"], b"QUJD", 0, b"ABC", b""),
    (["b64-decode", "std"], b"QQ==", 0, b"A", b""),
    (["b64-decode", "std-nopad"], b"QQ", 0, b"A", b""),
    (["b64-decode", "url-nopad"], b"-_8", 0, b"\xfb\xff", b""),
    (["hex-decode"], b"AbCd", 0, b"\xab\xcd", b""),
    (["hex-encode"], b"\xab\xcd", 0, b"abcd\n", b""),
    (["b64-decode", "std"], b"QQ", 1, b"", None),
    (["b64-decode", "std"], b"QQ==\n", 1, b"", None),
    (["b64-decode"], b"QQ", 2, b"", None),
    (["hex-decode", "extra"], b"ab", 2, b"", None),
]

# Refusals: (arguments, inputs that must each fail with exit 1 and a "<context>: " error).
REFUSALS = [
    (["b64-decode", "std-nopad"], [b"-", b"_", b"QUJDR", b"QR", b"QQ=="], b"base64: "),
    (["b64-decode", "url-nopad"], [b"+", b"/"], b"base64: "),
    (["hex-decode"], [b"abc", b"zz"], b"hex: "),
]


def run(args, stdin):
    p = subprocess.run([TOOL] + args, input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def main():
    passed = failed = 0

    def check(ok, what):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL:", what)

    for args, stdin, code, out, err in CASES:
        rc, o, e = run(args, stdin)
        check(rc == code and (out is None or o == out) and (err is None or e == err),
              f"{args} {stdin[:60]!r}: got {rc} {o[:200]!r} {e[:200]!r}")

    for args, inputs, prefix in REFUSALS:
        for stdin in inputs:
            rc, o, e = run(args, stdin)
            check(rc == 1 and o == b"" and e.startswith(prefix) and e.endswith(b"\n"),
                  f"{args} {stdin!r}: got {rc} {o!r} {e!r}")

    # Deep nesting: skipped without limit, but a tree counts it.
    deep = (b'{"x":' + b"[" * 4_000_000 + b"]" * 4_000_000 +
            b',"id":"a","name":"b","space_key":"c","anchor_key":"d","created":1}')
    rc, o, e = run(["json-check", "SpaceInfo"], deep)
    check(rc == 0 and o == b'{"id":"a","name":"b","space_key":"c","anchor_key":"d","created":1}\n',
          f"deep skipped member: {rc} {e[:200]!r}")
    rc, o, e = run(["json-check", "SpaceInfo", "--form", "value"], deep)
    check(rc == 1 and b"recursion limit exceeded" in e, f"deep value form: {rc} {e[:200]!r}")

    # Fresh ids: 16 lower-case hex digits, different each run.
    ids = set()
    for _ in range(3):
        rc, o, e = run(["new-id"], b"")
        check(rc == 0 and re.fullmatch(rb"[0-9a-f]{16}\n", o) is not None, f"new-id: {o!r}")
        ids.add(o)
    check(len(ids) == 3, "new-id repeats itself")

    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
