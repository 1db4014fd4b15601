#!/usr/bin/env bash
# The call preview on a running stack with the real media helper (run under scripts/netns-test
# and scripts/with-pulse, so its speaker and microphone are null sinks): the preview's record
# and the helper's socket, the same helper for an audio preview, the cancel that stops it. Then
# the commands the scripted helper of tools/fake-helper reads, and a helper that is missing.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
[ -n "${PULSE_SERVER:-}" ] || { echo "FAIL: run under scripts/with-pulse"; exit 1; }
# No server outside the namespace is ever asked for; the machine has no GPU encoder here.
quiet=(VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent)
stack_up --device ana:admin --env ana:VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent \
  --env ana:VOKRA_SCREEN_RELAYS=off --env ana:VOKRA_SCREEN_STUN=
restart() {  # restart VAR=V...: Ana's app again, with the quiet variables and these
  "$stack" stop-app "$T" ana
  "$stack" start-app "$T" ana "${quiet[@]}" "$@" >/dev/null
}
preview() { call ana call_preview '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'","media":"'"$1"'"}'; }
# The pids of the app's children.
children() { cat /proc/"$(cat "$T/ana/pid")"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . ; }
gone() { [ ! -e "/proc/$1" ]; }

# The real helper, in its fake-device mode as in every test instance.
out=$(preview video)
check "call_preview video: status" "${out##* }" "200"
body=${out% *}
check "the preview's record" "$(jq -c '[.phase,.me,.encoder]' <<<"$body")" \
  '["preview",{"mic":true,"cam":true,"hand":null,"screen":false},"mf-sw"]'
ws=$(jq -r .ws <<<"$body")
[[ "$ws" =~ ^ws://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}$ ]] || check "the helper's socket" "$ws" "ws://127.0.0.1:<port>/<32 hex>"
pids=$(children)
check "one child" "$(wc -w <<<"$pids")" "1"
pid=${pids%%$'\n'*}
check "its command line" "$(tr '\0' ' ' <"/proc/$pid/cmdline")" "$VOKRA_BIN/vokra-screen call --fake "
out=$(preview audio)
check "call_preview audio" "$(jq -c '[.phase,.me.cam]' <<<"${out% *}") ${out##* }" '["preview",false] 200'
check "the same helper" "$(children)" "$pid"
check "call_cancel_preview" "$(call ana call_cancel_preview)" "null 200"
until=$(($(ms) + 2500))
while ! gone "$pid" && [ "$(ms)" -lt "$until" ]; do sleep 0.05; done
gone "$pid" || check "the helper 2.5 s after the cancel" "running" "gone"
check "call_state after the cancel" "$(json ana call_state | jq -c '[.phase,.last_end]')" '["idle",""]'

# The scripted helper logs what it reads: the camera on, off, then the stop record.
restart VOKRA_SCREEN_BIN="$root/tools/fake-helper/fake_helper.py" FAKE_HELPER_LOG="$T/fake.log"
check "fake: call_preview video" "$(preview video | sed 's/.* //')" "200"
check "fake: call_preview audio" "$(preview audio | sed 's/.* //')" "200"
check "fake: call_cancel_preview" "$(call ana call_cancel_preview)" "null 200"
check "fake: the records read" "$(jq -c 'select(.kind == 2)' "$T/fake.log" | tr '\n' ' ')" \
  '{"json":{"cmd":"cam","on":true},"kind":2,"len":23} {"json":{"cmd":"cam","on":false},"kind":2,"len":24} {"json":{"cmd":"stop"},"kind":2,"len":14} '

# No helper to start: the preview fails, the call stays idle with the preview's space, and the
# page hears of it once.
restart VOKRA_SCREEN_BIN=/nonexistent
"$stack" mark "$T" ana
check "missing helper: call_preview" "$(preview video)" '"no_helper" 400'
check "missing helper: call_state" "$(json ana call_state | jq -c '[.phase,.space]')" '["idle","'"$SPACE"'"]'
check "missing helper: the event" "$("$stack" wait-event "$T" ana call '.phase == "idle"' 5 | jq -c '[.phase,.space]')" \
  '["idle","'"$SPACE"'"]'
sleep 0.5
check "missing helper: one call event" "$("$stack" events "$T" ana call | wc -l)" "1"

finish
