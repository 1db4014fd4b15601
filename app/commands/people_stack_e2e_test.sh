#!/usr/bin/env bash
# Channels, photos, invitations, the AI member's name and removing people on a running stack
# (tools/e2e/stack.py: a test anchor, Ana an admin and Eva a member; run under
# scripts/netns-test). Faults and capabilities are the test anchor's: its fault command, and a
# restart with fewer --caps.
set -u
. "$(dirname "$0")/stack_lib.sh"
CAPS=avatars,endpoints,persons,invites,channel_ops,rename_ai


stack_up --device ana:admin --device eva:member

sp='"space":"'"$SPACE"'"'
snap() { json "${2:-ana}" snapshot '{'"$sp"'}' | jq -c "$1"; }
state_is() { [ "$(json ana spaces | jq -r '.[0].state')" = "$1" ]; }
online() { eventually 30 state_is online || check "online again" "not online" online; }
offline() { eventually 15 state_is offline || check "offline after the anchor stopped" "online" offline; }
# The anchor keeps the flags of its last start: every start names its capabilities.
restart_anchor() {  # restart_anchor FLAGS...: a1 again, and Ana back online
  "$stack" stop-anchor "$T" a1
  offline
  "$stack" start-anchor "$T" a1 "$@"
  online
}
logged() { "$stack" log "$T" a1 | jq -c 'select(.ev=="recv" and .op=="'"$1"'")' | wc -l; }
is() { [ "$(eval "$1")" = "$2" ]; }  # is SHELL-EXPRESSION WANT

# 1. Channel actions, changes and settings.
gen='"channel":"'"$GENERAL"'"'
for word in Archive unhide ""; do
  check "channel_action '$word'" "$(call ana channel_action '{'"$sp,$gen"',"action":"'"$word"'"}')" '"action" 400'
done
check "channel_action of an unknown space" "$(call ana channel_action '{"space":"nope",'"$gen"',"action":"x"}')" \
  '"no_space" 400'
restart_anchor --caps "${CAPS/,channel_ops/}"
"$stack" stop-anchor "$T" a1
offline
check "archive towards an old anchor, offline" "$(call ana channel_action '{'"$sp,$gen"',"action":"archive"}')" \
  '"anchor_old" 400'
check "no channel.update stored" "$(sqlite3 "$ANA_DATA"/spaces/*/vokra.db "SELECT count(*) FROM events WHERE kind='channel.update'")" 0
"$stack" start-anchor "$T" a1 --caps "$CAPS"
online
check "update_channel" "$(call ana update_channel '{'"$sp,$gen"',"name":null,"topic":"obra","aiMode":"mentions"}')" "null 200"
eventually 5 is "snap '.channels[]|select(.id==\"$GENERAL\")|[.topic,.ai_mode]'" '["obra","mentions"]' ||
  check "general's topic and AI mode" "$(snap '.channels[]|select(.id=="'"$GENERAL"'")|[.topic,.ai_mode]')" '["obra","mentions"]'
check "update_channel none" "$(call ana update_channel '{'"$sp,$gen"',"aiMode":{"none":null}}')" "null 200"
eventually 5 is "snap '.channels[]|select(.id==\"$GENERAL\")|.ai_mode'" '"none"' ||
  check "general's AI mode none" "$(snap '.channels[]|select(.id=="'"$GENERAL"'")|.ai_mode')" '"none"'
check "update_channel aiMode 3" "$(call ana update_channel '{'"$sp,$gen"',"aiMode":3}')" \
  '"argumento \"aiMode\" de update_channel: invalid type: integer `3`, expected string or map" 400'
check "update_channel #" "$(call ana update_channel '{'"$sp,$gen"',"name":"#"}')" '"channel_name_empty" 400'
check "add_members nadie" "$(call ana add_members '{'"$sp,$gen"',"persons":["nadie"]}')" '"unknown_person" 400'
check "space_settings" "$(call ana space_settings '{'"$sp"',"settings":{"ai_default":"mentions","read_receipts":true,"ai_engine":"x"}}')" \
  "null 200"
