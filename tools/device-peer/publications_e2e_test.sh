#!/usr/bin/env bash
# What the anchor signs (directory, avatars, endpoints), signed by the independent peer and
# applied by vokra-core-tool; the address checks; invite links read back by python.
set -euo pipefail
T="$VOKRA_BIN/vokra-core-tool"
P="$(dirname "$0")/peer.py"
PY=/usr/bin/python3
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
export VOKRA_DATA=$D/data
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ "$1" = "$2" ] || fail "$3: got [$1] want [$2]"; }
q() { sqlite3 "$D/a/vokra.db" "$1"; }
# run EXPECTED-EXIT CMD...: stdout and stderr together.
run() { local want=$1; shift; local out rc=0; out=$("$@" 2>&1) || rc=$?; [ "$rc" = "$want" ] || fail "exit $rc of $*: $out"; printf '%s' "$out"; }
other_seed=$(printf '%064d' 7)

"$T" fixture-space "$D"
space=$(q "SELECT v FROM meta WHERE k='space'")
anchor_key=$(echo "$space" | $PY -c 'import json,sys;print(json.load(sys.stdin)["anchor_key"])')

# A directory body of VERSION with Eva named NAME, spaces and members out of order.
dir_body() {
  q "SELECT v FROM meta WHERE k='directory'" | $PY -c '
import json, sys
d = json.load(sys.stdin)["body"]
for p in d["persons"]:
    if p["id"] == "p-eva": p["name"] = sys.argv[2]
persons = [{k: p[k] for k in ("name", "id", "role", "color", "active", "created")} for p in d["persons"]]
print("{ \"version\" : %s, \"persons\": %s, \"space\":\"s1\", \"devices\": %s }" % (sys.argv[1], json.dumps(persons), json.dumps(d["devices"])))
' "$1" "$2"
}
apply_dir() { dir_body "$1" "$2" | "$P" "$D" sign-directory | run 0 "$T" apply-directory "$D/a"; }

# Directory: newer, older, equal, forged; reopened.
notes=$'{"type":"directory"}\n{"type":"channels"}'
expect "$(apply_dir 2 Eva)" "$notes" "version 2"
stored=$(q "SELECT v FROM meta WHERE k='directory'")
case "$stored" in '{"body":{"version":2,"persons":[{"name":"Ana","id":"p-ana"'*) ;; *) fail "stored: $stored";; esac
expect "$(apply_dir 1 Eva)" "" "version 1"
expect "$(q "SELECT v FROM meta WHERE k='directory'")" "$stored" "version 1 stored"
expect "$(apply_dir 2 Eva)" "$notes" "version 2 again"
expect "$(dir_body 3 Eva | "$P" "$D" sign-directory --seed "$other_seed" | run 1 "$T" apply-directory "$D/a")" \
  "directorio con firma no válida: firma no válida" "forged"
run 0 "$T" open "$D/a" >/dev/null
expect "$(q "SELECT v FROM meta WHERE k='directory'")" "$stored" "after open"

# Former names.
expect "$("$T" former-names "$D/a")" "{}" "first directory"
apply_dir 3 EVA >/dev/null; apply_dir 4 Zoe >/dev/null
expect "$("$T" former-names "$D/a")" '{"p-eva":["EVA"]}' "renames"
apply_dir 5 eva >/dev/null
expect "$("$T" former-names "$D/a")" '{"p-eva":["Zoe"]}' "case-blind"
v=6; for n in 1 2 3 4 5 6 7 8 9 10 11 12; do apply_dir $v "N$n" >/dev/null; v=$((v + 1)); done
expect "$("$T" former-names "$D/a")" '{"p-eva":["N2","N3","N4","N5","N6","N7","N8","N9","N10","N11"]}' "ten kept"

