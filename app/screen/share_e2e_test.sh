#!/usr/bin/env bash
# This device's screen share on a running stack (Ana shares, Eva views), one case a run, each on
# a stack of its own, under scripts/netns-run and scripts/with-display --dbus:
#   live   the real helper on a synthetic 1920x1080 source: the answer and its events, the
#          share bar, the message's record, the refresh and the helper's statistics; Eva's
#          viewer (screen-peer view on her stopped device's folder) with real pictures, then a
#          wrong token; the stop and a second stop; a helper killed, then a stop; the sources
#          and capabilities queries
#   fake   the scripted helper of tools/fake-helper: a key frame asked for by a viewer, a
#          cancelled start and the next one, a failed post, two starts at once, the bind
#          setting
set -u
case_name=${1:?usage: share_e2e_test.sh live|fake}
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
[ -n "${DISPLAY:-}" ] || { echo "FAIL: run under scripts/with-display"; exit 1; }
fake="$root/tools/fake-helper/fake_helper.py"

webkit=(--env ana:WEBKIT_DISABLE_COMPOSITING_MODE=1)
if [ "$(id -u)" -eq 0 ]; then webkit+=(--env ana:WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1); fi
ana_env=(VOKRA_SCREEN_BIND=127.0.0.1:0 VOKRA_SCREEN_LOOPBACK=1 VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN=
         VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent)
up_args=(--display --device ana:admin --device eva:member "${webkit[@]}")
for e in "${ana_env[@]}"; do up_args+=(--env "ana:$e"); done
up_args+=(--env eva:VOKRA_SCREEN_RELAYS=off --env eva:VOKRA_SCREEN_STUN=)
stack_up "${up_args[@]}"

start_body() {  # start_body [TEXT]
  jq -nc --arg s "$SPACE" --arg c "$GENERAL" --arg t "${1-Comparto}" \
    '{space:$s, channel:$c, source:"fake:1920x1080", text:$t, endedText:"Terminado"}'
}
START() { call ana screen_start "$(start_body "$@")"; }
restart_ana() {  # restart_ana VAR=V...: Ana's app again with the share variables and these
  "$stack" stop-app "$T" ana
  local extra=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
  [ "$(id -u)" -eq 0 ] && extra+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)
  "$stack" start-app "$T" ana "${ana_env[@]}" "${extra[@]}" "$@" >/dev/null || { echo "FAIL: start-app"; exit 1; }
}
children() { cat /proc/"$(cat "$T/ana/pid")"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . ; }
# The share helpers among them (the window's web processes are children too).
helpers() { for p in $(children); do tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qE 'vokra-screen share|fake_helper' && echo "$p"; done; }
zombies() { for p in $(children); do grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null && echo "$p"; done; }
space_folder() {  # space_folder DATA: the folder of $SPACE in a device's data folder
  echo "$1/$(jq -r --arg s "$SPACE" '.spaces[] | select(.id == $s) | .dir' "$1/spaces.json")"
}
record() {  # record MSG: the share record of MSG in Ana's store
  sqlite3 "$(space_folder "$ANA_DATA")/vokra.db" "SELECT screen FROM messages WHERE id = '$1'"
}
message_text() { sqlite3 "$(space_folder "$ANA_DATA")/vokra.db" "SELECT text FROM messages WHERE id = '$1'"; }
screen_events() { "$stack" events "$T" ana screen | jq -c .data; }
bars() { xdotool search --name '^Vokra — Sharing your screen$' 2>/dev/null; }
no_bar() { [ -z "$(bars)" ]; }
eva_has() { sqlite3 "$(space_folder "$EVA_DATA")/vokra.db" "SELECT count(*) FROM messages WHERE id = '$1'" | grep -qx 1; }
idle='{"sharing":false,"starting":false,"space":"","channel":"","msg":"","started":0,"source":"","viewers":[],"stats":null,"relays":[]}'

