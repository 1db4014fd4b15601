#!/usr/bin/env bash
# A group call held by three devices of one stack (run under scripts/netns-test and
# scripts/with-pulse): Ana starts it in "general", Eva joins with the real media helper, Ivo with
# the scripted one; Ana leaves and the one of Eva and Ivo with the lower device key becomes the
# new door; then the start and join failures.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
[ -n "${PULSE_SERVER:-}" ] || { echo "FAIL: run under scripts/with-pulse"; exit 1; }
port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
A_PORT=$(port); E_PORT=$(port); I_PORT=$(port)
quiet() { echo "--env $1:VOKRA_SCREEN_RELAYS=off --env $1:VOKRA_SCREEN_STUN= --env $1:VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent"; }
fake_log=$(mktemp)
# shellcheck disable=SC2046
stack_up --device ana:admin --device eva:member --device ivo:member \
  $(quiet ana) $(quiet eva) $(quiet ivo) \
  --env ana:VOKRA_CALL_BIND=127.0.0.1:$A_PORT --env ana:VOKRA_CALL_ANNOUNCE=127.0.0.1:$A_PORT \
  --env eva:VOKRA_CALL_BIND=127.0.0.1:$E_PORT --env eva:VOKRA_CALL_ANNOUNCE=127.0.0.1:$E_PORT \
  --env ivo:VOKRA_CALL_BIND=127.0.0.1:$I_PORT --env ivo:VOKRA_CALL_ANNOUNCE=127.0.0.1:$I_PORT \
  --env ivo:VOKRA_SCREEN_BIN="$root/tools/fake-helper/fake_helper.py" --env ivo:FAKE_HELPER_LOG="$fake_log"
trap '"$stack" down "$T"; rm -rf "$T" "$fake_log"' EXIT
db() { sqlite3 "$1"/spaces/*/vokra.db "$2"; }
state() { json "$1" call_state; }
is_door() { state "$1" | jq -r .door; }
peers_are() {  # peers_are D N: D is in the call with N peers
  [ "$(state "$1" | jq -c '[.phase, (.peers | length)]')" = '["in_call",'"$2"']' ]
}
start() { call ana call_start '{"space":"'"$1"'","channel":"'"$2"'","media":"video","ring":[],"text":"'"$3"'"}'; }
join() { call "$1" call_join '{"space":"'"$SPACE"'","msg":"'"$2"'","media":"video"}'; }

# Failures before anything starts.
check "no_space" "$(start nope "$GENERAL" Llamada)" '"no_space" 400'
check "no_channel" "$(start "$SPACE" x Llamada)" '"no_channel" 400'
check "blank text" "$(start "$SPACE" "$GENERAL" '   ')" '"mensaje vacío" 400'
check "blank text: state" "$(state ana | jq -c '[.phase,.last_end]')" '["idle","error"]'
check "blank text: no helper" "$(cat /proc/"$(cat "$T/ana/pid")"/task/*/children 2>/dev/null | wc -w)" "0"
port_free() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",int(sys.argv[1])))' "$1" 2>/dev/null; }
eventually 2 port_free "$A_PORT" ||
  check "blank text: the call port" "taken" "free"
check "join: no_msg" "$(join eva 0123456789abcdef)" '"no_msg" 400'

# 1. Ana starts the call.
out=$(start "$SPACE" "$GENERAL" Llamada)
check "call_start: status" "${out##* }" "200"
body=${out% *}
check "call_start: view" "$(jq -c '[.phase,.door,.dm]' <<<"$body")" '["in_call",true,false]'
M=$(jq -r .msg <<<"$body")
[[ "$(jq -r .call_id <<<"$body")" =~ ^[0-9a-f]{16}$ ]] || check "call_id" "$(jq -r .call_id <<<"$body")" "16 hex"
check "the record" "$(db "$ANA_DATA" "SELECT json_extract(call,'\$.state'), json_extract(call,'\$.addrs'), length(json_extract(call,'\$.token')) FROM messages WHERE id='$M'")" \
  "live|[\"127.0.0.1:$A_PORT\"]|44"
M_TOKEN=$(db "$ANA_DATA" "SELECT json_extract(call,'\$.token') FROM messages WHERE id='$M'")
check "busy" "$(start "$SPACE" "$GENERAL" Llamada)" '"busy" 400'
check "no_space during the call" "$(start nope "$GENERAL" Llamada)" '"no_space" 400'
check "still Ana's call" "$(state ana | jq -r .msg)" "$M"
# The refresh: three call events about 3 s apart, from about 3 s on.
"$stack" mark "$T" ana
sleep 9.5
check "refresh events" "$("$stack" events "$T" ana call | wc -l | awk '{print ($1 >= 3)}')" "1"

