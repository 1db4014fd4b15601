#!/usr/bin/env bash
# Signed events from the outside: the signing bytes written out by hand, the signature checked
# by openssl, the id by b3sum, and the author checks against a directory.
set -euo pipefail
TOOL="${VOKRA_BIN:-build/bin}/vokra-core-tool"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unhex() { local h=$1 f="" i; for ((i = 0; i < ${#h}; i += 2)); do f+="\\x${h:i:2}"; done; printf "$f"; }

"$TOOL" identity-new > "$T/id.der"
openssl pkey -inform DER -in "$T/id.der" -pubout -out "$T/pub.pem"
KEY=$(openssl pkey -inform DER -in "$T/id.der" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')

printf '%s' '{"channel":"c1","person":"p1","seq":1,"ts":1767225600000,"kind":"msg.delete","body":{"target":"m1","b":[1,2.5,"é\t"]}}' \
  | "$TOOL" event-sign "$T/id.der" > "$T/ev.json"
"$TOOL" event-bytes < "$T/ev.json" > "$T/canon.bin"
printf '{"v":1,"channel":"c1","author":"%s","person":"p1","seq":1,"ts":1767225600000,"kind":"msg.delete","body":{"b":[1,2.5,"é\\t"],"target":"m1"},"enc":null}' \
  "$KEY" > "$T/want.bin"
cmp "$T/canon.bin" "$T/want.bin" || fail "signing bytes: $(cat "$T/canon.bin")"
grep -q '"enc"' "$T/ev.json" && fail "stored form carries enc"

SIG=$(sed -E 's/.*"sig":"([0-9a-f]+)".*/\1/' "$T/ev.json")
[ ${#SIG} = 128 ] || fail "sig $SIG"
unhex "$SIG" > "$T/sig.bin"
openssl pkeyutl -verify -pubin -inkey "$T/pub.pem" -rawin -in "$T/canon.bin" -sigfile "$T/sig.bin" \
  | grep -qx 'Signature Verified Successfully' || fail "openssl does not verify the signature"
WANT_ID=$({ cat "$T/canon.bin"; printf %s "$SIG"; } | b3sum --no-names | cut -c1-32)
[ "$("$TOOL" event-id < "$T/ev.json")" = "$WANT_ID" ] || fail "event id"

directory() {  # directory KEY PERSON
  printf '{"space":"s","version":1,"persons":[],"devices":[{"key":"%s","boxkey":"%s","person":"%s","name":"d","os":"linux","added":0}]}' \
    "$1" "$KEY" "$2"
}
directory "$KEY" p1 > "$T/dir.json"
[ "$("$TOOL" event-verify "$T/dir.json" < "$T/ev.json")" = ok ] || fail "verify"

UPPER_SIG=$(tr a-f A-F <<<"$SIG")
sed "s/$SIG/$UPPER_SIG/" "$T/ev.json" > "$T/upper_sig.json"
[ "$("$TOOL" event-verify "$T/dir.json" < "$T/upper_sig.json")" = ok ] || fail "upper-case sig"
[ "$("$TOOL" event-id < "$T/upper_sig.json")" != "$WANT_ID" ] || fail "upper-case sig, same id"

UPPER_KEY=$(tr a-f A-F <<<"$KEY")
sed "s/\"author\":\"$KEY\"/\"author\":\"$UPPER_KEY\"/" "$T/ev.json" > "$T/upper_author.json"
if "$TOOL" event-verify "$T/dir.json" < "$T/upper_author.json" 2>"$T/err"; then fail "upper author"; fi
[ "$(cat "$T/err")" = "autor desconocido" ] || fail "upper author: $(cat "$T/err")"

directory "$KEY" p2 > "$T/dir2.json"
if "$TOOL" event-verify "$T/dir2.json" < "$T/ev.json" 2>"$T/err"; then fail "other person"; fi
[ "$(cat "$T/err")" = "el aparato no es de esa persona" ] || fail "other person: $(cat "$T/err")"
echo ok