live() {
  "$stack" mark "$T" ana
  local out body m port rec
  out=$(START)
  check "START: status" "${out##* }" "200"
  body=${out% *}
  check "START: the view" "$(jq -c '[.sharing,.starting,.source,.viewers,.relays]' <<<"$body")" \
    '[true,false,"monitor",[],[]]'
  m=$(jq -r .msg <<<"$body")
  [[ "$m" =~ ^[0-9a-f]{16,32}$ ]] || check "START: msg" "$m" "a message id"
  check "START: its events" "$(screen_events | jq -c '[.sharing,.starting]' | head -3 | tr '\n' ' ')" \
    '[false,true] [true,false] [true,false] '
  eventually 5 prints_some bars || true
  check "the share bar" "$(bars | wc -l)" "1"
  check "its size" "$(xdotool getwindowgeometry "$(bars | head -1)" 2>/dev/null | sed -n 's/.*Geometry: //p')" "460x56"
  rec=$(record "$m")
  check "M's record" "$(jq -c '[.state,(.token|length),.source,has("relays")]' <<<"$rec")" '["live",44,"monitor",false]'
  port=$(jq -r '[.addrs[] | select(startswith("127.0.0.1:"))][0] // ""' <<<"$rec")
  check "M's loopback address is the host's" \
    "$(ss -ulnpH | grep "pid=$(cat "$T/ana/pid")," | grep -c " ${port//./\\.} ")" "1"
  "$stack" mark "$T" ana
  "$stack" wait-event "$T" ana screen '.sharing' 3.5 >/dev/null || check "a refresh within 3.5 s" "none" "an event"
  local stats
  stats=$("$stack" wait-event "$T" ana screen '.stats != null' 3 | jq -c '.stats | [.ev, .target_kbps]')
  check "the helper's statistics" "$stats" '["stats",3000]'

  # Eva views from her folder while her app is stopped.
  eventually 10 eva_has "$m" || check "M in Eva's store" "absent" "present"
  "$stack" stop-app "$T" eva
  local eva_space view
  eva_space=$(space_folder "$EVA_DATA")
  "$stack" mark "$T" ana
  view=$( (sleep 3; echo bye; sleep 1) | VOKRA_DATA="$EVA_DATA" VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= \
    timeout 20 "$VOKRA_BIN/screen-peer" view --space "$eva_space" --msg "$m" --frames --dump "$T/f.h264")
  check "the viewer connects directly" "$(head -1 <<<"$view" | jq -r .connected.route)" "direct"
  check "its first frame" "$(grep -m1 '"frame"' <<<"$view" | jq -c '[.frame.w,.frame.h,.frame.key]')" '[1920,1080,1]'
  check "the pictures" "$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$T/f.h264")" \
    "h264,1920,1080"
  check "one viewer, Eva's device" "$(screen_events | jq -c '[.viewers[].device]' | grep -m1 -v '^\[\]$')" \
    "[\"$EVA_KEY\"]"
  "$stack" wait-event "$T" ana screen '(.viewers | length) == 0' 5 >/dev/null || check "none after bye" "a viewer" "none"

  "$stack" mark "$T" ana
  view=$(echo | VOKRA_DATA="$EVA_DATA" VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= \
    timeout 20 "$VOKRA_BIN/screen-peer" view --space "$eva_space" --msg "$m" --bad-token)
  check "a wrong token" "$view" '{"denied":"bad_token"}'
  eventually 3 grep -q "pantalla: espectador rechazado (bad_token)" "$T/ana/stderr" || check "the refusal logged" "no" "yes"
  local n
  n=$(screen_events | jq -c '.viewers' | grep -vc '^\[\]$')
  check "no viewer event for the refusal" "$n" "0"

  # A viewer still connected hears the end.
  local pid
  pid=$(helpers | head -1)
  coproc VIEWER { VOKRA_DATA="$EVA_DATA" VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= \
    timeout 20 "$VOKRA_BIN/screen-peer" view --space "$eva_space" --msg "$m" --frames; }
  local first
  read -r -t 10 first <&"${VIEWER[0]}"
  check "a second viewing" "$(jq -r .connected.route <<<"$first")" "direct"
  "$stack" mark "$T" ana
  check "screen_stop" "$(call ana screen_stop)" "null 200"
  # The refresh may still tell the idle view once more after the end.
  check "the last event" "$(screen_events | tail -1)" "$idle"
  check "the end's events" "$(screen_events | jq -c 'select(.sharing == false)' | sort -u)" "$idle"
  eventually 3 no_bar || check "the share bar after the stop" "open" "gone"
  check "M ended" "$(record "$m" | jq -r .state) $(message_text "$m")" "ended Terminado"
  check "the helper after the stop" "$([ -e "/proc/$pid" ] && echo running || echo gone)" "gone"
  local ended=""
  while read -r -t 5 line <&"${VIEWER[0]}"; do
    [ "$line" = '{"ended":true}' ] && { ended=yes; break; }
  done
  check "the viewer hears the end" "$ended" "yes"
  kill "$VIEWER_PID" 2>/dev/null
  sleep 3.2  # the refresh's last word
  "$stack" mark "$T" ana
  check "a second screen_stop" "$(call ana screen_stop)" "null 200"
  sleep 0.5
  check "no event for it" "$(screen_events | wc -l)" "0"

  # The helper killed, then the stop at once: one end.
  out=$(START)
  check "START again" "${out##* }" "200"
  m=$(jq -r .msg <<<"${out% *}")
  pid=$(helpers | head -1)
  "$stack" mark "$T" ana
  kill -9 "$pid"
  call ana screen_stop >/dev/null
  sleep 2
  check "one end after the kill" "$(screen_events | jq -c 'select(.sharing == false)' | sort -u)" "$idle"
  check "M ended after the kill" "$(record "$m" | jq -r .state)" "ended"
  check "no share bar after the kill" "$(bars | wc -l)" "0"
  check "no zombie" "$(zombies)" ""

  out=$(call ana screen_sources)
  check "screen_sources" "$(jq -c '[.monitors[0].id, (.windows|type)]' <<<"${out% *}") ${out##* }" '["monitor:0","array"] 200'
  check "screen_caps" "$(call ana screen_caps)" \
    '{"decoder":"mf-h264","encoder":"mf-sw","error":null,"helper":true,"os":"linux","portal":false} 200'
}

