#!/usr/bin/env bash
# Calls that ring, on one stack of tools/e2e/stack.py (run under scripts/netns-test and
# scripts/with-pulse), each device's desktop notifications shown to a python3-dbusmock server on
# a session bus of the device's own. MODE:
#   ring   Ana calls Eva in their direct conversation: Eva's ring, her answer and her leave; a
#          second ring declined, and a decline of nothing
#   slow   the real waits, two stacks at once: a ring nobody answers (45 s on Ana, the edit ends
#          Eva's ring), and a caller killed while ringing (50 s on Eva, then Ana's session end)
#   group  a call in "general" told to Eva; the hand-over followed by the device that stays; a
#          door killed whose message is ended from outside ends the others' call
#   addrs  the call node's own addresses on a dummy interface, no call address overrides
#   relay  a call carried by tools/test-relay with relaying forced
set -u
mode=${1:?usage: ringing_e2e_test.sh ring|slow|group|addrs|relay}
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
[ -n "${PULSE_SERVER:-}" ] || { echo "FAIL: run under scripts/with-pulse"; exit 1; }

if [ "$mode" = slow ]; then
  # Both halves wait most of a minute; side by side they take one.
  "$0" slow-missed >"${TMPDIR:-/tmp}/ringing-missed.$$" 2>&1 & a=$!
  "$0" slow-killed >"${TMPDIR:-/tmp}/ringing-killed.$$" 2>&1 & b=$!
  wait $a; ra=$?
  wait $b; rb=$?
  cat "${TMPDIR:-/tmp}/ringing-missed.$$" "${TMPDIR:-/tmp}/ringing-killed.$$"
  rm -f "${TMPDIR:-/tmp}/ringing-missed.$$" "${TMPDIR:-/tmp}/ringing-killed.$$"
  [ $ra -eq 0 ] && [ $rb -eq 0 ]
  exit
fi

port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
quiet() { echo "--env $1:VOKRA_SCREEN_STUN= --env $1:VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent"; }
no_relays() { echo "--env $1:VOKRA_SCREEN_RELAYS=off"; }
port_free() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",int(sys.argv[1])))' "$1" 2>/dev/null; }
call_port() { echo "--env $1:VOKRA_CALL_BIND=127.0.0.1:$2 --env $1:VOKRA_CALL_ANNOUNCE=127.0.0.1:$2"; }

# The notification servers: one session bus and dbusmock server a device.
buses=$(mktemp -d)
bus_pids=()
notify_bus() {  # notify_bus D: starts D's bus and server; sets BUS_<D>
  local out addr
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile) || { echo "FAIL: dbus-daemon"; exit 1; }
  addr=$(sed -n 1p <<<"$out")
  bus_pids+=("$(sed -n 2p <<<"$out")")
  DBUS_SESSION_BUS_ADDRESS=$addr /usr/bin/python3 -m dbusmock --session -t notification_daemon >/dev/null 2>&1 &
  bus_pids+=("$!")
  printf -v "BUS_$1" '%s' "$addr"
  eventually 10 mock_calls "$1" >/dev/null || { echo "FAIL: $1's notification server"; exit 1; }
}
mock_calls() {  # mock_calls D: every call D's server recorded
  local var="BUS_$1"
  DBUS_SESSION_BUS_ADDRESS=${!var} gdbus call --session --dest org.freedesktop.Notifications \
    --object-path /org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls 2>/dev/null
}
# notices D BODY: how many Notify calls D's server had with that body
notices() { mock_calls "$1" | grep -o "'Notify', \[[^]]*<'$2'>" | wc -l; }
readonly RING_BODY="Incoming call on Vokra" CALL_BODY="Open the conversation to join"
bus_env() { local var="BUS_$1"; echo "--env $1:DBUS_SESSION_BUS_ADDRESS=${!var}"; }
trap 'kill "${bus_pids[@]}" 2>/dev/null; rm -rf "$buses"' EXIT

up() {  # up ARGS...: the stack; its clean-up with the buses'
  stack_up "$@"
  trap '"$stack" down "$T"; rm -rf "$T"; kill "${bus_pids[@]}" 2>/dev/null; rm -rf "$buses"' EXIT
}

