#!/usr/bin/python3
"""The checks a device makes on what the anchor forwards, against independent tools: a directory
signed by python3-nacl over the compact writing of its body, sent re-spaced with escapes;
direct conversation ids against b3sum; channel names; avatar pictures by their leading bytes."""
import json
import os
import subprocess
import sys

import nacl.signing

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def tool(*args, data=b""):
    return subprocess.run([TOOL, *args], input=data, capture_output=True, timeout=30)


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def signed_directory():
    key = nacl.signing.SigningKey.generate()
    space_key = key.verify_key.encode().hex()
    # Members in an order of the anchor's own, not the one this system writes them in.
    body = {
        "version": 4,
        "devices": [{"person": "p1", "key": "ab" * 32, "boxkey": "cd" * 32, "name": "Portátil",
                     "os": "linux", "added": 2, "revoked": False}],
        "space": "s1",
        "settings": {"read_receipts": True, "ai_default": "all", "ai_engine": "x"},
        "persons": [{"name": "José", "id": "p1", "role": "admin", "color": 3, "active": True,
                     "created": 1}],
    }
    # Sent spaced out over lines, "é" and "á" escaped.
    sent = json.dumps(body, ensure_ascii=True, indent=2)
    check("\\u00e9" in sent, "the sent text escapes é")

    def message(signed_over):
        sig = key.sign(signed_over).signature.hex()
        return json.dumps({"sig": sig, "body": "BODY"}).replace('"BODY"', sent).encode()

    r = tool("verify-directory", space_key, data=message(compact(body)))
    check((r.returncode, r.stdout, r.stderr) == (0, b"ok\n", b""),
          f"signed over its compact writing: {r.returncode} {r.stdout!r} {r.stderr!r}")

    # The same text, signed over another order of the members: the bytes differ.
    reordered = {k: body[k] for k in ("space", "version", "persons", "devices", "settings")}
    r = tool("verify-directory", space_key, data=message(compact(reordered)))
    check((r.returncode, r.stdout) == (1, b""), f"other order: exit {r.returncode}")
    check(r.stderr.decode() == "directorio con firma no válida: firma no válida\n",
          f"other order: {r.stderr!r}")

    # Upper-case key digits are accepted; a short key or non-hex digits fail before the check.
    r = tool("verify-directory", space_key.upper(), data=message(compact(body)))
    check(r.returncode == 0, f"upper-case key: {r.stderr!r}")
    r = tool("verify-directory", space_key[:62], data=message(compact(body)))
    check(r.stderr == "llave de 32 bytes\n".encode(), f"62 digits: {r.stderr!r}")
    r = tool("verify-directory", "zz" + space_key[2:], data=message(compact(body)))
    check(r.returncode == 1 and r.stderr.startswith(b"hex: "), f"not hex: {r.stderr!r}")


def names_and_pictures():
    want = "dm-" + subprocess.run(["b3sum", "--no-names"], input=b"dm|ana|bob",
                                  capture_output=True, timeout=10).stdout.decode()[:16]
    for a, b in (("bob", "ana"), ("ana", "bob")):
        r = tool("dm-id", a, b)
        check(r.stdout.decode() == want + "\n", f"dm-id {a} {b}: {r.stdout!r} want {want}")

    for text, out, err in ((b"  #  Sala   de  obra ", b"Sala de obra\n", b""),
                           (b" # # ", b"", b"channel_name_empty\n")):
        r = tool("channel-name", data=text)
        check((r.stdout, r.stderr, r.returncode) == (out, err, 0 if out else 1),
              f"channel-name {text!r}: {r.stdout!r} {r.stderr!r}")

    png = bytes.fromhex("89504e470d0a1a0a")
    webp12 = b"RIFF\x00\x00\x00\x00WEBP"
    for name, data, out in (("png signature", png, "image/png"),
                            ("12-byte webp header", webp12, None),
                            ("13-byte webp header", webp12 + b"\x00", "image/webp"),
                            ("jpeg", b"\xff\xd8\xff", "image/jpeg"),
                            ("two jpeg bytes", b"\xff\xd8", None),
                            ("16384 bytes", png + bytes(16384 - 8), "image/png")):
        r = tool("check-image", data=data)
        if out:
            check((r.returncode, r.stdout) == (0, (out + "\n").encode()), f"{name}: {r.stdout!r}")
        else:
            check((r.returncode, r.stderr) == (1, b"avatar_bad_image\n"), f"{name}: {r.stderr!r}")
    r = tool("check-image", data=png + bytes(16385 - 8))
    check((r.returncode, r.stderr) == (1, b"avatar_too_big\n"), f"16385 bytes: {r.stderr!r}")


signed_directory()
names_and_pictures()
if failures:
    print(f"{len(failures)} failure(s)", file=sys.stderr)
    sys.exit(1)
print("ok")