fake_case() {
  local log="$T/fake.log" out
  # A viewer that asks for a key frame: the fake reads it as a second line.
  restart_ana VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_LOG="$log" \
    FAKE_HELPER_SCRIPT='[{"emit":{"ev":"ready","source":"monitor","w":1920,"h":1080}}]'
  out=$(START)
  check "fake START" "${out##* }" "200"
  local m
  m=$(jq -r .msg <<<"${out% *}")
  check "the first line" "$(jq -c 'select(.line) | .line' "$log" | head -1)" '{"cmd":"bitrate","kbps":3000}'
  eventually 10 eva_has "$m" || check "M in Eva's store" "absent" "present"
  "$stack" stop-app "$T" eva
  keys() { jq -c 'select(.line) | .line' "$log" | grep -c '{"cmd":"key"}'; }
  coproc KEYER { VOKRA_DATA="$EVA_DATA" VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= \
    timeout 20 "$VOKRA_BIN/screen-peer" view --space "$(space_folder "$EVA_DATA")" --msg "$m" --frames; }
  local first k0
  read -r -t 10 first <&"${KEYER[0]}"
  check "connected" "$(jq -r .connected.route <<<"$first")" "direct"
  sleep 1
  k0=$(keys)
  echo key >&"${KEYER[1]}"
  more_keys() { [ "$(keys)" -gt "$k0" ]; }
  eventually 2 more_keys || true
  check "the viewer's key as a line" "$(($(keys) - k0))" "1"
  echo bye >&"${KEYER[1]}"
  sleep 0.5
  kill "$KEYER_PID" 2>/dev/null
  check "fake screen_stop" "$(call ana screen_stop)" "null 200"
  check "the stop line" "$(jq -c 'select(.line) | .line' "$log" | tail -1)" '{"cmd":"stop"}'

  # Cancelled: nothing posted, the helper waited for, the next start proceeds. A helper that
  # stays after it cancelled is killed: its answer comes at most 2.5 s after that of one that
  # ends by itself (the fake's own start-up is the same in both).
  local begun before after quick
  restart_ana VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_SCRIPT='[{"emit":{"ev":"cancelled"}}]'
  begun=$(ms)
  check "cancelled" "$(START)" '"cancelled" 400'
  quick=$(($(ms) - begun))
  rm -f "$log"
  restart_ana VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_LOG="$log" \
    FAKE_HELPER_SCRIPT='[{"emit":{"ev":"cancelled"}},{"ignore_eof":true},{"ignore_stop":true}]'
  "$stack" mark "$T" ana
  begun=$(ms)
  before=$(sqlite3 "$(space_folder "$ANA_DATA")/vokra.db" "SELECT count(*) FROM messages WHERE screen IS NOT NULL")
  check "cancelled, the helper staying" "$(START)" '"cancelled" 400'
  [ $(($(ms) - begun - quick)) -lt 2500 ] ||
    check "cancelled within 2.5 s" "$(($(ms) - begun)) ms against $quick ms" "< 2500 ms more"
  after=$(sqlite3 "$(space_folder "$ANA_DATA")/vokra.db" "SELECT count(*) FROM messages WHERE screen IS NOT NULL")
  check "nothing posted" "$after" "$before"
  "$stack" wait-event "$T" ana screen '.starting == false' 3 >/dev/null || check "the last event" "none" "starting false"
  check "the helper waited for" "$(helpers | wc -l) $(zombies)" "0 "

  # An empty text: the host is ended, its port let go, the helper told to stop.
  local port
  port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  rm -f "$log"
  restart_ana VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_LOG="$log" VOKRA_SCREEN_BIND="127.0.0.1:$port"
  check "an empty text" "$(START "")" '"mensaje vacío" 400'
  check "the fake told to stop" "$(jq -c 'select(.line) | .line' "$log" | tail -1)" '{"cmd":"stop"}'
  check "the port let go" "$(ss -ulnH | grep -c "127.0.0.1:$port ")" "0"
  check "screen_state" "$(json ana screen_state)" "$idle"
  sleep 2.5
  check "no zombie after the failed post" "$(zombies)" ""

  # Two starts at once; a third while sharing; a space not open.
  local a b
  START >"$T/a" &
  START >"$T/b" &
  wait
  a=$(cat "$T/a") b=$(cat "$T/b")
  check "two starts at once" "$(printf '%s\n%s\n' "${a##* }" "${b##* }" | sort | tr '\n' ' ')" "200 400 "
  check "the loser" "$(printf '%s\n%s\n' "$a" "$b" | grep ' 400$')" '"already_sharing" 400'
  check "START while sharing" "$(START)" '"already_sharing" 400'
  check "another space" "$(call ana screen_start '{"space":"nope","channel":"c","source":null,"text":"t","endedText":"e"}')" \
    '"no_space" 400'
  call ana screen_stop >/dev/null

  # A bind address that is none: the host is on 0.0.0.0.
  restart_ana VOKRA_SCREEN_BIN="$fake" VOKRA_SCREEN_BIND=nope
  any() { ss -ulnpH | grep "pid=$(cat "$T/ana/pid")," | grep -c ' 0\.0\.0\.0:'; }
  before=$(any)
  check "START with a bad bind" "$(START | sed 's/.* //')" "200"
  check "one more socket on 0.0.0.0" "$(($(any) - before))" "1"
  call ana screen_stop >/dev/null
}

case "$case_name" in
  live) live ;;
  fake) fake_case ;;
  *) echo "FAIL: unknown case $case_name"; exit 2 ;;
esac
finish
