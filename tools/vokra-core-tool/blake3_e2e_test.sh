#!/usr/bin/env bash
# vokra-core-tool blake3 against the independent b3sum, in all three modes, on inputs around the
# block, chunk and subtree boundaries; then the fixed vectors, the failure paths and new-id.
set -euo pipefail

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

# Runs the tool with stdin from $stdin_file; sets out, err and rc.
run_tool() {
  set +e
  out=$("$tool" "$@" <"$stdin_file" 2>"$work/stderr")
  rc=$?
  set -e
  err=$(cat "$work/stderr")
}

# The key and context of BLAKE3's published test vectors.
key_text="whats the Elvish word for friend"
printf '%s' "$key_text" >"$work/key"
key_hex=$(python3 -c 'import sys; print(sys.argv[1].encode().hex())' "$key_text")
context="BLAKE3 2019-12-27 16:29:52 test vectors context"

for len in 0 1 1024 1025 2049 8193 1048576 1048577; do
  file="$work/input-$len"
  python3 -c 'import sys; n = int(sys.argv[1])
sys.stdout.buffer.write((bytes(range(251)) * (n // 251 + 1))[:n])' "$len" >"$file"
  stdin_file=$file

  run_tool blake3
  check "plain, $len bytes" "$out (exit $rc)" "$(b3sum --no-names "$file") (exit 0)"
  run_tool blake3 --keyed "$key_hex"
  check "keyed, $len bytes" "$out (exit $rc)" \
    "$(b3sum --keyed --no-names "$file" <"$work/key") (exit 0)"
  run_tool blake3 --derive-key "$context"
  check "derive-key, $len bytes" "$out (exit $rc)" \
    "$(b3sum --derive-key "$context" --no-names "$file") (exit 0)"
done

# Keys are read in either case.
stdin_file="$work/input-1025"
run_tool blake3 --keyed "${key_hex^^}"
check "keyed, upper-case key" "$out" "$(b3sum --keyed --no-names "$stdin_file" <"$work/key")"

# The fixed vectors: zero key over the import context, and the import key's derivation.
zero_key=$(printf '0%.0s' {1..64})
printf 'vokra import key v1' >"$work/import-context"
head -c 32 /dev/zero >"$work/zeros"
stdin_file="$work/import-context"
run_tool blake3 --keyed "$zero_key"
check "fixed vector: keyed" "$out" \
  "afa184b41ee6505d928981ef2247bb36adc55d88a57acb647ebc31a57c23e206"
stdin_file="$work/zeros"
run_tool blake3 --derive-key "vokra import key v1"
check "fixed vector: derive-key" "$out" \
  "b7f8a11b1c47269bc8307865349ea6d7501c8993ee2790277962ec9fcd0ba194"

# Failures: a wrong key exits 1 with the error on stderr, bad usage exits 2.
stdin_file=/dev/null
for bad in "zz${zero_key:2}" "${zero_key:2}" "${zero_key}00" "abc"; do
  run_tool blake3 --keyed "$bad"
  said=no
  if [[ $err == *"llave de 32 bytes"* ]]; then said=yes; fi
  check "wrong key '$bad'" "exit $rc, stdout '$out', key error on stderr $said" \
    "exit 1, stdout '', key error on stderr yes"
done
for usage in "--keyed" "--derive-key" "--unknown" "--keyed $zero_key extra" "extra"; do
  # shellcheck disable=SC2086  # the words are the arguments
  run_tool blake3 $usage
  check "usage 'blake3 $usage'" "exit $rc, stdout '$out'" "exit 2, stdout ''"
done

# new-id: 16 lower-case hex digits, a new one every time; no arguments.
run_tool new-id
first=$out
shape="not 16 lower-case hex digits: '$first'"
if [[ $first =~ ^[0-9a-f]{16}$ ]]; then shape=ok; fi
check "new-id format" "$shape (exit $rc)" "ok (exit 0)"
run_tool new-id
if [ "$out" != "$first" ]; then pass; else mismatch "new-id twice" "$out" "a different id"; fi
run_tool new-id extra
check "usage 'new-id extra'" "exit $rc, stdout '$out'" "exit 2, stdout ''"

finish
