#!/usr/bin/env bash
# join on a running stack (tools/e2e/stack.py; run under scripts/netns-test): devices with no
# company join through an anchor's invitation link and through a typed address, and the texts
# that reach no anchor, or a wrong code, fail as the front-end expects.
set -u
. "$(dirname "$0")/stack_lib.sh"

stack_up --anchor a1:Acme --device ana:admin --device zoe:member@ --device yan:member@
invite() { "$stack" anchor "$T" a1 '{"cmd":"invite","role":"member","space":"Acme"}'; }
hosts_of() { for db in "$1"/spaces/*/vokra.db; do sqlite3 "$db" "SELECT v FROM meta WHERE k='anchor_hosts'"; done; }

L=$(invite | jq -r .link)
joined=$(json zoe join '{"host":"'"$L"'","code":"","name":"Zoe"}')
check "the answer's members" "$(jq -c '[keys_unsorted,(.me|keys_unsorted)]' <<<"$joined")" \
  '[["space","me"],["space","person","device","device_id"]]'
check "the space joined" "$(jq -r .space <<<"$joined")" "$SPACE"
check "the first company joined is the window's" "$(json zoe boot | jq -r .space)" "$SPACE"
check "the link's hosts stored" "$(hosts_of "$ZOE_DATA")" \
  "$(printf %s "$L" | "$VOKRA_BIN/vokra-core-tool" invite-parse --single | jq -c .a)"
zoe_online() { [ "$(json zoe snapshot '{"space":"'"$SPACE"'"}' | jq -r .state)" = online ]; }
eventually 10 zoe_online || check "Zoe online" "$(json zoe snapshot '{"space":"'"$SPACE"'"}' | jq -r .state)" online
check "Zoe's name" "$(json zoe snapshot '{"space":"'"$SPACE"'"}' | jq -r .me.person.name)" "Zoe"

# The typed path, with the anchor's address as the link names it.
P=$(printf %s "$L" | "$VOKRA_BIN/vokra-core-tool" invite-parse --single | jq -r '.a[0]' | sed 's/.*://')
for host in '"Acme Corp"' '"   "' null; do
  check "host $host" "$(call yan join '{"anchor":null,"host":'"$host"',"code":"12345678","name":"Yan"}')" '"unreachable" 400'
done
check "a wrong code" "$(call yan join '{"host":"127.0.0.1:'"$P"'","code":"0000 0000","name":"Yan"}')" '"bad_code" 400'
code=$(invite | jq -r .code)
joined=$(call yan join '{"host":" 127.0.0.1:'"$P"' ","code":"'"$code"'","name":"Yan"}')
check "typed join" "$(jq -r .space <<<"${joined% *}") ${joined##* }" "$SPACE 200"
check "the typed host stored" "$(hosts_of "$YAN_DATA")" '["127.0.0.1:'"$P"'"]'
check "a second join of the same company" \
  "$(call yan join '{"host":"127.0.0.1:'"$P"'","code":"'"$(invite | jq -r .code)"'","name":"Yan"}')" '"already_member" 400'

finish
