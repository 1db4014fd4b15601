#!/usr/bin/env bash
# Join links for another own device, switching, preparing and leaving spaces, on a running stack
# of two anchors with a space each (tools/e2e/stack.py; run under scripts/netns-test). One
# device never pairs twice with one anchor, so every space has an anchor of its own.
set -u
. "$(dirname "$0")/stack_lib.sh"

stack_up --anchor a1:Acme --anchor a2:Beta --device ana:admin@Acme,Beta --device eva:member@Acme
A=$SPACE_ACME B=$SPACE_BETA
app="$ANA_DATA/app.json"

# One link for both spaces; one space alone gives its own.
links=$(json ana own_device_links '{"spaces":["'"$A"'","'"$B"'","nope"]}')
check "two items" "$(jq -c '[.items[]|[.ok,.name]]' <<<"$links")" '[[true,"Acme"],[true,"Beta"]]'
check "expires the smaller" "$(jq -c '[.items[].expires]|min' <<<"$links")" "$(jq -c .expires <<<"$links")"
check "multi payload" "$(jq -r .app_link <<<"$links" | python3 -c 'import base64,json,sys,zlib
p=sys.stdin.read().strip().split("#v2.",1)[1]
m=json.loads(zlib.decompress(base64.urlsafe_b64decode(p+"="*(-len(p)%4)),-15))
print(json.dumps([[i["c"],i.get("p")] for i in m["m"]],separators=(",",":")))')" "$(jq -c '[.items[]|[.code,"Ana"]]' <<<"$links")"
one=$(json ana own_device_links '{"spaces":["'"$A"'"]}')
check "one space: its web link" "$(jq -r .link <<<"$one" | cut -d'#' -f1)" "https://vokra.example/vokra/join"
check "one space: its expiry" "$(jq -c '.items[0].expires' <<<"$one")" "$(jq -c .expires <<<"$one")"
joined=$(VOKRA_DATA="$T/new" "$VOKRA_BIN/vokra-core-tool" join --link "$(jq -r .app_link <<<"$one")" --name Ana2 2>&1)
check "the new device is Ana" "$(grep -c "$ANA_PERSON" <<<"$joined")" 1
check "eight unknown, then Acme" \
  "$(call ana own_device_links '{"spaces":["x1","x2","x3","x4","x5","x6","x7","x8","'"$A"'"]}')" \
  '{"app_link":null,"expires":0,"items":[],"link":null} 200'
"$stack" stop-anchor "$T" a2
beta_offline() { [ "$(json ana spaces | jq -r '.[]|select(.id=="'"$B"'").state')" != online ]; }
eventually 15 beta_offline || check "Beta offline" online "not online"
check "Beta's item offline" "$(json ana own_device_links '{"spaces":["'"$A"'","'"$B"'"]}' | jq -c '.items[1]')" \
  '{"error":"offline","name":"Beta","ok":false,"space":"'"$B"'"}'
"$stack" start-anchor "$T" a2
beta_online() { [ "$(json ana spaces | jq -r '.[]|select(.id=="'"$B"'").state')" = online ]; }
eventually 30 beta_online || check "Beta online again" offline online

check "switch_space Beta" "$(call ana switch_space '{"space":"'"$B"'"}')" "null 200"
check "last_space" "$(jq -r .last_space "$app")" "$B"
stamp=$(stat -c %.9Y "$app")
sleep 0.05
check "switch_space Beta again" "$(call ana switch_space '{"space":"'"$B"'"}')" "null 200"
check "app.json unchanged" "$(stat -c %.9Y "$app")" "$stamp"
check "switch_space nope" "$(call ana switch_space '{"space":"nope"}')" '"no_space" 400'

folders() { find "$ANA_DATA/spaces" -mindepth 1 -maxdepth 1 -type d | wc -l; }
before=$(folders)
check "prepare_join" "$(call ana prepare_join)" "null 200"
check "prepare_join again" "$(call ana prepare_join)" "null 200"
check "one new folder" "$(folders)" $((before + 1))

S=$(json ana boot | jq -c --arg b "$B" '.settings + {last_channels: {($b): "c"}, ai_notice_spaces: [$b],
  channel_order: {($b): ["c"]}, dm_order: {($b): ["d"]}, note_notice_spaces: [$b], last_channel: "x"}')
check "set_settings" "$(call ana set_settings '{"s":'"$S"'}')" "null 200"
check "leave Beta" "$(call ana leave_space '{"space":"'"$B"'"}')" "\"$A\" 200"
check "settings without Beta" "$(jq -c '[.last_space,(.last_channels|has("'"$B"'")),(.ai_notice_spaces|index("'"$B"'")),(.channel_order|has("'"$B"'")),(.dm_order|has("'"$B"'")),(.note_notice_spaces|index("'"$B"'")),.last_channel]' "$app")" \
  '["'"$A"'",false,null,false,false,0,"x"]'
check "Beta's folder marked" "$(ls "$ANA_DATA"/spaces/*/left 2>/dev/null | wc -l)" 1
left_heard() { "$stack" log "$T" a2 | jq -c 'select(.ev=="close" and .reason=="left")' | grep -q .; }
eventually 5 left_heard || check "Beta's anchor heard the leave" no yes
check "logged" "$(grep -c "salida de la empresa $B; abierta: $A" "$ANA_DATA/stderr")" 1
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana || { echo "FAIL: start-app"; exit 1; }
check "one space after a restart" "$(json ana spaces | jq length)" 1
check "leave Acme" "$(call ana leave_space '{"space":"'"$A"'"}')" '"" 200'
check "last_space empty" "$(jq -r .last_space "$app")" ""
check "leave unknown" "$(call ana leave_space '{"space":"nope"}')" '"no_space" 400'

finish
