#!/usr/bin/env bash
# Device identities checked by the openssl command: the PKCS#8 documents we write, the
# certificates we make from them, and the documents and certificates we refuse.
set -euo pipefail
TOOL="${VOKRA_BIN:-build/bin}/vokra-core-tool"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
unhex() { local h=$1 f="" i; for ((i = 0; i < ${#h}; i += 2)); do f+="\\x${h:i:2}"; done; printf "$f"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_err() {  # expect_err WANTED_PREFIX COMMAND... < input
  local want="$1"; shift
  if "$@" >"$T/out" 2>"$T/err"; then fail "$* succeeded"; fi
  [[ "$(cat "$T/err")" == "$want"* ]] || fail "$*: got '$(cat "$T/err")', want '$want…'"
}

"$TOOL" identity-new > "$T/new.der"
openssl pkey -inform DER -in "$T/new.der" -noout -text | head -1 | grep -qx 'ED25519 Private-Key:' \
  || fail "openssl does not read identity-new"
"$TOOL" identity-new | cmp -s - "$T/new.der" && fail "two identities are equal"

# The v1 document of the seed 00..1f.
unhex 302e020100300506032b657004220420000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
  > "$T/id.der"
"$TOOL" identity-cert < "$T/id.der" > "$T/cert.der"
openssl x509 -inform DER -in "$T/cert.der" -noout -subject -dates -ext subjectAltName > "$T/x509"
cat > "$T/want" <<'WANT'
subject=CN = AS3NN9TMCD3MR0M5
notBefore=Jan  1 00:00:00 2026 GMT
notAfter=Jan  1 00:00:00 2126 GMT
X509v3 Subject Alternative Name: 
    DNS:zelmar
WANT
diff <(sed 's/[[:space:]]*$//' "$T/x509") <(sed 's/[[:space:]]*$//' "$T/want") || fail "certificate fields"
[ "$(openssl x509 -inform DER -in "$T/cert.der" -noout -text | grep -c X509v3)" = 2 ] \
  || fail "extensions other than the subject alternative name"
openssl x509 -inform DER -in "$T/cert.der" -noout -text | grep -q 'Version: 3' || fail "version"
openssl verify -check_ss_sig -partial_chain -trusted <(openssl x509 -inform DER -in "$T/cert.der") \
  <(openssl x509 -inform DER -in "$T/cert.der") >/dev/null || fail "self signature"
KEY=$("$TOOL" cert-key < "$T/cert.der")
[ "$KEY" = 03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8 ] || fail "cert-key $KEY"
[ "$("$TOOL" short-id "$KEY")" = "AS3NN9TMCD3MR0M5 AS3N-N9TM-CD3M-R0M5" ] || fail "short-id"
# openssl's own certificate of the same key carries the same key.
openssl req -x509 -new -key "$T/id.der" -keyform DER -subj /CN=x -days 1 -outform DER -out "$T/ossl.der"
[ "$("$TOOL" cert-key < "$T/ossl.der")" = "$KEY" ] || fail "cert-key of openssl's certificate"

head -c 64 /dev/urandom > "$T/junk"
expect_err "llave PKCS#8: " "$TOOL" identity-cert < "$T/junk"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out "$T/p256.der" 2>/dev/null
expect_err "no es Ed25519" "$TOOL" identity-cert < "$T/p256.der"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -subj /CN=x \
  -days 1 -outform DER -out "$T/ec.der" 2>/dev/null
expect_err "el certificado no es Ed25519" "$TOOL" cert-key < "$T/ec.der"
head -c 100 "$T/cert.der" > "$T/cut.der"
expect_err "certificado: " "$TOOL" cert-key < "$T/cut.der"
echo ok
