#!/usr/bin/env bash
# The call, screen and update rows on a running stack (tools/e2e/stack.py: a test anchor, Ana an
# admin and Eva a member; run under scripts/netns-test): the idle call and share records, the
# recent calls with a live call and share that a stopped run left behind and the start-up
# clean-up that ends them, the media helper's commands without a helper, the helper's "list"
# and "probe" through a script standing in for it, and the update rows with a ready package
# shown by a file manager double on a bus of the test's own. Then the tool's install kind.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
tool="$VOKRA_BIN/vokra-core-tool"
. "$root/tools/e2e/checks.sh"

T=$(mktemp -d)
bus_pid="" mock_pid=""
cleanup() {
  "$stack" down "$T"
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
up=$("$stack" up "$T" --device ana:admin --device eva:member) || { echo "FAIL: stack.py up"; exit 1; }
eval "$up"
. "$root/tools/e2e/call.sh"
restart() {  # restart VAR=V...: Ana's app again, with these variables only
  "$stack" stop-app "$T" ana
  "$stack" start-app "$T" ana "$@" >/dev/null
}

# The records before any call or share.
check "call_state" "$(call ana call_state)" \
  '{"phase":"idle","space":"","channel":"","msg":"","call_id":"","media":"","door":false,"dm":false,"started":0,"caller":"","caller_name":"","me":{"mic":false,"cam":false,"hand":null,"screen":false},"peers":[],"ws":"","devices":null,"errors":[],"encoder":"","relays":[],"last_end":"","stats":null} 200'
check "screen_state" "$(call ana screen_state)" \
  '{"sharing":false,"starting":false,"space":"","channel":"","msg":"","started":0,"source":"","viewers":[],"stats":null,"relays":[]} 200'

# Recent calls: none, then a live call and share an earlier run left.
check "call_open of an unknown space" "$(call ana call_open '{"space":"nope"}')" '"no_space" 400'
open='{"space":"'"$SPACE"'"}'
check "call_open without calls" "$(call ana call_open "$open")" '[] 200'
"$stack" stop-app "$T" ana
# The tool opens Ana's space as her app does: her data folder holds the key protector's key.
as_ana() { VOKRA_DATA="$ANA_DATA" HOME="$ANA_DATA/home" "$@"; }
call_msg=$(as_ana "$tool" post-call "$ANA_DATA"/spaces/* "$GENERAL") || check "post-call" "failed" "an id"
as_ana "$tool" post-screen "$ANA_DATA"/spaces/* "$GENERAL" >/dev/null || check "post-screen" "failed" "an id"
"$stack" start-app "$T" ana >/dev/null
check "call_open with the live call" "$(json ana call_open "$open" | jq -c '.[0]|[keys_unsorted,.call.state,.msg]')" \
  '[["call","channel","msg","person"],"live","'"$call_msg"'"]'

# The clean-up of the next start ends both, here and at Eva's.
restart VOKRA_TEST_SESSION_END_MS=500
ended() {  # ended DATA COLUMN
  sqlite3 "$1"/spaces/*/vokra.db "SELECT text, json_extract($2,'\$.state') FROM messages WHERE $2 IS NOT NULL"
}
call_ended() { [ "$(ended "$ANA_DATA" call)" = "Call ended|ended" ]; }
share_ended() { [ "$(ended "$ANA_DATA" screen)" = "Screen sharing ended|ended" ]; }
eventually 3 call_ended
check "call ended by the clean-up" "$(ended "$ANA_DATA" call)" "Call ended|ended"
eventually 3 share_ended
check "share ended by the clean-up" "$(ended "$ANA_DATA" screen)" "Screen sharing ended|ended"
check "call_open after the clean-up" "$(call ana call_open "$open")" '[] 200'
eva_sees() { [ "$(ended "$EVA_DATA" call)" = "Call ended|ended" ] && [ "$(ended "$EVA_DATA" screen)" = "Screen sharing ended|ended" ]; }
eventually 10 eva_sees
check "Eva sees the ended call and share" "$(ended "$EVA_DATA" call) $(ended "$EVA_DATA" screen)" \
  "Call ended|ended Screen sharing ended|ended"

# The media helper's commands, with no helper to take them.
check "call_device" "$(call ana call_device '{"kind":"mic","id":"x"}')" "null 200"
check "call_noise" "$(call ana call_noise '{"level":"high"}')" "null 200"
check "call_test_speaker" "$(call ana call_test_speaker)" "null 200"
check "call_noise with a number" "$(call ana call_noise '{"level":2}')" \
  '"argumento \"level\" de call_noise: invalid type: integer `2`, expected a string" 400'

# The helper's one-shot runs, through a script standing in for it; the update rows while idle.
cat >"$T/h.sh" <<'EOF'
#!/bin/sh
case "$1" in
  list) echo '{"windows":[],"monitors":[{"id":"monitor:0","name":"X","primary":true,"thumb":""}]}' ;;
  probe) echo '{"encoder":"x264","extra":1}'; exit 3 ;;