db() { sqlite3 "$1"/spaces/*/vokra.db "$2"; }
record() { db "$1" "SELECT json_extract(call,'\$.state') || '|' || text FROM messages WHERE id='$2'"; }
state() { json "$1" call_state; }
is_door() { state "$1" | jq -r .door; }
call_msg_of() { state "$1" | jq -r .msg; }
phase_is() { [ "$(state "$1" | jq -r .phase)" = "$2" ]; }
idle_with() { [ "$(state "$1" | jq -c '[.phase,.last_end]')" = '["idle","'"$2"'"]' ]; }
children() { cat /proc/"$(cat "$T/$1/pid")"/task/*/children 2>/dev/null | wc -w; }
last_call() { "$stack" events "$T" "$1" call | tail -1 | jq -c ".data | $2"; }
call_msgs() { "$stack" events "$T" "$1" call_msg | jq -r .data.msg | grep -cx "$2"; }
test_state() {  # test_state D: the shell's own record of D's app
  curl -sS -H "Authorization: Bearer $(jq -r .token "$T/$1/info")" "http://127.0.0.1:$(jq -r .port "$T/$1/info")/__test/state"
}
has_channel() { [ -n "$(db "$1" "SELECT id FROM channels WHERE id='$2'")" ]; }
has_msg() { [ -n "$(db "$1" "SELECT id FROM messages WHERE id='$2'")" ]; }
open_dm() {  # the direct conversation of Ana and Eva, known to both: sets D
  D=$(json ana open_dm '{"space":"'"$SPACE"'","person":"'"$EVA_PERSON"'"}' | jq -r .)
  eventually 10 has_channel "$EVA_DATA" "$D" || check "Eva has the conversation" "no" "yes"
}
ring() {  # Ana's call in D: sets R (its view) and M
  local out
  out=$(call ana call_start '{"space":"'"$SPACE"'","channel":"'"$D"'","media":"audio","ring":[],"text":"Llamada"}')
  [ "${out##* }" = 200 ] || echo "  call_start answered: $out"
  check "call_start in the conversation: status" "${out##* }" "200"
  R=${out% *}
  M=$(jq -r .msg <<<"$R")
}
rung() {  # rung D M: D's last "call" event rings for M
  [ "$(last_call "$1" '[.phase,.msg]')" = '["ringing_in","'"$2"'"]' ]
}

