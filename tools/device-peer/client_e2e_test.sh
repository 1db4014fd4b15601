#!/usr/bin/env bash
# The client pipeline between vokra-core-tool (device a) and the independent peer (device b).
set -euo pipefail
T="$VOKRA_BIN/vokra-core-tool"
P="$(dirname "$0")/peer.py"
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
export VOKRA_DATA=$D/data
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ "$1" = "$2" ] || fail "$3: got [$1] want [$2]"; }
q() { sqlite3 "$D/a/vokra.db" "$1"; }
deliver() { "$T" anchor-number "$D" | "$T" ingest "$D/a" "$@"; }

# The folder and its keys.
a1=$("$T" open "$D/x"); a2=$("$T" open "$D/x")
expect "$a1" "$a2" "open twice"
[[ "$a1" =~ ^[0-9a-f]{64}\ not_joined$ ]] || fail "open: $a1"
expect "$(ls "$D/x" | tr '\n' ' ')" "box.key files identity.key outblobs vokra.db " "folder"
expect "$(stat -c %a "$D/x/identity.key" "$D/x/box.key" "$D/x" | tr '\n' ' ')" "600 600 700 " "modes"
expect "$(od -An -tx1 -N5 "$D/x/identity.key")" " 57 4b 50 46 01" "key file head"
expect "$(sqlite3 "$D/x/vokra.db" "SELECT sql FROM sqlite_master WHERE name='blob_out'")" \
  "CREATE TABLE blob_out(id TEXT PRIMARY KEY, channel TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0)" "blob_out"

"$T" fixture-space "$D"

# Peer to client, and the same batch again.
batch=$("$P" "$D" msg c-general hola | "$T" anchor-number "$D")
got=$(echo "$batch" | "$T" ingest "$D/a" | sed 's/"id":"[0-9a-f]*"/"id":"X"/')
expect "$got" '{"channel":"c-general","id":"X","mention":false,"mine":false,"own":false,"person":"p-eva","preview":"hola","recent":true,"special":null,"thread":null,"type":"message"}' "peer message"
expect "$(q "SELECT n,person,text,ord FROM messages")" "3|p-eva|hola|1000000000000003" "row"
expect "$(echo "$batch" | "$T" ingest "$D/a")" "" "redelivery"
expect "$(q "SELECT count(*) FROM messages")" "1" "redelivery rows"

# Client to peer, and its echo.
id=$(printf hi | "$T" append-msg "$D/a" c-general)
expect "$("$T" pending "$D/a" | "$P" "$D" verify)" '{"text":"hi"}' "peer reads ours"
expect "$("$T" pending "$D/a" | deliver)" '{"channel":"c-general","type":"changed"}' "echo"
expect "$(q "SELECT n IS NOT NULL, ord-n FROM messages WHERE id='$id'")" "1|1000000000000000" "echo numbers"
expect "$(q "SELECT state FROM events WHERE id='$id'")" "1" "echo state"
expect "$("$T" pending "$D/a")" "[]" "nothing pending"

# A key that arrives after its message; a short key is refused without blocking the right one.
expect "$("$P" "$D" msg c-secret psst | deliver)" "" "waiting"
expect "$(q "SELECT processed FROM events WHERE n=(SELECT max(n) FROM events)")" "2" "waiting state"
"$P" "$D" share c-secret 0 --key-len 31 | deliver >/dev/null
expect "$(q "SELECT count(*) FROM keys WHERE channel='c-secret'")" "0" "short key"
got=$("$P" "$D" share c-secret 0 | deliver)
expect "$(echo "$got" | head -1)" '{"type":"channels"}' "share note"
echo "$got" | sed -n 2p | grep -q '"preview":"psst"' || fail "psst after the share: $got"
expect "$(q "SELECT length(key) FROM keys WHERE channel='c-secret'")" "43" "stored key"

