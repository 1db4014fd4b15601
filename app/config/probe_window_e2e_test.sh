#!/usr/bin/env bash
# The layout probe in vokra-app's own window (WebKitGTK): Ana's general holds a message with a
# thread, Ana's app starts again with VOKRA_LAYOUT_PROBE=1 and resizes its window through the
# probe's sizes; every check must log "ok". Run under scripts/netns-run and scripts/with-display.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
shots="$root/build/test-artifacts/ui/probe_window"

T=$(mktemp -d)
trap '"$stack" down "$T"; rm -rf "$T"' EXIT
up=$("$stack" up "$T" --display --device ana:admin --device eva:member) || { echo "FAIL: stack.py up"; exit 1; }
eval "$up"
. "$root/tools/e2e/call.sh"
msg() {  # msg D TEXT [THREAD]
  json "$1" send "$(jq -nc --arg s "$SPACE" --arg c "$GENERAL" --arg t "$2" --arg th "${3-}" \
    '{space:$s, channel:$c, text:$t, thread:(if $th == "" then null else $th end), mentions:[], paths:[], inline:[], replyTo:null}')"
}
msg eva "a message that holds a thread" >/dev/null
root_id=$(json ana messages "$(jq -nc --arg s "$SPACE" --arg c "$GENERAL" '{space:$s, channel:$c, before:null, limit:5}')" | jq -r '.[-1].id')
[ -n "$root_id" ] && [ "$root_id" != "null" ] || { echo "FAIL: no root message"; exit 1; }
msg eva "its reply" "$root_id" >/dev/null

webkit=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
if [ "$(id -u)" -eq 0 ]; then webkit+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1); fi
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana VOKRA_LAYOUT_PROBE=1 "${webkit[@]}" >/dev/null || { echo "FAIL: start-app"; exit 1; }

log="$T/ana/stderr"
for _ in $(seq 1 900); do
  grep -q "ui: PROBE FIN" "$log" && break
  sleep 0.1
done
mkdir -p "$shots"
import -window root "$shots/01-window.png" || echo "note: no screenshot"
failures=0
grep -q "ui: PROBE FIN BIEN" "$log" || { echo "FAIL: no PROBE FIN BIEN"; failures=1; }
if grep -q "ui: PROBE MAL" "$log"; then echo "FAIL: a check failed"; failures=1; fi
[ "$(grep -c "ui: PROBE ok" "$log")" -ge 9 ] || { echo "FAIL: fewer than nine checks"; failures=1; }
if [ "$failures" -ne 0 ]; then
  grep "ui: PROBE" "$log"
  tail -40 "$log"
  exit 1
fi
grep "ui: PROBE" "$log"
echo "ok"