# Avatars.
printf '\x89PNG\r\n\x1a\n' > "$D/png"; head -c 16376 /dev/zero >> "$D/png"
cp "$D/png" "$D/big"; printf 'x' >> "$D/big"
printf 'RIFF\0\0\0\0WEBP' > "$D/webp12"; cp "$D/webp12" "$D/webp13"; printf 'x' >> "$D/webp13"
expect "$(run 1 "$T" set-avatar "$D/a" p-ana "$D/png")" "avatar_unsupported" "no set yet"
av() { printf '{"space":"%s","version":%s,"items":[{"person":"p-ana","mime":"image/png","data":"iVBORw","updated":1},{"person":"p-eva","mime":"image/png\\" onerror=\\"x","data":"AAAA","updated":2}]}' "$1" "$2"; }
expect "$(av s1 3 | "$P" "$D" sign-avatars | run 0 "$T" apply-avatars "$D/a")" '{"type":"avatars"}' "avatars"
expect "$(av s1 2 | "$P" "$D" sign-avatars | run 0 "$T" apply-avatars "$D/a")" "" "older avatars"
expect "$(av s2 4 | "$P" "$D" sign-avatars | run 1 "$T" apply-avatars "$D/a")" "avatares de otro espacio" "other space"
expect "$(av s1 4 | "$P" "$D" sign-avatars --seed "$other_seed" | run 1 "$T" apply-avatars "$D/a")" \
  "avatares con firma no válida: firma no válida" "forged avatars"
expect "$("$T" avatars "$D/a")" "$(printf 'p-ana\timage/png')" "shown avatars"
case "$(q "SELECT v FROM meta WHERE k='avatars'")" in *onerror*) ;; *) fail "stored set not whole";; esac
expect "$(run 1 "$T" set-avatar "$D/a" p-ana "$D/png")" "offline" "16384 bytes"
expect "$(run 1 "$T" set-avatar "$D/a" p-ana "$D/big")" "avatar_too_big" "16385 bytes"
expect "$(run 1 "$T" set-avatar "$D/a" p-ana "$D/webp12")" "avatar_bad_image" "webp 12"
expect "$(run 1 "$T" set-avatar "$D/a" p-ana "$D/webp13")" "offline" "webp 13"
expect "$(run 1 "$T" set-avatar "$D/a" p-ana)" "offline" "removal"

# Endpoints.
ep() { printf '{"space":"%s","version":%s,"public":%s}' "$1" "$2" "$3"; }
public() { q "SELECT v FROM meta WHERE k='anchor_public'"; }
signed=$(ep s1 5 '["203.0.113.7:47810"]' | "$P" "$D" sign-endpoints)
echo "$signed" | run 0 "$T" apply-endpoints "$D/a" >/dev/null
expect "$(public)" "$signed" "endpoints stored compact"
ep s1 2 '["a.example:1"]' | "$P" "$D" sign-endpoints | run 0 "$T" apply-endpoints "$D/a" >/dev/null
expect "$(public)" "$signed" "older endpoints"
ep s1 5 '["b.example:2"]' | "$P" "$D" sign-endpoints | run 0 "$T" apply-endpoints "$D/a" >/dev/null
case "$(public)" in *b.example:2*) ;; *) fail "equal version replaces";; esac
five='["a:1","b:2","c:3","d:4","e:5"]'
expect "$(ep s1 6 '["a:1"]' | "$P" "$D" sign-endpoints --seed "$other_seed" | run 1 "$T" apply-endpoints "$D/a")" \
  "direcciones con firma no válida: firma no válida" "forged endpoints"
expect "$(ep s2 6 "$five" | "$P" "$D" sign-endpoints | run 1 "$T" apply-endpoints "$D/a")" "direcciones de otro espacio" "other space"
expect "$(ep s1 6 "$five" | "$P" "$D" sign-endpoints | run 1 "$T" apply-endpoints "$D/a")" "demasiadas direcciones" "five"
expect "$(ep s1 6 '["a:0"]' | "$P" "$D" sign-endpoints | run 1 "$T" apply-endpoints "$D/a")" "dirección no válida" "bad address"