# One bad event does not stall its batch; a store error fails the whole batch.
got=$("$P" "$D" msg c-general uno dos tres --bad-tag 2 | deliver)
expect "$(echo "$got" | grep -o '"preview":"[a-z]*"' | tr '\n' ' ')" '"preview":"uno" "preview":"tres" ' "bad tag"
expect "$(q "SELECT processed,error FROM events WHERE error IS NOT NULL")" "1|no se pudo descifrar" "kept error"
expect "$(q "SELECT v FROM meta WHERE k='cursor'")" "$(q "SELECT max(n) FROM events")" "cursor"
q "CREATE TRIGGER t BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT,'parado'); END;"
events=$(q "SELECT count(*) FROM events")
set +e
out=$("$P" "$D" msg c-general cuatro | deliver 2>"$D/err"); rc=$?
set -e
expect "$rc" "1" "store error exit"
expect "$out" "" "store error notes"
grep -q parado "$D/err" || fail "store error text: $(cat "$D/err")"
expect "$(q "SELECT count(*) FROM events")" "$events" "store error rows"
q "DROP TRIGGER t"

# Deleting the channel removes digest-named copies only, and only once committed.
touch "$D/sentinel"
blob=$(printf 'a%.0s' $(seq 64))
mkdir -p "$D/a/files/$blob" && touch "$D/a/files/$blob/f"
"$P" "$D" msg c-general adjunto --blob ../../sentinel --blob "$blob" | deliver >/dev/null
del=$("$P" "$D" update c-general '{"deleted":true}' | "$T" anchor-number "$D")
q "CREATE TRIGGER t BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT,'parado'); END;"
if echo "$del" | "$T" ingest "$D/a" 2>/dev/null; then fail "purge with a failing cursor write"; fi
[ -e "$D/a/files/$blob" ] || fail "rolled-back purge removed a file"
q "DROP TRIGGER t"
echo "$del" | "$T" ingest "$D/a" >/dev/null
[ -e "$D/sentinel" ] || fail "sentinel removed"
expect "$(ls "$D/a/files")" "" "files emptied"
expect "$(q "SELECT count(*) FROM messages WHERE channel='c-general'")" "0" "purged"

# Blob files against b3sum and the peer.
for size in 0 1048576 1048577; do
  head -c "$size" /dev/urandom > "$D/plain"
  key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  id=$("$T" blob-encrypt "$key" "$D/blob" < "$D/plain")
  expect "$id" "$(b3sum --no-names "$D/blob")" "blob id $size"
  expect "$(stat -c %s "$D/blob")" "$(( size + 44 * ((size + 1048575) / 1048576) ))" "blob size $size"
  "$P" "$D" blob-open "$key" "$size" < "$D/blob" | cmp - "$D/plain" || fail "peer blob $size"
  "$T" blob-decrypt "$key" "$size" < "$D/blob" | cmp - "$D/plain" || fail "blob-decrypt $size"
done

# Writers in other processes wait for the store's lock instead of failing: eight at once.
before=$(q "SELECT count(*) FROM events")
for w in 1 2 3 4 5 6 7 8; do
  ( for i in $(seq 8); do
      printf "w$w $i" | "$T" append-msg "$D/a" c-general >/dev/null 2>>"$D/locked.$w" || echo x >>"$D/failed"
    done ) &
done
wait
[ ! -e "$D/failed" ] || fail "concurrent append-msg: $(wc -l <"$D/failed") of 64 failed: $(sort -u "$D"/locked.* | head -3)"
expect "$(q "SELECT count(*) - $before FROM events")" "64" "concurrent appends"
expect "$(q "SELECT count(DISTINCT seq) - count(*) FROM events WHERE author=(SELECT author FROM events WHERE id='$id')")" "0" "own sequence numbers"

# Host look-ups and the clock skew.
# The limit is the look-ups': the tool's own start-up (slow under the sanitizers) is left out.
t0=$(date +%s%3N); echo '[]' | "$T" resolve-hosts >/dev/null; t1=$(date +%s%3N)
expect "$(echo '["localhost","127.0.0.1:9","x.invalid"]' | "$T" resolve-hosts)" \
  '[["127.0.0.1:47810"],["127.0.0.1:9"],[]]' "resolve-hosts"
t2=$(date +%s%3N)
[ $(( (t2 - t1) - (t1 - t0) )) -lt 2500 ] || fail "resolve-hosts too slow: $((t2 - t1)) ms, start-up $((t1 - t0)) ms"
before=$(date +%s%3N); skewed=$(VOKRA_TEST_SKEW_MS=-5000 "$T" now-ms); after=$(date +%s%3N)
# 5000 +- 100 below the clock at some moment while the tool ran.
[ $(( skewed + 5000 )) -ge $(( before - 100 )) ] && [ $(( skewed + 5000 )) -le $(( after + 100 )) ] ||
  fail "skew: $skewed not 5000 below [$before, $after]"
echo ok
