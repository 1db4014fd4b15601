#!/usr/bin/env bash
# A picture attachment whose blob the anchor never sends (test-anchor's fault blob-hang keeps
# the stream open): image_data gives up with "timeout" after 90 s and leaves no plain copy.
# Run under scripts/netns-test.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"

stack_up --device ana:admin --device eva:member

send=$(jq -cn --arg s "$SPACE" --arg c "$GENERAL" \
  '{space:$s,channel:$c,text:"",thread:null,replyTo:null,mentions:[],paths:[],inline:[{name:"p.png",data:"iVBORw0KGgo="}]}')
json eva send "$send" >/dev/null
for _ in $(seq 100); do
  F=$(json ana messages '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'"}' | jq -c '.[-1].files[0] // empty')
  [ -n "$F" ] && break
  sleep 0.1
done
[ -n "$F" ] || { echo "FAIL: the picture never reached Ana"; exit 1; }
check "fault on" "$("$stack" anchor "$T" a1 '{"cmd":"fault","name":"blob-hang"}' | jq -c .ok)" true

port=$(jq -r .port "$ANA_DATA/info") token=$(jq -r .token "$ANA_DATA/info")
start=$(date +%s%N)
got=$(curl -sS --max-time 150 -X POST -H "Authorization: Bearer $token" \
  --data-binary "$(jq -cn --arg s "$SPACE" --argjson f "$F" '{space:$s,file:$f}')" \
  -w ' %{http_code}' "http://127.0.0.1:$port/ipc/image_data")
took=$((($(date +%s%N) - start) / 1000000))
check "image_data" "$got" '"timeout" 400'
check "after 90 ± 2 s" "$([ "$took" -ge 88000 ] && [ "$took" -le 92000 ] && echo yes || echo "$took ms")" yes
blob=$(jq -r .blob <<<"$F")
check "no plain copy" "$(ls "$ANA_DATA"/spaces/*/files/"$blob"/p.png 2>/dev/null)" ""
check "the anchor held it" "$("$stack" log "$T" a1 | jq -r 'select(.result=="hang")|.result' | head -n 1)" hang

finish "$T"
