#!/usr/bin/env bash
# invites against an anchor that hears the listing and never answers (test-anchor's fault
# invites-list-silent, set by its command): "timeout" after 8 s. On tools/e2e/stack.py; run
# under scripts/netns-test.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"

T=$(mktemp -d)
trap '"$stack" down "$T"; rm -rf "$T"' EXIT
up=$("$stack" up "$T" --device ana:admin) || { echo "FAIL: stack.py up"; exit 1; }
eval "$up"
. "$root/tools/e2e/call.sh"

fault=$("$stack" anchor "$T" a1 '{"cmd":"fault","name":"invites-list-silent"}' | jq -c .ok)
start=$(date +%s%N)
got=$(call ana invites '{"space":"'"$SPACE"'"}')
took=$((($(date +%s%N) - start) / 1000000))
asked=$("$stack" log "$T" a1 | jq -c 'select(.ev=="recv" and .op=="invites_list") | .op')
if [ "$fault" = true ] && [ "$got" = '"timeout" 400' ] && [ "$took" -ge 7500 ] && [ "$took" -le 10000 ] &&
   [ "$asked" = '"invites_list"' ]; then
  echo ok
  exit 0
fi
echo "FAIL: fault set: $fault; answer: $got after $took ms; listings the anchor heard: $asked"
exit 1