case "$mode" in
ring)
  A_PORT=$(port) E_PORT=$(port)
  notify_bus ana; notify_bus eva
  # shellcheck disable=SC2046
  up --device ana:admin --device eva:member $(quiet ana) $(quiet eva) $(no_relays ana) $(no_relays eva) \
    $(call_port ana "$A_PORT") $(call_port eva "$E_PORT") $(bus_env ana) $(bus_env eva)
  open_dm
  # Eva's window hidden as a start in the background leaves it, so that the ring shows it.
  "$stack" start-app "$T" eva DBUS_SESSION_BUS_ADDRESS="$BUS_eva" VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= \
    VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent VOKRA_CALL_BIND=127.0.0.1:$E_PORT VOKRA_CALL_ANNOUNCE=127.0.0.1:$E_PORT \
    -- --background
  main_shown() { [ "$(test_state eva | jq -c '.windows[] | select(.label == "main") | [.visible, .minimized]')" = "[true,false]" ]; }
  main_shown && echo "note: Eva's main window is shown before the ring"
  "$stack" mark "$T" ana; "$stack" mark "$T" eva

  # 1. The ring.
  ring
  check "the caller's view" "$(jq -c '[.phase,.dm,.caller,.caller_name]' <<<"$R")" \
    '["ringing_out",true,"'"$EVA_PERSON"'","Eva"]'
  check "M's record" "$(db "$ANA_DATA" "SELECT json_extract(call,'\$.state') || ' ' || json_extract(call,'\$.ring') FROM messages WHERE id='$M'")" \
    "ringing [\"$EVA_PERSON\"]"
  eventually 5 rung eva "$M" || check "Eva rings" "$(last_call eva '[.phase,.msg]')" "[ringing_in, M]"
  check "Eva's ring" "$(last_call eva '[.caller,.caller_name,.dm,.door]')" '["'"$ANA_PERSON"'","Ana",true,false]'
  eventually 3 prints 1 notices eva "$RING_BODY" || check "Eva's ring notice" "$(notices eva "$RING_BODY")" "1"
  eventually 3 main_shown || check "Eva's main window" "$(test_state eva | jq -c '.windows')" "main visible"
  eventually 3 prints 1 call_msgs ana "$M" || check "Ana's call_msg for M" "$(call_msgs ana "$M")" "1"
  check "Eva's call_msg for M" "$(call_msgs eva "$M")" "0"

  # 2. Eva answers, then leaves: a direct call counts nobody left.
  check "call_join eva: status" "$(call eva call_join '{"space":"'"$SPACE"'","msg":"'"$M"'","media":"audio"}' | sed 's/.* //')" "200"
  eventually 5 phase_is ana in_call || check "Ana in the call" "$(state ana | jq -r .phase)" "in_call"
  eventually 5 phase_is eva in_call || check "Eva in the call" "$(state eva | jq -r .phase)" "in_call"
  eventually 5 prints "live|Call in progress" record "$ANA_DATA" "$M" || check "M live" "$(record "$ANA_DATA" "$M")" "live|Call in progress"
  eventually 5 prints "live|Call in progress" record "$EVA_DATA" "$M" || check "Eva has M live" "$(record "$EVA_DATA" "$M")" "live|Call in progress"
  sleep 1
  check "Eva stays in the call" "$(state eva | jq -r .phase)" "in_call"
  check "no notice of her own call" "$(notices eva "$CALL_BODY") $(notices eva "$RING_BODY")" "0 1"
  check "call_leave eva" "$(call eva call_leave)" "null 200"
  eventually 5 idle_with ana left || check "Ana ends by herself" "$(state ana | jq -c '[.phase,.last_end]')" '["idle","left"]'
  check "Eva left Ana's node on purpose" "$(grep -c 'llamada: sale #[0-9]*: left' "$T/ana/stderr")" "1"
  check "M ended" "$(record "$ANA_DATA" "$M")" "ended|Call ended"
  check "nothing runs on Ana" "$(children ana)" "0"

  # 3. Declined. A node that had a peer lets its port go some seconds after its end.
  eventually 20 port_free "$A_PORT" || check "Ana's call port after the call" "taken" "free"
  ring
  eventually 5 rung eva "$M" || check "Eva rings again" "$(last_call eva '[.phase,.msg]')" "[ringing_in, M]"
  check "call_decline" "$(call eva call_decline '{"msg":"'"$M"'"}')" "null 200"
  check "Eva declined" "$(state eva | jq -c '[.phase,.last_end]')" '["idle","declined"]'
  check "no helper on Eva" "$(children eva)" "0"
  sleep 0.5
  check "Ana still rings out" "$(state ana | jq -r .phase)" "ringing_out"
  "$stack" mark "$T" eva
  check "call_decline of nothing" "$(call eva call_decline '{"msg":"0123456789abcdef"}')" "null 200"
  sleep 0.5
  check "no call event" "$("$stack" events "$T" eva call | wc -l)" "0"
  check "call_leave ana" "$(call ana call_leave)" "null 200"
  ;;

slow-missed)
  A_PORT=$(port) E_PORT=$(port)
  notify_bus ana; notify_bus eva
  # shellcheck disable=SC2046
  up --device ana:admin --device eva:member $(quiet ana) $(quiet eva) $(no_relays ana) $(no_relays eva) \
    $(call_port ana "$A_PORT") $(call_port eva "$E_PORT") $(bus_env ana) $(bus_env eva)
  open_dm
  t0=$(ms)
  ring
  eventually 5 rung eva "$M" || check "Eva rings" "$(last_call eva '[.phase,.msg]')" "[ringing_in, M]"
  eventually 52 idle_with ana missed || check "Ana missed" "$(state ana | jq -c '[.phase,.last_end]')" '["idle","missed"]'
  took=$(($(ms) - t0))
  echo "Ana's ring went missed after $took ms"
  # Never early; on a loaded machine the start and the polls may add a few seconds.
  [ $took -ge 43500 ] && [ $took -le 49500 ] || check "Ana's ring-out wait" "$took ms" "45000 - 1500 .. + 4500 ms"
  check "M missed" "$(record "$ANA_DATA" "$M")" "missed|Missed call"
  eventually 5 idle_with eva answered_elsewhere ||
    check "Eva's ring ends with the edit" "$(state eva | jq -c '[.phase,.last_end]')" '["idle","answered_elsewhere"]'
  check "no notice on Ana" "$(mock_calls ana | grep -c "'Notify'")" "0"
  ;;

