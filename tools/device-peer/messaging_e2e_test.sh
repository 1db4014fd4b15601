#!/usr/bin/env bash
# Messaging commands of vokra-core-tool on a fixture space, checked by the independent peer,
# b3sum, djpeg, python and the sqlite3 shell.
set -euo pipefail
T="$VOKRA_BIN/vokra-core-tool"
P="$(dirname "$0")/peer.py"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
PNG="$SRC/core/client/messaging/testdata/p100x50.png"
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
export VOKRA_DATA=$D/data
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ "$1" = "$2" ] || fail "$3: got [$1] want [$2]"; }
q() { sqlite3 "$D/a/vokra.db" "$1"; }
refuses() {  # refuses WANT CMD...: exit 1 with WANT on stderr
  local err rc=0
  err=$("${@:2}" 2>&1 >/dev/null) || rc=$?
  expect "$rc" 1 "exit of ${*:2}"
  expect "$err" "$1" "error of ${*:2}"
}

# Text helpers.
expect "$("$T" mime x.tar.gz)" "application/octet-stream" "mime tar.gz"
expect "$("$T" mime png)" "image/png" "mime png"
expect "$("$T" mime a.JPG)" "image/jpeg" "mime JPG"
expect "$(printf 'a/b:c.txt' | "$T" safe-name)" "a_b_c.txt" "safe-name"
expect "$(printf '  ..hidden ' | "$T" safe-name)" "hidden" "safe-name dots"
expect "$(printf '\tx' | "$T" safe-name)" "_x" "safe-name tab"
expect "$(printf '  #  dos   palabras ' | "$T" channel-name)" "dos palabras" "channel-name"
refuses channel_name_empty sh -c "printf '###' | '$T' channel-name"
expect "$(printf 'a" OR "b' | "$T" fts-query)" '"a"* "OR"* "b"*' "fts quotes"
expect "$(printf 'NEAR(x y) text:foo -bar ^baz' | "$T" fts-query)" \
  '"NEARx"* "y"* "textfoo"* "-bar"* "baz"*' "fts operators"
expect "$(printf ' , ; ' | "$T" fts-query)" "" "fts punctuation"

# A picture attachment.
"$T" fixture-space "$D"
id=$(printf '' | "$T" send "$D/a" c-general --file "$PNG")
[[ "$id" =~ ^[0-9a-f]{32}$ ]] || fail "send id: $id"
B=$(q "SELECT id FROM blob_out")
expect "$(q "SELECT id,channel,done FROM blob_out")" "$B|c-general|0" "blob_out"
expect "$(b3sum --no-names "$D/a/outblobs/$B")" "$B" "blob id"
cmp "$D/a/files/$B/p100x50.png" "$PNG" || fail "local copy"
expect "$(q "SELECT json_extract(files,'\$[0].mime'), json_extract(files,'\$[0].w'), json_extract(files,'\$[0].h'), length(json_extract(files,'\$[0].key')) FROM messages WHERE id='$id'")" \
  "image/png|100|50|43" "file ref"
