#!/usr/bin/env bash
# stack.py's own options on a one-device stack (run under scripts/netns-test): --env reaches
# the app, its events are kept across a restart, and wait-event finds only events after the
# mark that pass the filter, failing on time-out or on a filter jq cannot read.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
stack_up --device ana:admin --env 'ana:VOKRA_STACK_TEST=a b=c' --env ana:VOKRA_STACK_EMPTY=

app_env() { tr '\0' '\n' <"/proc/$(cat "$T/ana/pid")/environ" | grep '^VOKRA_STACK_' | sort | tr '\n' ' '; }
check "--env" "$(app_env)" "VOKRA_STACK_EMPTY= VOKRA_STACK_TEST=a b=c "
check "--env of an unknown device" "$("$stack" up "$T/x" --device ana:admin --env eva:X=1 2>&1)" \
  "stack.py: --env eva:X: no device eva"
check "--env without a variable" "$("$stack" up "$T/y" --device ana:admin --env ana:=1 2>&1)" \
  "stack.py: bad --env 'ana:=1' (D:VAR=VALUE)"

emit() { call ana __test/emit "$(jq -cn --arg n "$1" --argjson p "$2" '{name:$n,payload:$p}')" >/dev/null; }
"$stack" mark "$T" ana
emit probe '{"n":1,"text":"two\nlines"}'
emit probe '{"n":2}'
emit other '{"n":3}'
check "wait-event" "$("$stack" wait-event "$T" ana probe '.n == 2')" '{"n":2}'
check "wait-event, the first that passes" "$("$stack" wait-event "$T" ana probe '.n > 0')" \
  '{"n":1,"text":"two\nlines"}'
check "events after the mark" "$("$stack" events "$T" ana | jq -c '[.name,.data.n]' | tr '\n' ' ')" \
  '["probe",1] ["probe",2] ["other",3] '
check "events of one name" "$("$stack" events "$T" ana other)" '{"name":"other","data":{"n":3}}'

"$stack" mark "$T" ana
start=$(ms)
"$stack" wait-event "$T" ana probe '.n == 1' 1 2>"$T/err"
check "an event before the mark: exit" "$?" "1"
took=$(($(ms) - start))
[ "$took" -ge 1000 ] && [ "$took" -lt 3000 ] || check "the time-out took" "$took ms" "1000 ms"
check "the time-out's text" "$(cat "$T/err")" "stack.py: no event probe of ana passing .n == 1 within 1 s"
"$stack" wait-event "$T" ana probe '.n ==' 1 2>"$T/err"
check "a bad filter: exit" "$?" "1"
grep -q "^stack.py: jq filter '.n ==': " "$T/err" || check "a bad filter's text" "$(cat "$T/err")" "jq filter ..."

# An event that comes while wait-event waits; then one from the restarted app.
(sleep 0.5; emit late '{"n":4}') &
check "an event while waiting" "$("$stack" wait-event "$T" ana late 'true' 5)" '{"n":4}'
wait
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana VOKRA_STACK_TEST=again >/dev/null
emit late '{"n":5}'
check "after a restart" "$("$stack" wait-event "$T" ana late '.n == 5' 5)" '{"n":5}'
check "the restart's environment" "$(app_env)" "VOKRA_STACK_TEST=again "
check "one follower" "$(pgrep -f -c "$stack _events $T ana")" "1"

finish
