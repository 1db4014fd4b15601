#!/usr/bin/python3
"""Invite links against python's own json, base64 and zlib: links built here parse in the tool,
the tool's multi payload is byte for byte python's, and a table of pasted texts gives exactly
the expected links or failure codes."""
import base64
import json
import os
import subprocess
import sys
import zlib

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
failures = []


def run(args, text):
    r = subprocess.run([TOOL] + args, input=text.encode(), capture_output=True)
    out = r.stdout.decode()
    return out if r.returncode == 0 else "exit %d %s" % (r.returncode, r.stderr.decode().strip())


def check(name, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (name, got, want))


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def multi_payload(obj):
    return "v2." + b64(deflate(compact(obj)))


def link(**over):
    d = {"v": 1, "n": "Acme", "k": "ab" * 32, "a": ["192.168.1.10:47810"], "c": "1234 5678",
         "e": 1700000000000}
    d.update(over)
    return d


one = link()
one_payload = b64(compact(one))
check("single link", run(["invite-parse"], "vokra://join#" + one_payload), compact(one).decode() + "\n")

multi = {"v": 2, "m": [link(p="Ana"), link(k="CD" * 32, p="Ana")]}
payload = multi_payload(multi)
want_lines = "".join(compact(m).decode() + "\n" for m in multi["m"])
check("multi link", run(["invite-parse"], "vokra://join#" + payload), want_lines)
encoded = run(["invite-encode"], compact(multi).decode())
check("multi payload equals python's", encoded, payload + "\n")
p = encoded.strip()
check("python inflates our payload",
      zlib.decompress(base64.urlsafe_b64decode(p[3:] + "=" * (-len(p[3:]) % 4)), -15),
      compact(multi))
check("single payload equals python's", run(["invite-encode"], compact(one).decode()),
      one_payload + "\n")


def padded_multi(extra):
    # A MultiLink whose JSON is 16384 + extra bytes, padded with an unknown member.
    body = dict(multi)
    body["zz"] = ""
    body["zz"] = "x" * (16384 + extra - len(compact(body)))
    assert len(compact(body)) == 16384 + extra
    return multi_payload(body)


nine = {"v": 2, "m": [link(k="%02x" % i * 32, p="Ana") for i in range(9)]}
same_key = {"v": 2, "m": [link(p="Ana"), link(k="AB" * 32, p="Ana")]}
wide_name = "é" * 120

cases = [
    ("app link in capitals", ["invite-parse"], "VOKRA://JOIN#" + one_payload, compact(one).decode() + "\n"),
    ("web link", ["invite-parse"], "https://Vokra.Example/vokra/join#" + one_payload, compact(one).decode() + "\n"),
    ("?d= form", ["invite-parse"], "vokra://join?d=" + one_payload, compact(one).decode() + "\n"),
    ("/?d= form", ["invite-parse"], "vokra://join/?d=" + one_payload + "==", compact(one).decode() + "\n"),
    ("?d= form in capitals", ["invite-parse"], "VOKRA://JOIN/?d=" + one_payload, "exit 1 not_link"),
    ("other prefix before #", ["invite-parse"], "https://other.example/join#" + one_payload, "exit 1 not_link"),
    ("bare payload of 40", ["invite-parse"], "A" * 40, "exit 1 not_link"),
    ("bare payload of 41", ["invite-parse"], "A" * 41, "exit 1 bad"),
    ("bare payload", ["invite-parse"], one_payload, compact(one).decode() + "\n"),
    ("bare payload with =", ["invite-parse"], one_payload + "=", "exit 1 not_link"),
    ("spaces inside", ["invite-parse"],
     "vokra://join#" + one_payload[:10] + "\u00a0" + one_payload[10:20] + "\u3000\n " + one_payload[20:],
     compact(one).decode() + "\n"),
    ("zero-width space stays", ["invite-parse"],
     "vokra://join#" + one_payload[:10] + "\u200b" + one_payload[10:], "exit 1 bad"),
    ("v3", ["invite-parse"], "v3.x", "exit 1 too_new"),
    ("v1 with a payload", ["invite-parse"], "v1." + one_payload, "exit 1 bad"),
    ("v 0", ["invite-parse"], "vokra://join#" + b64(compact(link(v=0))), "exit 1 too_new"),
    ("v 7", ["invite-parse"], "vokra://join#" + b64(compact(link(v=7))), "exit 1 too_new"),
    ("v \"2\"", ["invite-parse"], "vokra://join#" + b64(compact(link(v="2"))), "exit 1 bad"),
    ("16384 bytes inflated", ["invite-parse"], "vokra://join#" + padded_multi(0), want_lines),
    ("16385 bytes inflated", ["invite-parse"], "vokra://join#" + padded_multi(1), "exit 1 bad"),
    ("nine links", ["invite-parse"], "vokra://join#" + multi_payload(nine), "exit 1 bad"),
    ("keys equal but for case", ["invite-parse"], "vokra://join#" + multi_payload(same_key), "exit 1 bad"),
    ("seven-digit code", ["invite-parse"], "vokra://join#" + b64(compact(link(c="1234 567"))), "exit 1 bad"),
    ("120 two-byte letters", ["invite-parse"], "vokra://join#" + b64(compact(link(n=wide_name))),
     compact(link(n=wide_name)).decode() + "\n"),
    ("121 two-byte letters", ["invite-parse"], "vokra://join#" + b64(compact(link(n=wide_name + "é"))), "exit 1 bad"),
    ("no addresses", ["invite-parse"], "vokra://join#" + b64(compact(link(a=[]))), "exit 1 bad"),
    ("single", ["invite-parse", "--single"], "vokra://join#" + one_payload, compact(one).decode() + "\n"),
    ("single refuses v2", ["invite-parse", "--single"], "vokra://join#" + payload, "exit 1 no"),
    ("single refuses a bare v2", ["invite-parse", "--single"], payload, "exit 1 no"),
]
for name, args, text, want in cases:
    check(name, run(args, text), want)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok: %d link cases" % (len(cases) + 5))