check "settings sent" "$(logged settings)" 1
eventually 5 is "snap .settings.read_receipts" true || check "read receipts on" "$(snap .settings.read_receipts)" true
"$stack" stop-anchor "$T" a1
offline
check "update_channel offline" "$(call ana update_channel '{'"$sp,$gen"',"name":"#"}')" '"offline" 400'
check "set_muted offline" "$(call ana set_muted '{'"$sp,$gen"',"muted":true}')" "null 200"
check "muted" "$(snap '.channels[]|select(.id=="'"$GENERAL"'")|.muted')" true
"$stack" start-anchor "$T" a1 --caps "$CAPS"
online

# 2. Photos.
me='"person":"'"$ANA_PERSON"'"'
check "avatars before a set" "$(call ana avatars '{'"$sp"'}')" '{"items":{},"ok":false} 200'
check "set_avatar before a set" "$(call ana set_avatar '{'"$sp,$me"',"data":null}')" '"avatar_unsupported" 400'
check "anchor avatars" "$("$stack" anchor "$T" a1 '{"cmd":"avatars","items":[]}' | jq -c .ok)" true
eventually 5 is "json ana avatars '{$sp}'" '{"items":{},"ok":true}' ||
  check "an empty set" "$(call ana avatars '{'"$sp"'}')" '{"items":{},"ok":true} 200'
png() { python3 -c 'import base64,os,sys; n=int(sys.argv[1]); print(base64.b64encode(b"\x89PNG\r\n\x1a\n"+os.urandom(n-8)).decode())' "$1"; }
B=$(png 16384)
check "set_avatar 16384 bytes" "$(call ana set_avatar '{'"$sp,$me"',"data":"  '"$B"'\n"}')" "null 200"
mine() { json ana avatars '{'"$sp"'}' | jq -r '.items["'"$ANA_PERSON"'"]'; }
eventually 5 is mine "data:image/png;base64,${B%==}" || check "the photo" "$(mine | head -c 60)" "data:image/png;base64,${B:0:38}"
check "set_avatar 16385 bytes" "$(call ana set_avatar '{'"$sp,$me"',"data":"'"$(png 16385)"'"}')" '"avatar_too_big" 400'
check "set_avatar GIF" "$(call ana set_avatar '{'"$sp,$me"',"data":"'"$(printf 'GIF89a\1\0\1\0' | base64 -w0)"'"}')" \
  '"avatar_bad_image" 400'
check "set_avatar %%% nope" "$(call ana set_avatar '{"space":"nope",'"$me"',"data":"%%%"}')" '"avatar_bad_image" 400'
check "avatars of nope" "$(call ana avatars '{"space":"nope"}')" '{"items":{},"ok":false} 200'

# 11. New channels and direct conversations.
id=$(json ana create_channel '{'"$sp"',"name":"  #  Obra  ","private":true,"members":[],"topic":"t"}' | jq -r .)
check "create_channel id" "$(grep -cE '^[0-9a-f]{16}$' <<<"$id")" 1
obra() { snap '[.channels[]|select(.name=="Obra")|.members]' "$1"; }
eventually 5 is "obra ana" '[["'"$ANA_PERSON"'"]]' || check "Obra for Ana" "$(obra ana)" '[["'"$ANA_PERSON"'"]]'
# Eva may hear of the channel, but cannot read it.
check "Obra not for Eva" "$(snap '[.channels[]|select(.name=="Obra")|.locked]|map(select(.==false))' eva)" "[]"
check "add_members Eva" "$(call ana add_members '{'"$sp"',"channel":"'"$id"'","persons":["'"$EVA_PERSON"'"]}')" "null 200"
eventually 10 is "snap '[.channels[]|select(.name==\"Obra\")|.id]' eva" '["'"$id"'"]' ||
  check "Obra for Eva" "$(snap '[.channels[]|select(.name=="Obra")|.id]' eva)" '["'"$id"'"]'
M=$("$stack" seed "$T" ana "$id" "en obra") || check "a message into Obra reaches Eva" "no" "yes"
check "Eva reads it" "$(sqlite3 "$EVA_DATA"/spaces/*/vokra.db "SELECT text FROM messages WHERE id='$M'")" "en obra"
dm=$(VOKRA_DATA="$T/none" "$VOKRA_BIN/vokra-core-tool" dm-id "$ANA_PERSON" "$EVA_PERSON")
check "open_dm by Ana" "$(call ana open_dm '{'"$sp"',"person":"'"$EVA_PERSON"'"}')" "\"$dm\" 200"
check "open_dm by Eva" "$(call eva open_dm '{'"$sp"',"person":"'"$ANA_PERSON"'"}')" "\"$dm\" 200"
check "create_channel nadie" "$(call ana create_channel '{'"$sp"',"name":"x","private":false,"members":["nadie"],"topic":""}')" \
  '"unknown_person" 400'
