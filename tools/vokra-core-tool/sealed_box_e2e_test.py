#!/usr/bin/python3
"""Sealed boxes against an independent build of the same construction (python3-nacl for X25519
and XChaCha20-Poly1305, python3-cryptography for HKDF): boxes cross in both directions."""
import os
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl import bindings

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
INFO = b"zelmar sealed box v1"


def run(args, data):
    return subprocess.run([TOOL] + args, input=data, capture_output=True)


def box_key(shared, eph_pk, rcpt_pk):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=eph_pk + rcpt_pk, info=INFO).derive(shared)


def py_seal(rcpt_pk, plain, aad):
    eph_sk = os.urandom(32)
    eph_pk = bindings.crypto_scalarmult_base(eph_sk)
    key = box_key(bindings.crypto_scalarmult(eph_sk, rcpt_pk), eph_pk, rcpt_pk)
    nonce = os.urandom(24)
    return eph_pk + nonce + bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, aad, nonce, key)


def py_open(sk, box, aad):
    eph_pk = box[:32]
    key = box_key(bindings.crypto_scalarmult(sk, eph_pk), eph_pk, bindings.crypto_scalarmult_base(sk))
    return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(box[56:], aad, box[32:56], key)


failures = []
sk = os.urandom(32)
pk = bindings.crypto_scalarmult_base(sk)  # nacl clamps as RFC 7748 does
for plain in [b"", os.urandom(32), os.urandom(1000)]:
    r = run(["seal", pk.hex(), "vokra key|c1"], plain)
    if r.returncode != 0 or len(r.stdout) != len(plain) + 72:
        failures.append(("seal", r.returncode, r.stderr))
        continue
    if py_open(sk, r.stdout, b"vokra key|c1") != plain:
        failures.append(("python open", len(plain)))
    box = py_seal(pk, plain, b"vokra key|c1")
    r = run(["unseal", sk.hex(), "vokra key|c1"], box)
    if r.returncode != 0 or r.stdout != plain:
        failures.append(("unseal", r.returncode, r.stderr))
    r = run(["unseal", sk.hex(), "vokra key|c2"], box)
    if r.returncode != 1 or r.stderr != "no se pudo descifrar\n".encode():
        failures.append(("other aad", r.returncode, r.stderr))

if failures:
    print("\n".join(map(repr, failures)))
    sys.exit(1)
print("ok")