esac
EOF
chmod +x "$T/h.sh"
restart VOKRA_SCREEN_BIN="$T/h.sh" VOKRA_UPDATE_KIND=
check "screen_sources" "$(call ana screen_sources)" \
  '{"monitors":[{"id":"monitor:0","name":"X","primary":true,"thumb":""}],"windows":[]} 200'
check "screen_caps" "$(call ana screen_caps)" \
  '{"decoder":null,"encoder":"x264","error":null,"helper":true,"os":"linux","portal":false} 200'
printf '#!/bin/sh\n' >"$T/h.sh"
check "screen_sources of a silent helper" "$(call ana screen_sources)" '"EOF while parsing a value at line 1 column 0" 400'
rm "$T/h.sh"
check "screen_sources without a helper" "$(call ana screen_sources)" '"helper: No such file or directory (os error 2)" 400'
check "screen_caps without a helper" "$(call ana screen_caps)" \
  '{"decoder":null,"encoder":null,"error":null,"helper":false,"os":"linux","portal":false} 200'
check "screen_view" "$(call ana screen_view '{"space":"'"$SPACE"'","msg":"m","title":"t","ui":null,"force":false}')" \
  '"not_available" 400'
check "screen_view without force" "$(call ana screen_view '{"space":"'"$SPACE"'","msg":"m","title":"t","ui":null}')" \
  '"argumento \"force\" de screen_view: falta la clave obligatoria" 400'
check "update_state idle" "$(call ana update_state)" '{"installKind":null,"state":"idle"} 200'
check "update_manual idle" "$(call ana update_manual)" "{\"command\":\"sudo dnf install -y ''\",\"path\":\"\"} 200"
check "update_reveal idle" "$(call ana update_reveal)" '"no_update" 400'

# A ready package whose folder name holds a quote, revealed in a file manager double.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile) || { echo "FAIL: dbus-daemon"; exit 1; }
bus_addr=$(sed -n 1p <<<"$bus") bus_pid=$(sed -n 2p <<<"$bus")
DBUS_SESSION_BUS_ADDRESS=$bus_addr /usr/bin/python3 -m dbusmock -l "$T/fm.log" --session org.freedesktop.FileManager1 \
  /org/freedesktop/FileManager1 org.freedesktop.FileManager1 >/dev/null 2>&1 &