slow-killed)
  A_PORT=$(port) E_PORT=$(port)
  notify_bus ana; notify_bus eva
  # shellcheck disable=SC2046
  up --device ana:admin --device eva:member $(quiet ana) $(quiet eva) $(no_relays ana) $(no_relays eva) \
    $(call_port ana "$A_PORT") $(call_port eva "$E_PORT") $(bus_env ana) $(bus_env eva)
  open_dm
  ring
  eventually 5 rung eva "$M" || check "Eva rings" "$(last_call eva '[.phase,.msg]')" "[ringing_in, M]"
  t0=$(ms)
  sleep 2
  kill -9 "$(cat "$T/ana/pid")"
  eventually 56 idle_with eva missed || check "Eva missed" "$(state eva | jq -c '[.phase,.last_end]')" '["idle","missed"]'
  took=$(($(ms) - t0))
  echo "Eva's ring went missed after $took ms"
  [ $took -ge 48500 ] && [ $took -le 54500 ] || check "Eva's ring-in wait" "$took ms" "50000 - 1500 .. + 4500 ms"
  check "M still rings on Eva's store" "$(record "$EVA_DATA" "$M")" "ringing|Llamada"
  "$stack" start-app "$T" ana VOKRA_TEST_SESSION_END_MS=500 VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN=
  eventually 3 prints "ended|Call ended" record "$ANA_DATA" "$M" ||
    check "Ana's session end" "$(record "$ANA_DATA" "$M")" "ended|Call ended"
  eventually 5 prints "ended|Call ended" record "$EVA_DATA" "$M" || check "Eva has M ended" "$(record "$EVA_DATA" "$M")" "ended|Call ended"
  check "Eva not rung again" "$(state eva | jq -c '[.phase,.last_end]') $(notices eva "$RING_BODY")" '["idle","missed"] 1'
  ;;

