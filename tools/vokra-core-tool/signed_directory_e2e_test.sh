#!/usr/bin/env bash
# The signed bytes of a directory against an independent Ed25519 implementation (openssl): a
# body signed in its compact canonical writing and sent spaced out, with escapes and another
# number spelling, still verifies over what the tool keeps; a signature over the spaced bytes
# does not. Then the stored form of the same directory, written and read again unchanged.
set -euo pipefail

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

sign() {  # MESSAGE-FILE SIGNATURE-FILE
  openssl pkeyutl -sign -rawin -inkey "$work/key.pem" -in "$1" -out "$2"
}
verify() {  # MESSAGE-FILE SIGNATURE-FILE: prints openssl's verdict
  openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin -in "$1" -sigfile "$2" 2>&1 || true
}
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }

openssl genpkey -algorithm ed25519 -out "$work/key.pem"
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"

# What the anchor signs: the compact canonical writing of the body it sends.
printf '%s' '{"space":"s1","version":7,"persons":[{"id":"p1","name":"José","role":"admin","color":3,"active":true,"created":1}],"devices":[],"settings":{"ai_default":"all","read_receipts":true,"ai_engine":"x"},"new":[100.0,"/"]}' >"$work/canonical"
# The same body as it may arrive: spaced over two lines, escaped, 1e2 for 100.0.
printf '%s\n%s' \
  '{"space": "s1", "version": 7, "persons": [{"id": "p1", "name": "Jos\u00e9", "role": "admin", "color": 3, "active": true, "created": 1}],' \
  '  "devices": [], "settings": {"ai_default": "all", "read_receipts": true, "ai_engine": "x"}, "new": [1e2, "\/"]}' \
  >"$work/spaced"

sign "$work/canonical" "$work/sig"
sig_hex=$(hex_of "$work/sig")
{ printf '{"sig":"%s","body":' "$sig_hex"; cat "$work/spaced"; printf '}'; } >"$work/signed"

"$tool" signed-bytes SignedDirectory <"$work/signed" >"$work/bytes"
if cmp -s "$work/bytes" "$work/canonical"; then same=yes; else same=no; fi
check "signed bytes equal the canonical text" "$same" "yes"
check "signature over the canonical text" "$(verify "$work/bytes" "$work/sig")" \
  "Signature Verified Successfully"

# A signer that signs the bytes it sends, spaced out, is refused.
sign "$work/spaced" "$work/sig-spaced"
check "signature over the spaced text" "$(verify "$work/bytes" "$work/sig-spaced")" \
  "Signature Verification Failure"

# The stored form: {"body":<canonical>,"sig":"..."}, unchanged when read and written again.
stored=$("$tool" json-check SignedDirectory <"$work/signed")
check "stored form" "$stored" "{\"body\":$(cat "$work/canonical"),\"sig\":\"$sig_hex\"}"
again=$(printf '%s' "$stored" | "$tool" json-check SignedDirectory)
check "stored form read back" "$again" "$stored"
printf '%s' "$stored" | "$tool" signed-bytes SignedDirectory >"$work/bytes-again"
check "signature over the stored form's bytes" "$(verify "$work/bytes-again" "$work/sig")" \
  "Signature Verified Successfully"

finish
