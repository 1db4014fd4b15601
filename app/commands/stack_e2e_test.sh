#!/usr/bin/env bash
# The command table on a running stack (tools/e2e/stack.py: a test anchor, Ana an admin and Eva
# a member, both apps in test mode; run under scripts/netns-test): the start record against the
# golden settings and after a restart in German with a self-test, reactions on a message Eva
# wrote (checked in Ana's store), the spaces lists with an unread channel, an AI member and the
# avatars, revoking devices, and invitations listed, cancelled, asked of a stopped anchor, many
# at once and of an anchor without the capability.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"

stack_up --device ana:admin --device eva:member

# The start record: the golden settings with the space chosen and the welcome done.
S=$(jq -c --arg s "$SPACE" '. + {last_space: $s, welcome_done: true}' "$root/app/commands/testdata/app.default.json")
check "boot" "$(call ana boot)" \
  '{"version":"0.5.3","os":"linux","custom_titlebar":true,"joined":true,"space":"'"$SPACE"'","settings":'"$S"',"lang":"en","data_dir":"'"$ANA_DATA"'","probe":false,"e2e":false,"e2e_spaces":null,"e2e_v038":null,"e2e_screen":null,"e2e_call":null,"e2e_invite":null,"e2e_qr":null,"tray_hint":null,"auto_update":false} 200'

# The picture of the space online.
D='["added","key","name","os","person","revoked"]'
check "snapshot" "$(json ana snapshot '{"space":"'"$SPACE"'"}' |
  jq -c '{state,route,anchor,ai_member,rename_ai,persons_cap,own_device,n:.me.person.name,d:[.devices[]|keys_unsorted]}')" \
  '{"state":"online","route":"lan","anchor":"a1.test","ai_member":false,"rename_ai":true,"persons_cap":true,"own_device":true,"n":"Ana","d":['"$D,$D"']}'

