#!/usr/bin/env bash
# screen_view on a running stack (tools/e2e/stack.py: a test anchor, Ana an admin and Eva a
# member; run under scripts/netns-test), with the fake helper as Eva's viewer: the errors that
# come before and from the connection. Ana's shares are posted with the tool while her app is
# stopped, announced at addresses where no host answers.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
tool="$VOKRA_BIN/vokra-core-tool"
fake="$root/tools/fake-helper/fake_helper.py"
failures=0

check() {  # check WHAT GOT WANT
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

T=$(mktemp -d)
trap '"$stack" down "$T"; rm -rf "$T"' EXIT
quiet() { echo "--env $1:VOKRA_SCREEN_RELAYS=off --env $1:VOKRA_SCREEN_STUN="; }
# shellcheck disable=SC2046
up=$("$stack" up "$T" --device ana:admin --device eva:member $(quiet eva) \
  --env eva:VOKRA_SCREEN_BIN="$fake" --env eva:FAKE_HELPER_LOG="$T/viewer.log") || { echo "FAIL: stack.py up"; exit 1; }
eval "$up"
. "$root/tools/e2e/call.sh"

view() {  # view SPACE MSG FORCE: Eva's screen_view
  call eva screen_view '{"space":"'"$1"'","msg":"'"$2"'","title":"Pantalla de Ana","ui":{"connecting":"Conectando"},"force":'"$3"'}'
}

# Ana's shares at a private address of another network and at a loopback port nobody serves; the
# start-up clean-up that would end them is put off past the test.
"$stack" stop-app "$T" ana
as_ana() { VOKRA_DATA="$ANA_DATA" HOME="$ANA_DATA/home" "$@"; }
far=$(as_ana "$tool" post-screen "$ANA_DATA"/spaces/* "$GENERAL" --addrs 192.168.77.5:9) || check "post-screen far" failed "an id"
silent=$(as_ana "$tool" post-screen "$ANA_DATA"/spaces/* "$GENERAL" --addrs 127.0.0.1:9) || check "post-screen silent" failed "an id"
"$stack" start-app "$T" ana VOKRA_TEST_SESSION_END_MS=600000 >/dev/null
plain=$("$stack" seed "$T" ana "$GENERAL" "hola") || check "seed" failed "an id"
got_shares() {
  [ "$(sqlite3 "$EVA_DATA"/spaces/*/vokra.db "SELECT count(*) FROM messages WHERE screen IS NOT NULL")" = 2 ]
}
for _ in $(seq 100); do got_shares && break; sleep 0.1; done

check "an unknown space" "$(view nope "$far" false)" '"no_space" 400'
check "an unknown message" "$(view "$SPACE" m-nope false)" '"no_msg" 400'
check "a plain message" "$(view "$SPACE" "$plain" false)" '"no_screen" 400'
start=$(date +%s%N)
check "another private network, no relays" "$(view "$SPACE" "$far" false)" '"needs_relay" 400'
check "needs_relay without trying" "$(( ($(date +%s%N) - start) / 1000000 < 1000 ))" 1
check "the same, forced" "$(view "$SPACE" "$far" true)" '"needs_relay" 400'
check "nobody at the address" "$(view "$SPACE" "$silent" false)" '"unreachable" 400'
grep -q 'pantalla: no se llega (127.0.0.1:9: ' "$T/eva/stderr" || check "the no se llega line" missing present
check "no viewer was started" "$(test -e "$T/viewer.log" && echo started || echo none)" none

# Without the helper program the check comes before the message's.
"$stack" stop-app "$T" eva
"$stack" start-app "$T" eva VOKRA_SCREEN_BIN=/nonexistent >/dev/null
check "no helper" "$(view "$SPACE" "$far" false)" '"no_helper" 400'

[ "$failures" -eq 0 ] || exit 1
echo "ok"