plain=$("$T" pending "$D/a" | "$P" "$D" verify | tail -1)
python3 - "$plain" "$(stat -c %s "$PNG")" "$B" "$D/thumb.jpg" "$D/key.hex" <<'PY'
import base64, json, re, sys
text, size, blob, thumb_path, key_path = sys.argv[1:]
m = json.loads(text)
assert list(m) == ["text", "files"], m
f = m["files"][0]
assert list(f) == ["blob", "name", "size", "mime", "key", "w", "h", "thumb"], f
assert (f["blob"], f["name"], f["size"], f["mime"], f["w"], f["h"]) == (blob, "p100x50.png", int(size), "image/png", 100, 50), f
assert re.fullmatch(r"[A-Za-z0-9+/]{43}", f["key"]) and "=" not in f["thumb"], f
unb64 = lambda t: base64.b64decode(t + "=" * (-len(t) % 4))
jpeg = unb64(f["thumb"])
assert len(jpeg) <= 49152
open(thumb_path, "wb").write(jpeg)
open(key_path, "w").write(unb64(f["key"]).hex())
# Markers: baseline SOF0, three components sampled 1x1, quality 72 tables.
annex_luma = [16,11,10,16,24,40,51,61,12,12,14,19,26,58,60,55,14,13,16,24,40,57,69,56,14,17,22,29,51,87,80,62,18,22,37,56,68,109,103,77,24,35,55,64,81,104,113,92,49,64,78,87,103,121,120,101,72,92,95,98,112,100,103,99]
annex_chroma = [17,18,24,47,99,99,99,99,18,21,26,66,99,99,99,99,24,26,56,99,99,99,99,99,47,66,99,99,99,99,99,99] + [99] * 32
zigzag = [0,1,8,16,9,2,3,10,17,24,32,25,18,11,4,5,12,19,26,33,40,48,41,34,27,20,13,6,7,14,21,28,35,42,49,56,57,50,43,36,29,22,15,23,30,37,44,51,58,59,52,45,38,31,39,46,53,60,61,54,47,55,62,63]
scale = lambda t: [max(1, (v * 56 + 50) // 100) for v in t]
tables, sof, i = {}, None, 2
while i < len(jpeg):
    marker, length = jpeg[i + 1], int.from_bytes(jpeg[i + 2:i + 4], "big")
    seg = jpeg[i + 4:i + 2 + length]
    if marker == 0xDB:
        j = 0
        while j < len(seg):
            tq = seg[j] & 15
            tables[tq] = list(seg[j + 1:j + 65])
            j += 65
    elif marker == 0xC0:
        sof = seg
    elif marker in (0xC1, 0xC2, 0xC3):
        sys.exit("not baseline")
    if marker == 0xDA:
        break
    i += 2 + length
assert sof is not None and sof[5] == 3, "SOF0 with three components"
assert all(sof[6 + 3 * k + 1] == 0x11 for k in range(3)), "1x1 sampling"
natural = lambda t: [t[zigzag.index(k)] for k in range(64)]
assert natural(tables[0]) == scale(annex_luma), "luma table"
assert natural(tables[1]) == scale(annex_chroma), "chroma table"
PY
expect "$(djpeg -pnm "$D/thumb.jpg" | head -c 20 | head -2 | tr '\n' ' ')" "P6 360 180 " "thumbnail size"
"$P" "$D" blob-open "$(cat "$D/key.hex")" "$(stat -c %s "$PNG")" < "$D/a/outblobs/$B" | cmp - "$PNG" \
  || fail "blob opened by the peer"

# Refusals.
refuses "mensaje vacío" sh -c "printf '   ' | '$T' send '$D/a' c-general"
refuses unknown_person sh -c "printf hi | '$T' send '$D/a' c-general --mention Ana"
E=$(mktemp -d)
"$T" fixture-space "$E"
echo x > "$E/F"
refuses no_key sh -c "printf x | '$T' send '$E/a' c-secret --file '$E/F'"
expect "$(ls "$E/a/outblobs" "$E/a/files" | tr -d '\n')" "$E/a/files:$E/a/outblobs:" "nothing written"
rm -rf "$E"

# Search, pages, edit and reactions.
sid=$(printf 'Canción de cuna' | "$T" send "$D/a" c-general)
expect "$("$T" search "$D/a" cancion)" "$sid	<mark>Canción</mark> de cuna" "search"
expect "$("$T" messages "$D/a" c-general | tail -1)" "$sid	-	pending	Canción de cuna" "page"
printf 'Nana' | "$T" edit "$D/a" "$sid"
"$T" react "$D/a" "$sid" "👍"
"$T" delete "$D/a" "$id"
refuses "no es tuyo" sh -c "printf x | '$T' edit '$D/a' '$id'"
"$T" mark-read "$D/a" c-general
expect "$("$T" summaries "$D/a")" "$(printf 'c-general\t0\t0\tfalse\nc-secret\t0\t0\ttrue')" "summaries"
expect "$("$T" peer-check "$D/a" c-secret "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["b_device"])' "$D/fixture.json")")" \
  "p-eva" "peer-check"
refuses self "$T" peer-check "$D/a" c-secret "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["a_device"])' "$D/fixture.json")"

# Key sharing: a alone holds c-secret's key; b gets copies of both channel keys, once.
secret=$(python3 -c 'import os,base64; print(base64.b64encode(os.urandom(32)).decode().rstrip("="))')
q "INSERT INTO keys(channel, epoch, key) VALUES('c-secret', 0, '$secret')"
before=$("$T" pending "$D/a" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
"$T" share-keys "$D/a"
opened=$("$T" pending "$D/a" | "$P" "$D" open-share | sort)
want=$(q "SELECT channel, key FROM keys ORDER BY channel" | python3 -c '
import base64, sys
for line in sys.stdin:
    ch, k = line.strip().split("|")
    print("%s\t%s" % (ch, base64.b64decode(k + "=" * (-len(k) % 4)).hex()))')
expect "$opened" "$want" "opened shares"
after=$("$T" pending "$D/a" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
expect "$after" "$((before + 2))" "two shares"
"$T" share-keys "$D/a"
expect "$("$T" pending "$D/a" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" "$after" "second run"
echo ok
