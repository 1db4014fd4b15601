#!/usr/bin/env bash
# Screen sharing from within a call of Ana and Eva, and the in-call controls, on one stack (run
# under scripts/netns-test, scripts/with-display and scripts/with-pulse; the share helper draws
# its border on that display).
#   real: both devices with the real helper; Ana shows the synthetic source to Eva, whose
#         engine decodes it, stops, races two starts; Eva's microphone and hand reach Ana.
#   fake: Ana's helpers are the scripted ones of tools/fake-helper: a share Eva cannot decode,
#         every way a share's start fails, a share helper that exits, the controls in a preview.
set -u
mode=${1:-}
case "$mode" in real | fake) ;; *) echo "usage: screen_e2e_test.sh real|fake"; exit 2 ;; esac
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
tiles="$root/tools/e2e/tiles.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
[ -n "${PULSE_SERVER:-}" ] || { echo "FAIL: run under scripts/with-pulse"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "FAIL: run under scripts/with-display"; exit 1; }
port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
A_PORT=$(port); E_PORT=$(port)
F=$(mktemp -d)
fake_log="$F/fake.log" share_script="$F/share.json"
device_env() {  # the apps stay headless; their helpers get the display
  echo "--env $1:VOKRA_SCREEN_RELAYS=off --env $1:VOKRA_SCREEN_STUN= --env $1:VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent"
  echo "--env $1:DISPLAY=$DISPLAY --env $1:XAUTHORITY=${XAUTHORITY:-}"
}
fake_env=()
if [ "$mode" = fake ]; then
  fake_env=(--env ana:VOKRA_SCREEN_BIN="$root/tools/fake-helper/fake_helper.py" --env ana:FAKE_HELPER_LOG="$fake_log"
            --env ana:FAKE_HELPER_SHARE_SCRIPT_FILE="$share_script" --env ana:VOKRA_CALL_SHARE_WAIT_MS=1000)
fi
# shellcheck disable=SC2046
stack_up --device ana:admin --device eva:member $(device_env ana) $(device_env eva) \
  --env ana:VOKRA_CALL_BIND=127.0.0.1:$A_PORT --env ana:VOKRA_CALL_ANNOUNCE=127.0.0.1:$A_PORT \
  --env eva:VOKRA_CALL_BIND=127.0.0.1:$E_PORT --env eva:VOKRA_CALL_ANNOUNCE=127.0.0.1:$E_PORT "${fake_env[@]}"
trap '"$stack" down "$T"; rm -rf "$T" "$F"' EXIT
db() { sqlite3 "$1"/spaces/*/vokra.db "$2"; }
state() { json "$1" call_state; }
peers_are() { [ "$(state "$1" | jq -c '[.phase, (.peers | length)]')" = '["in_call",'"$2"']' ]; }
children() { cat /proc/"$(cat "$T/$1/pid")"/task/*/children 2>/dev/null | tr ' ' '\n' | grep .; }
# Ana's share helpers: her children with the argument "share".
share_pids() {
  local p
  for p in $(children ana); do tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx share && echo "$p"; done
}
shares() { share_pids | wc -l; }
gone() { [ ! -e "/proc/$1" ]; }
within() {  # within MS CMD...: true once CMD succeeds within MS milliseconds
  local until=$(($(ms) + $1))
  shift
  while ! "$@"; do
    [ "$(ms)" -ge "$until" ] && return 1
    sleep 0.05
  done
}
body() { sed 's/ [0-9]*$//'; }
screen() { call ana call_screen "$1"; }
on='{"on":true,"source":"fake:1280x720"}'
off='{"on":false}'

# 6. No call yet: nothing starts.
check "no call" "$(screen "$on")" '"not_in_call" 400'
check "no call: no child" "$(children ana | wc -l)" "0"