check "create_channel empty name" "$(call ana create_channel '{'"$sp"',"name":"","private":false,"members":[],"topic":""}')" \
  '"channel_name_empty" 400'
"$stack" anchor "$T" a1 '{"cmd":"fault","name":"reject-events"}' >/dev/null
check "create_channel rejected" "$(call ana create_channel '{'"$sp"',"name":"r","private":false,"members":[],"topic":""}')" \
  '"rechazado por prueba" 400'
"$stack" anchor "$T" a1 '{"cmd":"fault","name":"reject-events","on":false}' >/dev/null
"$stack" stop-anchor "$T" a1
offline
start=$(ms)
check "open_dm offline" "$(call ana open_dm '{'"$sp"',"person":"'"$EVA_PERSON"'"}')" "\"$dm\" 200"
check "open_dm offline at once" "$([ $(($(ms) - start)) -lt 1000 ] && echo yes)" yes
check "create_channel offline" "$(call ana create_channel '{'"$sp"',"name":"y","private":false,"members":[],"topic":""}')" \
  '"offline" 400'
"$stack" start-anchor "$T" a1 --caps "$CAPS"
online

# 6. Invitations.
inv=$(json ana invite '{'"$sp"',"name":"Bea","role":"member","person":null,"ttlMin":10}')
payload() {  # the decoded payload of an invite answer
  jq -r .app_link <<<"$1" | python3 -c 'import base64,json,sys
p=sys.stdin.read().strip().split("#",1)[1]
print(json.dumps(json.loads(base64.urlsafe_b64decode(p+"="*(-len(p)%4))),sort_keys=True))'
}
P=$(jq -r .app_link <<<"$inv")
check "invite app_link" "${P%%#*}" "vokra://join"
check "invite link" "$(jq -r .link <<<"$inv")" "https://vokra.example/vokra/join#${P#*#}"
check "invite payload" "$(payload "$inv" | jq -c '[.c,.e,.n,has("p")]')" "$(jq -c '[.code,.expires,"Acme",false]' <<<"$inv")"
check "ttl_min sent" "$("$stack" log "$T" a1 | jq -c 'select(.ev=="recv" and .op=="invite")|.raw|fromjson|.ttl_min' | tail -n 1)" 10
joined=$(VOKRA_DATA="$T/new" "$VOKRA_BIN/vokra-core-tool" join --link "$P" --name Bea 2>&1)
check "Bea joins" "$(grep -c "$SPACE" <<<"$joined")" 1
check "invite for Eva" "$(payload "$(json ana invite '{'"$sp"',"name":"","role":"member","person":"'"$EVA_PERSON"'"}')" | jq -r .p)" Eva
# (An invitation for a person the directory does not know names nobody: the test anchor refuses it.)
check "Eva invites" "$(call eva invite '{'"$sp"',"name":"Zoe","role":"member","person":null}')" '"no_permitido" 400'
check "ttlMin -1" "$(call ana invite '{'"$sp"',"name":"B","role":"member","person":null,"ttlMin":-1}')" \
  '"argumento \"ttlMin\" de invite: invalid value: integer `-1`, expected u32" 400'
check "role owner" "$(call ana invite '{'"$sp"',"name":"B","role":"owner","person":null}')" \
  '"argumento \"role\" de invite: unknown variant `owner`, expected one of `admin`, `member`, `ia`" 400'
# Several at once: each answers a code, or "offline" when a newer one took the reply slot.
for i in 1 2 3 4 5; do call ana invite '{'"$sp"',"name":"N'"$i"'","role":"member","person":null}' >"$T/many.$i" & done
wait
many=$(cat "$T"/many.* | sed -E 's/^\{.*"code".* 200$/code/' | sort -u | tr '\n' ' ')
case "$many" in '"offline" 400 code ' | 'code ') ;; *) check "invitations at once" "$many" '"offline" 400 code ' ;; esac