# 2. Eva joins.
eventually 10 prints_some db "$EVA_DATA" "SELECT id FROM messages WHERE id='$M'" || check "Eva has M" "no" "yes"
out=$(join eva "$M")
check "call_join eva: status" "${out##* }" "200"
eventually 5 peers_are ana 1 || check "Ana sees Eva" "$(state ana | jq -c '[.phase,.peers]')" "in_call with one peer"
eventually 5 peers_are eva 1 || check "Eva sees Ana" "$(state eva | jq -c '[.phase,.peers]')" "in_call with one peer"
check "Ana's peer" "$(state ana | jq -r '.peers[0] | .device + " " + .person')" "$EVA_KEY $EVA_PERSON"
check "Eva's peer" "$(state eva | jq -r '.peers[0] | .device + " " + .person')" "$ANA_KEY $ANA_PERSON"
# Eva's picture and voice reach Ana's helper: her number in Ana's audio figures, a tile of it
# and a level of it.
eva_no=$(state ana | jq '.peers[0].peer')
loss_of_eva() { [ "$(state ana | jq '.stats.audio.loss // {} | has("'"$eva_no"'")')" = true ]; }
eventually 5 loss_of_eva || check "Eva in Ana's audio loss" "$(state ana | jq -c .stats)" "a loss of $eva_no"
ws=$(state ana | jq -r .ws)
tiles=$(python3 "$root/tools/e2e/tiles.py" "$ws" --seconds 5)
check "a tile of Eva's" "$(jq -c 'select(.tile? == '"$eva_no"') | .tile' <<<"$tiles" 2>/dev/null | head -1)" "$eva_no"
check "a level of Eva's" "$(jq -c 'select(.t? == "lvl") | .v | has("'"$eva_no"'")' <<<"$tiles" 2>/dev/null | grep -m1 true)" "true"

# 3. Ivo joins with the scripted helper.
eventually 10 prints_some db "$IVO_DATA" "SELECT id FROM messages WHERE id='$M'" || check "Ivo has M" "no" "yes"
check "call_join ivo: status" "$(join ivo "$M" | sed 's/.* //')" "200"
for d in ana eva ivo; do
  eventually 5 peers_are $d 2 || check "$d sees two peers" "$(state $d | jq -c '[.phase,(.peers|length)]')" '["in_call",2]'
done
check "Ivo's helper commands" "$(jq -c 'select(.kind == 2) | .json | select(.cmd == "send" or .cmd == "video" or .cmd == "mic" or .cmd == "cam" or .cmd == "peer_add") | [.cmd, .w // .on // .peer]' "$fake_log" | head -8 | tr '\n' ' ')" \
  "$(printf '%s ' '["send",true]' '["video",1280]' '["mic",true]' '["cam",true]' \
     "[\"peer_add\",$(state ivo | jq '.peers[0].peer')]" '["video",1280]' \
     "[\"peer_add\",$(state ivo | jq '.peers[1].peer')]" '["video",640]')"
