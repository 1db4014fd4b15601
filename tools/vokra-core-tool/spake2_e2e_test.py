#!/usr/bin/python3
"""SPAKE2 against Debian's python3-spake2 (the published Ed25519 construction), our side driven
through pipes: equal keys in both roles, different keys for another code, and the messages the
finish step must refuse."""
import hashlib
import hmac
import os
import subprocess
import sys

from spake2 import SPAKE2_A, SPAKE2_B

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
IDS = dict(idA=b"zelmar-pair-joiner", idB=b"zelmar-pair-host")
failures = []


def exchange(role, code, peer_reply):
    """Runs `spake2 ROLE CODE`; peer_reply(our message) gives the line to send back."""
    p = subprocess.Popen([TOOL, "spake2", role, code], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ours = bytes.fromhex(p.stdout.readline().decode().strip())
    reply = peer_reply(ours)
    out, err = p.communicate(reply.hex().encode() + b"\n")
    return p.returncode, out.decode().strip(), err.decode().strip()


def check(cond, what):
    if not cond:
        failures.append(what)


# Ours as joiner against python's B, ours as host against python's A.
for role, code, py in [("joiner", "1234-5678", SPAKE2_B(b"12345678", **IDS)),
                       ("host", "1234 5678", SPAKE2_A(b"12345678", **IDS))]:
    box = {}

    def reply(ours, py=py, box=box):
        msg = py.start()
        box["k"] = py.finish(ours)
        return msg

    rc, k, err = exchange(role, code, reply)
    check(rc == 0 and bytes.fromhex(k) == box["k"], f"{role}: {rc} {err}")

# Another code: the keys differ and the peer's MAC is refused.
py = SPAKE2_B(b"12345679", **IDS)
box = {}


def reply_wrong(ours):
    msg = py.start()
    box["k"] = py.finish(ours)
    return msg


rc, k, err = exchange("joiner", "12345678", reply_wrong)
check(rc == 0 and bytes.fromhex(k) != box["k"], "other code gives the same key")
x = os.urandom(32)
host_mac = hmac.new(box["k"], b"zelmar pair confirm host" + x, hashlib.sha256).digest()
r = subprocess.run([TOOL, "pair-verify", k, "host", x.hex(), host_mac.hex()], capture_output=True)
check(r.returncode == 1 and r.stderr == b"bad_code\n", f"pair-verify: {r.stderr}")
good_mac = hmac.new(bytes.fromhex(k), b"zelmar pair confirm host" + x, hashlib.sha256).digest()
r = subprocess.run([TOOL, "pair-verify", k, "host", x.hex(), good_mac.hex()], capture_output=True)
check(r.returncode == 0, f"pair-verify of the right MAC: {r.stderr}")

# A 7-digit code fails before any message.
r = subprocess.run([TOOL, "spake2", "joiner", "1234-567"], input=b"", capture_output=True)
check(r.returncode == 1 and r.stdout == b"" and r.stderr == b"bad_code\n", f"7 digits: {r}")

# Messages the finish step refuses.
good = SPAKE2_B(b"12345678", **IDS).start()
for name, msg in [("32 bytes", good[:32]), ("34 bytes", good + b"\0"),
                  ("side A to the joiner", SPAKE2_A(b"12345678", **IDS).start())]:
    rc, k, err = exchange("joiner", "12345678", lambda ours, msg=msg: msg)
    check(rc == 1 and k == "" and err.startswith("SPAKE2: "), f"{name}: {rc} {err}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