mock_pid=$!
mock_up() {
  DBUS_SESSION_BUS_ADDRESS=$bus_addr gdbus call --session --dest org.freedesktop.FileManager1 \
    --object-path /org/freedesktop/FileManager1 --method org.freedesktop.DBus.Mock.AddMethod \
    org.freedesktop.FileManager1 ShowItems ass '' '' >/dev/null 2>&1
}
eventually 10 mock_up || check "file manager double" "not up" "up"
P="$T/it's/v.deb"
mkdir -p "$T/it's" && : >"$P"
ready() { jq -cn --arg p "$1" '{state:"ready",version:"0.6.0",path:$p,notes:"",important:false}'; }
restart VOKRA_UPDATE_KIND=rpm VOKRA_TEST_UPDATE_STATE="$(ready "$P")" DBUS_SESSION_BUS_ADDRESS="$bus_addr"
check "update_state ready" "$(json ana update_state)" \
  "$(jq -cn --arg p "$P" '{important:false,installKind:"rpm",notes:"",path:$p,state:"ready",version:"0.6.0"}')"
cmd=$(json ana update_manual | jq -r .command)
check "update_manual ready" "$cmd" "sudo apt install '$T/it'\\''s/v.deb'"
sh -n -c "$cmd" || check "sh -n of the command" "refused" "accepted"
check "the command's last word" "$(/usr/bin/python3 -c 'import shlex, sys; print(shlex.split(sys.argv[1])[-1])' "$cmd")" "$P"
check "update_reveal ready" "$(call ana update_reveal)" "null 200"
# The URIs of each ShowItems call, their escapes undone.
shown_uris() {
  /usr/bin/python3 - "$T/fm.log" <<'PY'
import re, sys, urllib.parse
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if "ShowItems" in line:
        print(" ".join(urllib.parse.unquote(u) for u in re.findall(r'file://[^" \]]*', line)))
PY
}
check "ShowItems with the file's URI" "$(shown_uris)" "file://$P"

restart VOKRA_UPDATE_KIND=rpm VOKRA_TEST_UPDATE_STATE="$(ready "$T/v.DEB")"
check "update_manual of .DEB" "$(json ana update_manual | jq -r .command)" "sudo dnf install -y '$T/v.DEB'"
restart VOKRA_TEST_UPDATE_STATE='{"state":"downloading","version":"0.6.0","done":1,"total":2}'
check "update_reveal while downloading" "$(call ana update_reveal)" '"no_update" 400'

# The tool's install kind: the variable, the AppImage, the probe's log line, a marker.
check "install-kind of the variable" "$(VOKRA_UPDATE_KIND=nsis VOKRA_LOG=info "$tool" install-kind 2>&1)" "nsis"
check "install-kind of a variable that is no text" \
  "$(env -u APPIMAGE -u FLATPAK_ID VOKRA_UPDATE_KIND=$'\xff' "$tool" install-kind 2>/dev/null)" "none"
check "install-kind of an AppImage" "$(env -u VOKRA_UPDATE_KIND APPIMAGE=/x "$tool" install-kind 2>/dev/null)" "appimage"
out=$(env -u VOKRA_UPDATE_KIND -u APPIMAGE -u FLATPAK_ID VOKRA_LOG=info "$tool" install-kind 2>"$T/kind.err")
check "install-kind of the build tree" "$out" "none"
check "the probe's log line" "$(grep -c 'tipo de instalación: None (Probe { msix: false, windows: false, nsis_uninstaller: false, appimage: false, flatpak: false, marker: None, dpkg_owns: false, rpm_owns: false })' "$T/kind.err")" "1"
check "manual-install" "$(env -u VOKRA_UPDATE_KIND "$tool" manual-install "a'b.rpm" 2>/dev/null)" "sudo dnf install -y 'a'\\''b.rpm'"
mkdir -p "$T/k/bin" "$T/k/share/vokra"
cp "$tool" "$T/k/bin/"
echo deb >"$T/k/share/vokra/install-kind"
check "install-kind of a deb marker" "$(env -u VOKRA_UPDATE_KIND "$T/k/bin/vokra-core-tool" install-kind 2>/dev/null)" "deb"
echo x >"$T/k/share/vokra/install-kind"
check "install-kind of another marker" "$(env -u VOKRA_UPDATE_KIND "$T/k/bin/vokra-core-tool" install-kind 2>/dev/null)" "none"

finish