# 9. The AI member's name.
check "add_device Nova" "$("$stack" anchor "$T" a1 '{"cmd":"add_device","name":"Nova","role":"ia"}' | jq -c .ok)" true
nova() { snap '[.persons[]|select(.role=="ia")|.id][0]' | jq -r .; }
nova_listed() { local n; n=$(nova); [ -n "$n" ] && [ "$n" != null ]; }
eventually 5 nova_listed || check "Nova listed" "$(nova)" "an id"
NOVA=$(nova)
rename() { call ana rename_ai '{'"$sp"',"person":"'"$1"'","name":"'"$2"'"}'; }
check "rename_ai Orion" "$(rename "$NOVA" "  @@  Orion  ")" '"Orion" 200'
eventually 5 is "snap '[.persons[]|select(.id==\"$NOVA\")|.name]'" '["Orion"]' ||
  check "Orion listed" "$(snap '[.persons[]|select(.id=="'"$NOVA"'")|.name]')" '["Orion"]'
L41=$(printf 'a%.0s' $(seq 41))
check "rename 41 letters" "$(rename "$NOVA" "$L41")" '"ai_name_long" 400'
check "rename @@" "$(rename "$NOVA" "@@  ")" '"ai_name_empty" 400'
check "rename eva" "$(rename "$NOVA" eva)" '"ai_name_taken" 400'
check "rename Eva's person" "$(rename "$EVA_PERSON" Orion)" '"not_ai" 400'
check "rename zzz" "$(rename zzz Orion)" '"unknown_person" 400'
"$stack" anchor "$T" a1 '{"cmd":"fault","name":"rename-ai-error","value":"solo un admin puede"}' >/dev/null
check "rename refused" "$(rename "$NOVA" Lyra)" '"not_admin" 400'
"$stack" anchor "$T" a1 '{"cmd":"fault","name":"rename-ai-error","on":false}' >/dev/null
"$stack" stop-anchor "$T" a1
offline
check "rename to the same name offline" "$(rename "$NOVA" Orion)" '"Orion" 200'
"$stack" start-anchor "$T" a1 --caps "${CAPS/,rename_ai/}"
online
check "rename, old anchor" "$(rename "$NOVA" Orion2)" '"anchor_old_rename" 400'
check "rename 41 letters, old anchor" "$(rename "$NOVA" "$L41")" '"ai_name_long" 400'

# 10. Removing people.
remove() { call ana remove_person '{'"$sp"',"person":"'"$1"'"}'; }
restart_anchor --caps "${CAPS/persons,/}"
check "remove, old anchor" "$(remove "$EVA_PERSON")" '"anchor_old_persons" 400'
restart_anchor --caps "$CAPS"
"$stack" anchor "$T" a1 '{"cmd":"fault","name":"remove-person-error","value":"last_admin: no"}' >/dev/null
check "remove refused" "$(remove "$EVA_PERSON")" '"last_admin" 400'
"$stack" anchor "$T" a1 '{"cmd":"fault","name":"remove-person-error","on":false}' >/dev/null
check "remove Eva" "$(remove "$EVA_PERSON")" "null 200"
eventually 5 is "snap '[.persons[]|select(.id==\"$EVA_PERSON\")|.active]'" "[false]" ||
  check "Eva inactive" "$(snap '[.persons[]|select(.id=="'"$EVA_PERSON"'")|.active]')" "[false]"
before=$(logged remove_person)
check "remove Eva again" "$(remove "$EVA_PERSON")" '"already_removed" 400'
check "no new request" "$(logged remove_person)" "$before"
check "remove oneself" "$(remove "$ANA_PERSON")" '"cannot_remove_self" 400'
check "remove the AI" "$(remove "$NOVA")" '"cannot_remove_ai" 400'
check "remove zzz" "$(remove zzz)" '"unknown_person" 400'
"$stack" stop-anchor "$T" a1
offline
BEA=$(snap '[.persons[]|select(.name=="Bea")|.id][0]' | jq -r .)
check "remove offline" "$(remove "$BEA")" '"offline" 400'
check "invite offline" "$(call ana invite '{'"$sp"',"name":"B","role":"member","person":null}')" '"offline" 400'

finish
