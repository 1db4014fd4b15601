#!/usr/bin/env bash
# Device key files from the outside: created once and then only read, private modes, the
# protected file form, the forms of box.key we read and the files we refuse (and leave alone).
set -euo pipefail
TOOL="${VOKRA_BIN:-build/bin}/vokra-core-tool"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export VOKRA_DATA="$T/data"
unhex() { local h=$1 f="" i; for ((i = 0; i < ${#h}; i += 2)); do f+="\\x${h:i:2}"; done; printf "$f"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
keys() { "$TOOL" keys "$T/s"; }
refused() {  # refused FILE WANTED_PREFIX: keys fails with that text and FILE stays as it was
  local before; before=$(od -An -tx1 "$T/s/$1")
  if keys >/dev/null 2>"$T/err"; then fail "keys accepted $1"; fi
  [[ "$(cat "$T/err")" == "$2"* ]] || fail "$1: got '$(cat "$T/err")', want '$2…'"
  [ "$(od -An -tx1 "$T/s/$1")" = "$before" ] || fail "$1 was rewritten"
}

first=$(keys)
[ "$(keys)" = "$first" ] || fail "second open gives other keys"
grep -Eq '^ed25519 [0-9a-f]{64}$' <<<"$first" || fail "ed25519 line: $first"
grep -Eq '^short_id [0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$' <<<"$first" || fail "short_id"
for f in "$T/s/identity.key" "$T/s/box.key" "$T/data/keyprotect.key"; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "mode of $f"
done
[ "$(stat -c %a "$T/data")" = 700 ] || fail "mode of the data folder"
[ "$(head -c 5 "$T/s/identity.key" | od -An -tx1)" = " 57 4b 50 46 01" ] || fail "identity.key form"
ls "$T/s" | grep -q tmp && fail "temporary left behind"

rm "$T/s/box.key"
second=$(keys)
[ "$(sed -n 1p <<<"$second")" = "$(sed -n 1p <<<"$first")" ] || fail "identity changed"
[ "$(sed -n 2p <<<"$second")" != "$(sed -n 2p <<<"$first")" ] || fail "box key kept"

ALICE=77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a
WANT="x25519 8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
unhex "$ALICE" > "$T/s/box.key"
[ "$(keys | sed -n 2p)" = "$WANT" ] || fail "raw box.key"
{ printf 'WKPF\0'; unhex "$ALICE"; } > "$T/s/box.key"
[ "$(keys | sed -n 2p)" = "$WANT" ] || fail "mode 0 box.key"

{ printf 'WKPF\2'; unhex "$ALICE"; } > "$T/s/box.key"
refused box.key "formato de llave desconocido 2"
printf 'WKPF' > "$T/s/box.key"
refused box.key "box.key"
head -c 31 /dev/urandom > "$T/s/box.key"
refused box.key "box.key"
head -c 33 /dev/urandom > "$T/s/box.key"
refused box.key "box.key"
# A protected file from another machine's master key.
rm "$T/s/box.key"; keys >/dev/null
mv "$T/data/keyprotect.key" "$T/keyprotect.saved"
head -c 32 /dev/urandom > "$T/data/keyprotect.key"
refused identity.key "DPAPI: "
mv "$T/keyprotect.saved" "$T/data/keyprotect.key"

head -c 100 /dev/urandom > "$T/s/identity.key"
refused identity.key "llave PKCS#8: "
echo ok