# A reaction toggled on Eva's message, as Ana's store keeps it.
M=$("$stack" seed "$T" eva "$GENERAL" hola) || { echo "FAIL: seed"; exit 1; }
reactions() { sqlite3 "$ANA_DATA"/spaces/*/vokra.db "SELECT reactions FROM messages WHERE id='$M'"; }
react='{"space":"'"$SPACE"'","id":"'"$M"'","emoji":"👍"}'
check "react" "$(call ana react "$react")" "null 200"
check "reaction stored" "$(reactions)" '{"👍":["'"$ANA_PERSON"'"]}'
check "react again" "$(call ana react "$react")" "null 200"
check "reaction removed" "$(reactions)" '{}'

# The lists: one unread channel, no mention; then an AI member and an avatar set.
"$stack" seed "$T" eva "$GENERAL" otra >/dev/null || { echo "FAIL: seed"; exit 1; }
check "spaces" "$(call ana spaces)" \
  '[{"id":"'"$SPACE"'","name":"Acme","unread":1,"mentions":0,"state":"online","me":"Ana"}] 200'
check "companies" "$(call ana companies)" \
  '[{"id":"'"$SPACE"'","name":"Acme","current":true,"state":"online","route":"lan","anchor":"a1.test","me":"Ana","admin":true,"people":2,"ai":null,"ai_avatar":null,"avatars_ok":false,"rename_ai":true}] 200'
check "add_device" "$("$stack" anchor "$T" a1 '{"cmd":"add_device","name":"Nova","role":"ia"}' | jq -c .ok)" true
check "avatars" "$("$stack" anchor "$T" a1 '{"cmd":"avatars","items":[]}' | jq -c .ok)" true
ai_listed() { [ "$(json ana companies | jq -c '.[0]|[.people,.ai.name,.ai.role,.avatars_ok,.ai_avatar]')" = '[3,"Nova","ia",true,null]' ]; }
eventually 5 ai_listed
check "companies with Nova and the avatars" "$(json ana companies | jq -c '.[0]|[.people,.ai.name,.ai.role,.avatars_ok,.ai_avatar]')" \
  '[3,"Nova","ia",true,null]'

# Revoking: not one's own device; Eva's, seen revoked within 5 s.
check "revoke own device" "$(call ana revoke_device '{"space":"'"$SPACE"'","key":"'"$ANA_KEY"'"}')" \
  '"no puedes quitar este aparato desde sí mismo" 400'
check "revoke Eva's device" "$(call ana revoke_device '{"space":"'"$SPACE"'","key":"'"$EVA_KEY"'"}')" "null 200"
eva_revoked() {
  [ "$(json ana snapshot '{"space":"'"$SPACE"'"}' | jq -c '[.devices[]|select(.key=="'"$EVA_KEY"'").revoked]')" = "[true]" ]
}
eventually 5 eva_revoked || check "Eva's device revoked within 5 s" "$(json ana snapshot '{"space":"'"$SPACE"'"}' |
  jq -c '[.devices[]|select(.key=="'"$EVA_KEY"'").revoked]')" "[true]"
# Eva's only device revoked: she is no longer counted among the company's people (Ana, Nova).
check "people without Eva" "$(json ana companies | jq -c '.[0].people')" 2

# A restart in German with the spaces self-test.
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana LANG=de_DE.UTF-8 VOKRA_E2E=espacios || { echo "FAIL: start-app"; exit 1; }
check "boot in German with a self-test" "$(json ana boot | jq -c '[.lang,.e2e_spaces,.e2e_qr]')" '["de","",null]'

# Invitations: Bea's listed, then cancelled (the anchor hears the cancel).
inv=$("$stack" anchor "$T" a1 '{"cmd":"invite","role":"member","name":"Bea"}')
slot=$(jq -r .slot <<<"$inv")
expires=$(jq -r .expires <<<"$inv")
check "invites" "$(call ana invites '{"space":"'"$SPACE"'"}')" \
  '{"ok":true,"items":[{"slot":"'"$slot"'","name":"Bea","role":"member","person":null,"expires":'"$expires"',"attempts":0}]} 200'
check "invites with cancel" "$(call ana invites '{"space":"'"$SPACE"'","cancel":"'"$slot"'"}')" '{"ok":true,"items":[]} 200'
logged() { "$stack" log "$T" a1 | jq -c 'select(.ev=="recv" and .op=="'"$1"'")'; }
cancel_logged() { [ -n "$(logged invite_cancel)" ]; }
eventually 5 cancel_logged || check "invite_cancel in the anchor's log" "none" "one"

# Twenty at once: one answer each, the list or "offline" (a newer call takes the reply slot).
for i in $(seq 20); do call ana invites '{"space":"'"$SPACE"'"}' >"$T/twenty.$i" & done
wait
lists=0 others=""
for i in $(seq 20); do
  a=$(cat "$T/twenty.$i")
  if [ "$a" = '{"ok":true,"items":[]} 200' ]; then lists=$((lists + 1))
  elif [ "$a" != '"offline" 400' ]; then others="$others [$a]"; fi
done
check "twenty invites: other answers" "$others" ""
check "twenty invites: at least one list" "$([ "$lists" -ge 1 ] && echo yes)" yes

# The anchor stopped: "offline" at once, once the app saw it go.
"$stack" stop-anchor "$T" a1
gone() { [ "$(json ana spaces | jq -r '.[0].state')" != online ]; }
eventually 15 gone || check "the space offline after stop-anchor" "online" "not online"
start=$(ms)
got=$(call ana invites '{"space":"'"$SPACE"'"}')
took=$(($(ms) - start))
check "invites offline" "$got" '"offline" 400'
check "invites offline within 1 s" "$([ "$took" -lt 1000 ] && echo yes || echo "$took ms")" yes
check "snapshot offline" "$(json ana snapshot '{"space":"'"$SPACE"'"}' | jq -c '[.state=="online",.route]')" '[false,null]'

# An anchor without the invites capability: no list asked for.
"$stack" start-anchor "$T" a1 --caps avatars,endpoints,persons,channel_ops,rename_ai
back() { [ "$(json ana spaces | jq -r '.[0].state')" = online ]; }
eventually 30 back || check "online after the anchor's restart" "not online" "online"
check "invites of an old anchor" "$(call ana invites '{"space":"'"$SPACE"'"}')" '{"ok":false,"items":[]} 200'
check "no invites_list asked" "$(logged invites_list)" ""

# Links: a real invitation of a1, its company already joined; a two-company link built here.
inv=$("$stack" anchor "$T" a1 '{"cmd":"invite","role":"member"}')
L=$(jq -r .link <<<"$inv") C=$(jq -r .code <<<"$inv") E=$(jq -r .expires <<<"$inv")
P=${L#vokra://join#}
check "parse_link" "$(call ana parse_link '{"text":"  '"$L"'  "}')" \
  '{"code":"'"$C"'","companies":[{"already":true,"expires":'"$E"',"link":"https://vokra.example/vokra/join#'"$P"'","name":"Acme","person":null}],"expires":'"$E"',"name":"Acme","person":null} 200'
multi=$(python3 - "$P" <<'PY'
import base64, json, sys, zlib
p = sys.argv[1]
one = json.loads(base64.urlsafe_b64decode(p + "=" * (-len(p) % 4)))
m = {"v": 2, "m": [dict(one, k=one["k"].upper(), p="Ana"), dict(one, k="cd" * 32, p="Ana")]}
c = zlib.compressobj(9, zlib.DEFLATED, -15)
raw = c.compress(json.dumps(m, separators=(",", ":")).encode()) + c.flush()
print("vokra://join#v2." + base64.urlsafe_b64encode(raw).rstrip(b"=").decode())
PY
)
check "parse_link of two companies" "$(json ana parse_link '{"text":"'"$multi"'"}' |
  jq -c '[.code,.name,.expires,.person,[.companies[].already]]')" '["","Acme",'"$E"',"Ana",[true,false]]'

finish "$T"
