#!/usr/bin/env bash
# An anchor that hears a request and never answers it (the test anchor's faults invite-silent,
# rename-ai-silent, remove-person-silent and push-silent): "timeout" after 8 s, and after 10 s for
# a new channel. On tools/e2e/stack.py; run under scripts/netns-test.
set -u
. "$(dirname "$0")/stack_lib.sh"

stack_up --device ana:admin --device eva:member
sp='"space":"'"$SPACE"'"'

"$stack" anchor "$T" a1 '{"cmd":"add_device","name":"Nova","role":"ia"}' >/dev/null
for _ in $(seq 50); do
  NOVA=$(json ana snapshot '{'"$sp"'}' | jq -r '[.persons[]|select(.role=="ia")|.id][0]')
  [ "$NOVA" != null ] && break
  sleep 0.1
done

# silent FAULT MIN_MS MAX_MS CMD JSON
silent() {
  "$stack" anchor "$T" a1 '{"cmd":"fault","name":"'"$1"'"}' >/dev/null
  local start got took
  start=$(date +%s%N)
  got=$(call ana "$4" "$5")
  took=$((($(date +%s%N) - start) / 1000000))
  "$stack" anchor "$T" a1 '{"cmd":"fault","name":"'"$1"'","on":false}' >/dev/null
  if [ "$got" != '"timeout" 400' ] || [ "$took" -lt "$2" ] || [ "$took" -gt "$3" ]; then
    check "$4 with $1 after $took ms" "$got" '"timeout" 400 within the time'
  fi
}

silent invite-silent 7500 10000 invite '{'"$sp"',"name":"Bea","role":"member","person":null}'
silent rename-ai-silent 7500 10000 rename_ai '{'"$sp"',"person":"'"$NOVA"'","name":"Orion"}'
silent remove-person-silent 7500 10000 remove_person '{'"$sp"',"person":"'"$EVA_PERSON"'"}'
silent push-silent 9000 12500 create_channel '{'"$sp"',"name":"Obra","private":false,"members":[],"topic":""}'

finish
