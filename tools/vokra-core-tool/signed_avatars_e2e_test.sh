#!/usr/bin/env bash
# The signed bytes of avatar sets and endpoint lists against openssl's Ed25519: the anchor signs
# the label and the compact body; the body arrives reordered, spaced and with a member we do not
# know, and what the tool keeps still verifies.
set -euo pipefail

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }

openssl genpkey -algorithm ed25519 -out "$work/key.pem"
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"

one() {  # RECORD SIGNED-TEXT ARRIVING-BODY
  local record=$1
  printf '%s' "$2" >"$work/signed-text"
  openssl pkeyutl -sign -rawin -inkey "$work/key.pem" -in "$work/signed-text" -out "$work/sig"
  printf '{ "body" : %s ,\n "sig":"%s"}' "$3" "$(hex_of "$work/sig")" >"$work/record"
  "$tool" signed-bytes "$record" <"$work/record" >"$work/bytes"
  if cmp -s "$work/bytes" "$work/signed-text"; then same=yes; else same=no; fi
  check "$record: signed bytes equal the signed text" "$same" "yes"
  check "$record: signature" \
    "$(openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin -in "$work/bytes" \
        -sigfile "$work/sig" 2>&1 || true)" \
    "Signature Verified Successfully"
}

one SignedAvatars \
  'vokra avatars|{"space":"s1","version":9,"items":[{"person":"p1","mime":"image/png","data":"iVBORw0KGgo","updated":5}]}' \
  '{"items": [ {"updated": 5, "thumb": "x", "data": "iVBORw0KGgo", "mime": "image/png", "person": "p1"} ], "version": 9, "space": "s1"}'
one SignedEndpoints \
  'vokra endpoints|{"space":"s1","version":-2,"public":["anchor.example:47810"]}' \
  '{"public": ["anchor.example:47810"], "extra": {"a": [1]},  "version": -2, "space": "s1"}'

finish