group)
  A_PORT=$(port) E_PORT=$(port) I_PORT=$(port)
  fake_log=$(mktemp)
  notify_bus ana; notify_bus eva; notify_bus ivo
  # shellcheck disable=SC2046
  up --device ana:admin --device eva:member --device ivo:member \
    $(quiet ana) $(quiet eva) $(quiet ivo) $(no_relays ana) $(no_relays eva) $(no_relays ivo) \
    $(call_port ana "$A_PORT") $(call_port eva "$E_PORT") $(call_port ivo "$I_PORT") \
    $(bus_env ana) $(bus_env eva) $(bus_env ivo) \
    --env ivo:VOKRA_SCREEN_BIN="$root/tools/fake-helper/fake_helper.py" --env ivo:FAKE_HELPER_LOG="$fake_log"
  start() { call ana call_start '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'","media":"audio","ring":[],"text":"Llamada"}'; }
  join() { call "$1" call_join '{"space":"'"$SPACE"'","msg":"'"$2"'","media":"audio"}' | sed 's/.* //'; }
  peers_are() { [ "$(state "$1" | jq -c '[.phase, (.peers | length)]')" = '["in_call",'"$2"']' ]; }
  "$stack" mark "$T" eva

  # A call in "general": told, not rung.
  out=$(start)
  check "call_start in general: status" "${out##* }" "200"
  M=$(jq -r .msg <<<"${out% *}")
  eventually 10 prints 1 notices eva "$CALL_BODY" || check "Eva told of the call" "$(notices eva "$CALL_BODY")" "1"
  eventually 3 prints 1 call_msgs eva "$M" || check "Eva's call_msg" "$(call_msgs eva "$M")" "1"
  check "Eva not rung" "$(notices eva "$RING_BODY") $(state eva | jq -r .phase)" "0 idle"

  # The three of them; Ana leaves and the lower of Eva's and Ivo's keys takes over.
  eventually 10 has_msg "$IVO_DATA" "$M" || check "Ivo has M" "no" "yes"
  check "call_join eva" "$(join eva "$M")" "200"
  check "call_join ivo" "$(join ivo "$M")" "200"
  for d in ana eva ivo; do
    eventually 5 peers_are $d 2 || check "$d sees two peers" "$(state $d | jq -c '[.phase,(.peers|length)]')" '["in_call",2]'
  done
  check "call_leave ana" "$(call ana call_leave)" "null 200"
  if [[ "$EVA_KEY" < "$IVO_KEY" ]]; then door=eva; other=ivo; else door=ivo; other=eva; fi
  eventually 5 prints true is_door $door || check "$door the new door" "$(state $door | jq -c '[.door,.msg]')" "[true, M2]"
  M2=$(state $door | jq -r .msg)
  eventually 5 prints "$M2" call_msg_of $other || check "$other follows to M2" "$(state $other | jq -r .msg)" "$M2"
  check "$other still in the call" "$(state $other | jq -r .phase)" "in_call"
  check "call_leave $door" "$(call $door call_leave)" "null 200"
  check "call_leave $other" "$(call $other call_leave)" "null 200"

  # A fresh call with Ana the door; her app killed, so that nobody takes over, and her message
  # ended from outside.
  eventually 20 port_free "$A_PORT" || check "Ana's call port after the call" "taken" "free"
  out=$(start)
  M3=$(jq -r .msg <<<"${out% *}")
  eventually 10 has_msg "$EVA_DATA" "$M3" || check "Eva has M3" "no" "yes"
  eventually 10 has_msg "$IVO_DATA" "$M3" || check "Ivo has M3" "no" "yes"
  check "call_join eva M3" "$(join eva "$M3")" "200"
  check "call_join ivo M3" "$(join ivo "$M3")" "200"
  for d in eva ivo; do
    eventually 5 peers_are $d 2 || check "$d in M3 with two" "$(state $d | jq -c '[.phase,(.peers|length)]')" '["in_call",2]'
  done
  kill -9 "$(cat "$T/ana/pid")"
  eventually 5 test ! -e /proc/"$(cat "$T/ana/pid")" || true
  VOKRA_DATA="$ANA_DATA" HOME="$ANA_DATA/home" "$VOKRA_BIN/vokra-core-tool" update-call "$ANA_DATA"/spaces/* "$M3" "Call ended" ended ||
    check "update-call" "failed" "done"
  check "M3 ended on Ana's store" "$(record "$ANA_DATA" "$M3")" "ended|Call ended"
  "$stack" start-app "$T" ana VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN=
  for d in eva ivo; do
    eventually 10 idle_with $d ended || check "$d leaves with M3" "$(state $d | jq -c '[.phase,.last_end]')" '["idle","ended"]'
  done
  rm -f "$fake_log"
  ;;

addrs)
  # A kernel without the dummy driver gets a veth pair, whose other end only holds the carrier.
  { ip link add lab0 type dummy 2>/dev/null ||
      { ip link add lab0 type veth peer name lab0p && ip link set lab0p up; }; } &&
    ip addr add 10.77.0.1/24 dev lab0 && ip addr add 10.77.0.2/24 dev lab0 && ip link set lab0 up ||
    { echo "FAIL: the interface lab0"; exit 1; }
  notify_bus ana; notify_bus eva
  # shellcheck disable=SC2046
  up --device ana:admin --device eva:member $(quiet ana) $(quiet eva) $(no_relays ana) $(no_relays eva) \
    $(bus_env ana) $(bus_env eva)
  open_dm
  ring
  addrs=$(db "$ANA_DATA" "SELECT json_extract(call,'\$.addrs') FROM messages WHERE id='$M'")
  echo "M's addresses: $addrs"
  check "M's addresses are the interface's" "$(jq -r '.[]' <<<"$addrs" | grep -vcE '^10\.77\.0\.[12]:[0-9]+$')" "0"
  check "both of them, one port" "$(jq -r '.[]' <<<"$addrs" | sed 's/:.*//' | sort | tr '\n' ' ') $(jq -r '.[]' <<<"$addrs" | sed 's/.*://' | sort -u | wc -l)" \
    "10.77.0.1 10.77.0.2  1"
  eventually 5 rung eva "$M" || check "Eva rings" "$(last_call eva '[.phase,.msg]')" "[ringing_in, M]"
  t0=$(ms)
  check "call_join eva" "$(call eva call_join '{"space":"'"$SPACE"'","msg":"'"$M"'","media":"audio"}' | sed 's/.* //')" "200"
  connected() { [ "$(state eva | jq -c '[.phase, (.peers | length)]')" = '["in_call",1]' ]; }
  eventually 10 connected || check "Eva connects" "$(state eva | jq -c '[.phase,.peers]')" "in_call with Ana"
  echo "connected after $(($(ms) - t0)) ms"
  check "Eva's route" "$(state eva | jq -r '.peers[0].route')" "direct"
  check "call_leave eva" "$(call eva call_leave)" "null 200"
  ;;

relay)
  A_PORT=$(port) E_PORT=$(port)
  notify_bus ana; notify_bus eva
  relay_dir=$(mktemp -d)
  mkfifo "$relay_dir/in"
  "$VOKRA_BIN/test-relay" <"$relay_dir/in" >"$relay_dir/out" 2>"$relay_dir/err" &
  relay_pid=$!
  exec 7>"$relay_dir/in"
  eventually 10 test -s "$relay_dir/out" || { echo "FAIL: test-relay"; exit 1; }
  relay_port=$(head -1 "$relay_dir/out" | jq -r .port) relay_pin=$(head -1 "$relay_dir/out" | jq -r .pin)
  url="ws://127.0.0.1:$relay_port/marvoth/v1"
  relay_env() { echo "--env $1:VOKRA_SCREEN_RELAYS=$url@$relay_pin --env $1:VOKRA_SCREEN_FORCE_RELAY=1"; }
  # shellcheck disable=SC2046
  up --device ana:admin --device eva:member $(quiet ana) $(quiet eva) $(relay_env ana) $(relay_env eva) \
    $(call_port ana "$A_PORT") $(call_port eva "$E_PORT") $(bus_env ana) $(bus_env eva)
  trap '"$stack" down "$T"; rm -rf "$T"; kill "${bus_pids[@]}" "$relay_pid" 2>/dev/null; rm -rf "$buses" "$relay_dir"' EXIT
  open_dm
  ring
  check "M's relays" "$(db "$ANA_DATA" "SELECT json_extract(call,'\$.relays') FROM messages WHERE id='$M'")" "[\"$url\"]"
  eventually 5 rung eva "$M" || check "Eva rings" "$(last_call eva '[.phase,.msg]')" "[ringing_in, M]"
  t0=$(ms)
  check "call_join eva" "$(call eva call_join '{"space":"'"$SPACE"'","msg":"'"$M"'","media":"audio"}' | sed 's/.* //')" "200"
  connected() { [ "$(state "$1" | jq -c '[.phase, (.peers | length)]')" = '["in_call",1]' ]; }
  eventually 10 connected eva || check "Eva connects" "$(state eva | jq -c '[.phase,.peers]')" "in_call with Ana"
  eventually 5 connected ana || check "Ana sees Eva" "$(state ana | jq -c '[.phase,.peers]')" "in_call with Eva"
  echo "connected after $(($(ms) - t0)) ms"
  check "routes" "$(state ana | jq -r '.peers[0].route') $(state eva | jq -r '.peers[0].route')" "relay relay"
  check "Ana's relay status" "$(state ana | jq -c '[(.relays | length), .relays[0].url, .relays[0].region, .relays[0].state]')" \
    "[1,\"$url\",\"custom\",\"online\"]"
  check "call_leave eva" "$(call eva call_leave)" "null 200"
  ;;

*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
finish