# The call: Ana starts it, Eva joins.
out=$(call ana call_start '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'","media":"video","ring":[],"text":"Llamada"}')
check "call_start" "${out##* }" "200"
M=$(jq -r .msg <<<"${out% *}")
eventually 10 prints_some db "$EVA_DATA" "SELECT id FROM messages WHERE id='$M'" || check "Eva has M" "no" "yes"
check "call_join" "$(call eva call_join '{"space":"'"$SPACE"'","msg":"'"$M"'","media":"video"}' | sed 's/.* //')" "200"
for d in ana eva; do
  eventually 10 peers_are $d 1 || check "$d in the call" "$(state $d | jq -c '[.phase,(.peers|length)]')" '["in_call",1]'
done
P=$(state eva | jq '.peers[0].peer')
S=$((P + 32768))
ana_screen_at_eva() { [ "$(state eva | jq '.peers[0].state.screen')" = "$1" ]; }

if [ "$mode" = real ]; then
  # 1. Ana shows the synthetic source; Eva's engine decodes it into the screen tile.
  out=$(screen "$on")
  check "on: status" "${out##* }" "200"
  check "on: me" "$(jq -c .me.screen <<<"${out% *}")" "true"
  eventually 3 ana_screen_at_eva true || check "Eva sees Ana share" "$(state eva | jq -c .peers[0].state)" "screen true"
  ws=$(state eva | jq -r .ws)
  python3 "$tiles" "$ws" --seconds 5 --dump "$T/dump" >"$T/tiles"
  pic=$(jq -c 'select(.tile? == '"$S"') | [.file,.w,.h]' "$T/tiles" 2>/dev/null | tail -1)
  check "a screen tile" "$([ -n "$pic" ] && echo yes)" "yes"
  if [ -n "$pic" ]; then
    # The red square: a run of V samples >= 190 over at least 5 % of the width in the row at
    # 120/720 of the height, and none in the row at 30/720.
    check "the red square" "$(python3 - "$pic" <<'PY'
import json, sys
path, w, h = json.loads(sys.argv[1])
data = open(path, "rb").read()
cw, ch = w // 2, h // 2
v = data[w * h + cw * ch:]
def run(row):
    best = cur = 0
    for x in range(cw):
        cur = cur + 1 if v[row * cw + x] >= 190 else 0
        best = max(best, cur)
    return best
print(run(h * 120 // 720 // 2) >= cw * 0.05, run(h * 30 // 720 // 2) == 0)
PY
)" "True True"
  fi
  keys=$(grep -c "llamada: mi pantalla: clave " "$T/ana/stderr")
  check "key frame lines" "$([ "$keys" -ge 1 ] && echo yes)" "yes"
  check "every key frame 1280x720" "$(grep "llamada: mi pantalla: clave " "$T/ana/stderr" | grep -vc "clave 1280x720 (")" "0"

  # 5. A second "on" while sharing: the same share.
  pid=$(share_pids)
  check "one share helper" "$(wc -w <<<"$pid")" "1"
  check "on again" "$(screen "$on" | body | jq -c .me.screen)" "true"
  check "on again: no second helper" "$(share_pids)" "$pid"

  # 3. Off: Eva's tile goes, the helper ends; off again says the same once more.
  python3 "$tiles" "$ws" --seconds 8 >"$T/gone" &
  tiles_pid=$!
  # Off only once the client sees tiles: a starved machine may take a while to connect it.
  eventually 5 test -s "$T/gone" || check "tiles before off" "none" "some"
  out=$(screen "$off")
  check "off" "$(jq -c .me.screen <<<"${out% *}") ${out##* }" "false 200"
  within 2500 gone "$pid" || check "the share helper 2.5 s after off" "running" "gone"
  wait "$tiles_pid"
  check "the tile gone" "$(grep -c '^{"t":"gone","tile":'"$S"'}$' "$T/gone")" "1"
  eventually 3 ana_screen_at_eva false || check "Eva sees the share end" "$(state eva | jq -c .peers[0].state)" "screen false"
  "$stack" mark "$T" ana
  out2=$(screen "$off")
  check "off again" "$(jq -c .me <<<"${out2% *}")" "$(jq -c .me <<<"${out% *}")"
  check "off again: a call event" "$("$stack" wait-event "$T" ana call 'true' 3 >/dev/null && echo yes)" "yes"

  # 5. Two starts at once: one helper, the same answer; then off and on at once after it.
  screen "$on" >"$T/on1" & screen "$on" >"$T/on2" & wait
  check "two at once: answers" "$(body <"$T/on1" | jq -c .me)" "$(body <"$T/on2" | jq -c .me)"
  check "two at once: sharing" "$(body <"$T/on1" | jq -c .me.screen)" "true"
  sleep 0.5
  check "two at once: one helper" "$(shares)" "1"
  screen "$off" >/dev/null
  check "on right after off" "$(screen "$on" | body | jq -c .me.screen)" "true"
  sleep 1.5
  check "the second share stays" "$(shares) $(state ana | jq -c .me.screen)" "1 true"
  screen "$off" >/dev/null

  # 7. Eva's controls reach Ana.
  t=$(date +%s%3N)
  out=$(call eva call_set '{"mic":false,"cam":null,"hand":true}')
  check "call_set" "$(jq -c '[.me.mic, (.me.hand | type)]' <<<"${out% *}") ${out##* }" '[false,"number"] 200'
  hand=$(jq .me.hand <<<"${out% *}")
  check "hand is now" "$(((hand - t) < 5000 && (t - hand) < 5000))" "1"
  ana_sees() { [ "$(state ana | jq -c '.peers[0].state | [.mic, .hand]')" = "$1" ]; }
  eventually 3 ana_sees "[false,$hand]" || check "Ana sees Eva's hand" "$(state ana | jq -c .peers[0].state)" "[false,$hand]"
  sleep 0.01
  hand2=$(call eva call_set '{"hand":true}' | body | jq .me.hand)
  check "a second raise is later" "$((hand2 > hand))" "1"
  check "hand down" "$(call eva call_set '{"hand":false}' | body | jq -c .me.hand)" "null"
  no_hand() { [ "$(state ana | jq -c '.peers[0].state | has("hand")')" = false ]; }
  eventually 3 no_hand || check "Ana sees the hand down" "$(state ana | jq -c .peers[0].state)" "no hand"
  "$stack" mark "$T" ana
  check "nothing given" "$(call eva call_set '{}' | sed 's/.* //')" "200"
  check "Ana hears of it" "$("$stack" wait-event "$T" ana call 'true' 4 >/dev/null && echo yes)" "yes"
else
  # 2. A key frame of junk, then delta frames: Eva's engine asks Ana's share helper for a key.
  echo '[{"emit":{"ev":"ready","source":"monitor","w":1280,"h":720}},
         {"video":{"key":true,"w":1280,"h":720,"len":3000,"fill":"junk","seq":1}},
         {"repeat":30,"every_ms":100,"steps":[{"video":{"w":1280,"h":720,"len":800,"fill":"junk","seq":2}}]}]' \
    >"$share_script"
  check "junk: on" "$(screen "$on" | sed 's/.* //')" "200"
  key_asked() { grep -q '^{"line":{"cmd":"key"}}$' "$fake_log"; }
  eventually 3 key_asked || check "the key request" "none" '{"line":{"cmd":"key"}}'
  screen "$off" >/dev/null
  eventually 4 prints 0 shares || check "junk: the helper after off" "$(shares)" "0"

  # 4. Every way a start fails: the helper stopped, no share.
  while IFS='|' read -r steps want reads; do
    echo "$steps" >"$share_script"
    : >"$fake_log"
    check "$steps" "$(screen '{"on":true}')" "$want"
    check "$steps: no share" "$(state ana | jq -c .me.screen) $(jq -c 'select(.argv) | .argv' "$fake_log")" \
      'false ["share","--source","monitor:0","--border","--kbps","2500"]'
    pid=$(jq 'select(.pid) | .pid' "$fake_log")
    eventually 3 gone "$pid" || check "$steps: the helper" "running" "gone"
    # The call helper logs to the same file; the share helper's lines are those of "line".
    check "$steps: its last line" "$(jq -c 'select(has("line"))' "$fake_log" | tail -1 | grep -c '^{"line":{"cmd":"stop"}}$')" "$reads"
  done <<'CASES'
[{"emit":{"ev":"cancelled"}}]|"cancelled" 400|1
[{"emit":{"ev":"error","msg":"sin imagen"}}]|"capture: sin imagen" 400|1
[{"emit":{"ev":"error"}}]|"capture: ?" 400|1
[{"exit":0}]|"capture: helper_exit" 400|0
[{"wait":"stop"}]|"capture: timeout" 400|1
CASES

  # 5. After "ready" the helper exits by itself: the share ends here and at Eva's.
  echo '[{"emit":{"ev":"ready"}},{"sleep_ms":1500},{"exit":0}]' >"$share_script"
  : >"$fake_log"
  check "exits: on" "$(screen "$on" | body | jq -c .me.screen)" "true"
  ends_by=$(($(ms) + 1500 + 2000))
  within 1500 ana_screen_at_eva true || check "exits: Eva sees the share" "no" "yes"
  not_sharing() { [ "$(state ana | jq -c .me.screen)" = false ]; }
  within $((ends_by - $(ms))) not_sharing || check "exits: me.screen 2 s after the exit" "true" "false"
  eventually 3 ana_screen_at_eva false || check "exits: Eva sees the end" "sharing" "not sharing"
  eventually 2 gone "$(jq 'select(.pid) | .pid' "$fake_log")" || check "exits: reaped" "no" "yes"

  # 7. The controls with nothing to change tell Ana's helper nothing; in a preview the muted
  # microphone reaches the preview's helper and stays muted in the call joined from it.
  before=$(grep -c '"cmd":"mic"\|"cmd":"cam"' "$fake_log")
  check "nothing given" "$(call ana call_set '{"mic":null}' | sed 's/.* //')" "200"
  sleep 0.5
  check "nothing to the helper" "$(grep -c '"cmd":"mic"\|"cmd":"cam"' "$fake_log")" "$before"
  check "call_leave" "$(call ana call_leave)" "null 200"
  check "Eva leaves too" "$(call eva call_leave)" "null 200"
  # A node that had peers lets its port go some seconds after its end.
  port_free() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",int(sys.argv[1])))' "$1" 2>/dev/null; }
  eventually 20 port_free "$E_PORT" || check "Eva's call port" "taken" "free"
  out=$(call eva call_start '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'","media":"video","ring":[],"text":"Llamada"}')
  check "Eva's call" "$(sed "s/^{.*}/view/" <<<"$out")" "view 200"
  M2=$(jq -r .msg <<<"${out% *}")
  eventually 10 prints_some db "$ANA_DATA" "SELECT id FROM messages WHERE id='$M2'" || check "Ana has M2" "no" "yes"
  : >"$fake_log"
  check "preview" "$(call ana call_preview '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'","media":"video"}' | sed 's/.* //')" "200"
  check "mute in the preview" "$(call ana call_set '{"mic":false}' | body | jq -c .me.mic)" "false"
  check "the preview's helper muted" "$(grep -c '"json":{"cmd":"mic","on":false}' "$fake_log")" "1"
  out=$(call ana call_join '{"space":"'"$SPACE"'","msg":"'"$M2"'","media":"video"}')
  check "joined muted" "$(jq -c .me.mic <<<"${out% *}" 2>/dev/null) ${out##* }" 'false 200'
  in_call_muted() { [ "$(state ana | jq -c '[.phase,.me.mic]')" = '["in_call",false]' ]; }
  eventually 5 in_call_muted || check "in the call, muted" "$(state ana | jq -c '[.phase,.me.mic]')" '["in_call",false]'
fi
finish