# Address texts and route classes.
got=$(printf '%s\n' 203.0.113.7:47810 '[2001:db8::1]:443' anchor.example:47810 localhost:1 host:+80 1.2.3.4.5:9 \
  203.0.113.7:0 anchor.example anchor.example: anchor.example:65536 anchor_1.example:80 -a.example:80 a..example:80 \
  | "$T" endpoint-addr | tr '\n' ' ')
expect "$got" "ok ok ok ok ok ok no no no no no no no " "endpoint-addr"
got=$(printf '%s\n' 100.64.0.1 100.127.255.255 100.128.0.1 172.31.0.1 172.32.0.1 169.254.1.1 ::ffff:192.168.1.2 \
  fd7a:115c:a1e0::5 fd00::1 fe80::1 fec0::1 ::1 | "$T" route-class | tr '\n' ' ')
expect "$got" "tailscale tailscale public lan public lan lan tailscale lan lan public public " "route-class"

# The space's own invite link.
decode() { $PY -c 'import sys,base64;s=sys.stdin.read().strip();print(base64.urlsafe_b64decode(s+"="*(-len(s)%4)).decode())'; }
"$T" fixture-space "$D/f2" >/dev/null
expect "$(run 1 "$T" invite-link "$D/f2/a" 12345678 1700000000000)" "enlace: direcciones" "no address"
q "INSERT OR REPLACE INTO meta VALUES('anchor_addrs','[\"192.0.2.10:50000\"]'),('anchor_host','anchor-pc')"
q "DELETE FROM meta WHERE k='anchor_public'"
expect "$("$T" invite-link "$D/a" 12345678 1700000000000 | decode)" \
  "{\"v\":1,\"n\":\"Acme\",\"k\":\"$anchor_key\",\"a\":[\"192.0.2.10:50000\",\"anchor-pc:50000\",\"anchor-pc.local:50000\"],\"c\":\"12345678\",\"e\":1700000000000}" \
  "invite link"

# Bundles.
link() { printf '{"v":1,"n":"S%s","k":"%s","a":%s,"c":"12345678","e":5%s}' "$1" "$2" "$3" "$4"; }
k1=$(printf 'a%.0s' {1..64}); k2=$(printf 'b%.0s' {1..64}); K1=$(printf 'A%.0s' {1..64})
l1=$(link 1 "$k1" '["h:1"]' ',"p":"p-ana"'); l2=$(link 2 "$k2" '["h:2","h:3"]' ',"p":"p-ana"')
payload=$(echo "[$l1,$l2]" | run 0 "$T" multi-link)
[[ "$payload" =~ ^v2\.[A-Za-z0-9_-]+$ ]] || fail "multi payload: $payload"
expect "$(echo "${payload#v2.}" | $PY -c 'import sys,base64,zlib;s=sys.stdin.read().strip();print(zlib.decompress(base64.urlsafe_b64decode(s+"="*(-len(s)%4)),-15).decode())')" \
  "{\"v\":2,\"m\":[$l1,$l2]}" "multi payload json"
expect "$(echo "[]" | run 1 "$T" multi-link)" "empresas" "no links"
nine=$l1; for i in 2 3 4 5 6 7 8 9; do nine="$nine,$(link $i "$(printf "$i%.0s" {1..64})" '["h:1"]' ',"p":"p"')"; done
expect "$(echo "[$nine]" | run 1 "$T" multi-link)" "empresas" "nine links"
expect "$(echo "[$(link 1 "$k1" '["h:1"]' '')]" | run 1 "$T" multi-link)" "solo enlaces de otro equipo mío" "no person"
expect "$(echo "[$l1,$(link 3 "$K1" '["h:1"]' ',"p":"p"')]" | run 1 "$T" multi-link)" "ancla repetida" "anchor case"
echo ok