tiles_seen() { jq -r 'select(.kind == 4) | .head[0:4]' "$fake_log" | sort -u | while read -r h; do echo $((16#$h)); done | sort -n | tr '\n' ' '; }
ivo_peers() { state ivo | jq -r '[.peers[].peer] | sort | .[]' | tr '\n' ' '; }
eventually 5 prints "$(ivo_peers)" tiles_seen || check "Ivo's kind-4 records" "$(tiles_seen)" "$(ivo_peers)"

# 4. Ana leaves; the lower of Eva's and Ivo's keys takes over.
check "call_leave ana" "$(call ana call_leave)" "null 200"
check "Ana idle" "$(state ana | jq -c '[.phase,.last_end]')" '["idle","left"]'
check "M moved" "$(db "$ANA_DATA" "SELECT json_extract(call,'\$.state'), text FROM messages WHERE id='$M'")" "moved|Call in progress"
if [[ "$EVA_KEY" < "$IVO_KEY" ]]; then door=eva; other=ivo; else door=ivo; other=eva; fi
eventually 5 prints true is_door $door || check "$door the new door" "$(state $door | jq -c '[.door,.msg]')" "[true, M2]"
M2=$(state $door | jq -r .msg)
check "M2 is new" "$([ "$M2" != "$M" ] && echo yes)" "yes"
m2_data=$([ $door = eva ] && echo "$EVA_DATA" || echo "$IVO_DATA")
check "M2's record" "$(db "$m2_data" "SELECT json_extract(call,'\$.id') = (SELECT json_extract(call,'\$.id') FROM messages WHERE id='$M'), json_extract(call,'\$.started') = (SELECT json_extract(call,'\$.started') FROM messages WHERE id='$M'), json_extract(call,'\$.takeover'), json_extract(call,'\$.state') FROM messages WHERE id='$M2'")" \
  "1|1|1|live"
tok() { db "$1" "SELECT json_extract(call,'\$.token') FROM messages WHERE id='$2'"; }
check "M2's token" "$(tok "$m2_data" "$M2")" "$M_TOKEN"
for d in eva ivo; do
  eventually 5 peers_are $d 1 || check "$d with one peer" "$(state $d | jq -c '[.phase,(.peers|length)]')" '["in_call",1]'
done
other_data=$([ $other = eva ] && echo "$EVA_DATA" || echo "$IVO_DATA")
own_posts=$(db "$other_data" "SELECT count(*) FROM messages WHERE call IS NOT NULL AND json_extract(call,'\$.takeover') = 1 AND person = (SELECT v FROM meta WHERE k='person')")
check "$other posts nothing" "$own_posts" "0"
check "call_leave $door" "$(call $door call_leave)" "null 200"
eventually 5 prints moved db "$m2_data" "SELECT json_extract(call,'\$.state') FROM messages WHERE id='$M2'" ||
  check "M2 moved" "$(db "$m2_data" "SELECT json_extract(call,'\$.state') FROM messages WHERE id='$M2'")" "moved"
eventually 5 peers_are $other 0 || check "$other alone" "$(state $other | jq -c '[.phase,(.peers|length)]')" '["in_call",0]'
before=$(db "$other_data" "SELECT count(*), group_concat(json_extract(call,'\$.state')) FROM messages WHERE call IS NOT NULL")
check "call_leave $other" "$(call $other call_leave)" "null 200"
check "$other changed no message" "$(db "$other_data" "SELECT count(*), group_concat(json_extract(call,'\$.state')) FROM messages WHERE call IS NOT NULL")" "$before"

# 6. Two starts at once: one call, one "busy".
calls_before=$(db "$ANA_DATA" "SELECT count(*) FROM messages WHERE call IS NOT NULL")
start "$SPACE" "$GENERAL" Llamada >"$T/s1" & start "$SPACE" "$GENERAL" Llamada >"$T/s2" & wait
check "two starts" "$(cat "$T/s1" "$T/s2" | sed 's/^{.* 200$/200/' | sort | tr '\n' ' ')" '"busy" 400 200 '
check "one new call message" "$(db "$ANA_DATA" "SELECT count(*) FROM messages WHERE call IS NOT NULL")" "$((calls_before + 1))"
check "one helper" "$(cat /proc/"$(cat "$T/ana/pid")"/task/*/children 2>/dev/null | wc -w)" "1"
check "call_leave after the two starts" "$(call ana call_leave)" "null 200"

# 5. Joining an ended call, and a door that is gone.
eventually 10 prints moved db "$EVA_DATA" "SELECT json_extract(call,'\$.state') FROM messages WHERE id='$M'" || true
check "join: ended" "$(join eva "$M" )" '"ended" 400'
out=$(start "$SPACE" "$GENERAL" Llamada)
M3=$(jq -r .msg <<<"${out% *}")
eventually 10 prints_some db "$EVA_DATA" "SELECT id FROM messages WHERE id='$M3'" || check "Eva has M3" "no" "yes"
# Eva's node had peers; its port went with her call's end, so her next join can take it again.
eventually 1 port_free "$E_PORT" || check "Eva's call port after her call" "taken" "free"
kill -9 "$(cat "$T/ana/pid")"
t0=$(ms)
check "join: unreachable" "$(join eva "$M3")" '"unreachable" 400'
[ $(($(ms) - t0)) -lt 15000 ] || check "unreachable within 15 s" "$(($(ms) - t0)) ms" "< 15000"
check "Eva idle" "$(state eva | jq -c '[.phase,.last_end]')" '["idle","unreachable"]'
finish
