#!/usr/bin/env bash
# Eva views Ana's live share (Ana's screen_start of a synthetic 1280x720 source, bound and
# announced on loopback), one case a run, each on a stack of its own, under scripts/netns-run and
# scripts/with-display --dbus:
#   live   the real viewer window: found by its title, a picture with the synthetic red square,
#          Ana's view of Eva's reports; the window closed, then opened again
#   stop   the fake viewer: Ana's screen_stop tells it the end, the session stays until the
#          window closes, then the helper is killed; the message answers "ended"
#   drop   the fake viewer: Ana's host port dropped, lost, then live again with frames; dropped
#          again and the share stopped meanwhile, ended at the first retry
#   nokey  a fake viewer that never reads and Ana's fake share helper: the frames Eva drops come
#          back to Ana's helper as key requests while both apps go on answering
set -u
case_name=${1:?usage: view_share_e2e_test.sh live|stop|drop|nokey}
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
[ -n "${DISPLAY:-}" ] || { echo "FAIL: run under scripts/with-display"; exit 1; }
fake="$root/tools/fake-helper/fake_helper.py"

webkit=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
if [ "$(id -u)" -eq 0 ]; then webkit+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1); fi
ana_env=(VOKRA_SCREEN_BIND=127.0.0.1:0 VOKRA_SCREEN_LOOPBACK=1 VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN=
         VOKRA_SCREEN_VAAPI_DEVICE=/nonexistent "${webkit[@]}")
eva_env=(VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= LIBGL_ALWAYS_SOFTWARE=1 "${webkit[@]}")
T0=$(mktemp -d)  # the fake helpers' logs and scripts' files, made before the stack
case "$case_name" in
  live) ;;
  stop)  # a window that stays after its input ends, closed when the test says so
    eva_env+=(VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_LOG="$T0/viewer.log"
              FAKE_HELPER_SCRIPT='[{"ignore_eof":true},{"wait_file":"'"$T0"'/close"},{"line":"{\"ev\":\"closed\"}"}]') ;;
  drop) eva_env+=(VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_LOG="$T0/viewer.log") ;;
  nokey) eva_env+=(VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_LOG="$T0/viewer.log" FAKE_HELPER_SCRIPT='[{"no_read":true}]')
    # About 20 s of key frames at 30 a second, then the stop.
    ana_env+=(VOKRA_SCREEN_BIN="$fake" FAKE_HELPER_LOG="$T0/share.log"
              FAKE_HELPER_SCRIPT='[{"emit":{"ev":"ready","source":"monitor","area":{"x":0,"y":0,"w":1280,"h":720},"w":1280,"h":720,"encoder":"fake"}},{"repeat":600,"every_ms":33,"steps":[{"video":{"len":20000,"key":true,"w":1280,"h":720}}]}]') ;;
  *) echo "FAIL: unknown case $case_name"; exit 2 ;;
esac
up_args=(--display --device ana:admin --device eva:member)
for e in "${ana_env[@]}"; do up_args+=(--env "ana:$e"); done
for e in "${eva_env[@]}"; do up_args+=(--env "eva:$e"); done
stack_up "${up_args[@]}"
trap '"$stack" down "$T"; rm -rf "$T" "$T0"' EXIT

space_folder() {  # space_folder DATA: the folder of $SPACE in a device's data folder
  echo "$1/$(jq -r --arg s "$SPACE" '.spaces[] | select(.id == $s) | .dir' "$1/spaces.json")"
}
record() { sqlite3 "$(space_folder "$ANA_DATA")/vokra.db" "SELECT screen FROM messages WHERE id = '$1'"; }
eva_has() { sqlite3 "$(space_folder "$EVA_DATA")/vokra.db" "SELECT count(*) FROM messages WHERE id = '$1'" | grep -qx 1; }
START() {
  call ana screen_start "$(jq -nc --arg s "$SPACE" --arg c "$GENERAL" \
    '{space:$s, channel:$c, source:"fake:1280x720", text:"Comparto", endedText:"Terminado"}')"
}
VIEW() {
  call eva screen_view '{"space":"'"$SPACE"'","msg":"'"$M"'","title":"Pantalla de Ana","ui":{"connecting":"Conectando"},"force":false}'
}
share() {  # share: Ana's share started, M its message, PORT her host's loopback port, in Eva's store
  local out
  out=$(START)
  check "START" "${out##* }" "200"
  M=$(jq -r .msg <<<"${out% *}")
  PORT=$(record "$M" | jq -r '[.addrs[] | select(startswith("127.0.0.1:"))][0] // "" | sub(".*:"; "")')
  eventually 10 eva_has "$M" || check "M in Eva's store" "absent" "present"
}
viewers() { json ana screen_state | jq '.viewers | length'; }
no_viewer() { [ "$(viewers)" = 0 ]; }
# Eva's viewer processes (her window's web processes are children of her app too).
eva_helpers() {
  for p in $(cat /proc/"$(cat "$T/eva/pid")"/task/*/children 2>/dev/null); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qE 'vokra-screen view|fake_helper.py view' && echo "$p"
  done
}
gone() { [ ! -e "/proc/$1" ] || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
# The fake viewer's log: its frames, its commands as compact JSON lines.
frames() { jq -c 'select(.kind == 1)' "$T0/viewer.log" 2>/dev/null | wc -l; }
frames_over() { [ "$(frames)" -gt "$1" ]; }
commands() { jq -c 'select(.kind == 2) | .json' "$T0/viewer.log" 2>/dev/null; }
has_command() { commands | grep -qxF "$1"; }
# The commands after the first one equal to $1, then has_after A B: B after A's last.
after_last() { commands | awk -v a="$1" '$0 == a { n = NR } END { print n + 0 }'; }
has_after() {  # has_after A B: B comes after A's last appearance
  local n
  n=$(after_last "$1")
  [ "$n" -gt 0 ] && commands | tail -n +"$((n + 1))" | grep -qxF "$2"
}
ok='{"ok":true,"reach":"loopback","route":"direct"} 200'

live() {
  share
  "$stack" mark "$T" ana
  check "VIEW" "$(VIEW)" "$ok"
  # xdotool's search does not match the title's middle dot; its own name does.
  window() {
    local w
    for w in $(xdotool search --name '^Pantalla de Ana ' 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Pantalla de Ana · Vokra" ] && { echo "$w"; return; }
    done
  }
  has_window() { [ -n "$(window)" ]; }
  eventually 5 has_window || true
  local win
  win=$(window)
  check "the viewer's window" "$([ -n "$win" ] && echo found)" "found"
  # The synthetic picture's red square: a run of 40 pixels near (220,40,40) in some row.
  # A window under the apps' own would come back with their part black: it goes on top first.
  red() {
    xdotool windowraise "$win" 2>/dev/null
    import -window "$win" -depth 8 "$T/shot.ppm" 2>/dev/null && python3 - "$T/shot.ppm" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# P6 header: magic, width, height, maxval, each separated by white space.
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    start = pos
    while not data[pos:pos + 1].isspace():
        pos += 1
    fields.append(data[start:pos])
w, h = int(fields[1]), int(fields[2])
px = data[pos + 1:]
near = lambda i: abs(px[i] - 220) <= 30 and abs(px[i + 1] - 40) <= 30 and abs(px[i + 2] - 40) <= 30
for y in range(h):
    run = 0
    for x in range(w):
        run = run + 1 if near((y * w + x) * 3) else 0
        if run >= 40:
            sys.exit(0)
sys.exit(1)
PY
  }
  if [ -n "$win" ]; then
    eventually 10 red || check "the red square in the window" "absent" "a run of 40 red pixels"
  fi
  "$stack" wait-event "$T" ana screen '[.viewers[]? | .lat_ms | numbers] | length > 0' 5 >/dev/null ||
    check "Ana's screen event with Eva's lat_ms" "none" "a number"
  # The latencies Eva's viewer reports over a few more seconds, for the record.
  sleep 6
  "$stack" events "$T" ana screen | jq '.data.viewers[]? | .lat_ms | numbers' | sort -n >"$T/lat"
  local n
  n=$(wc -l <"$T/lat")
  [ "$n" -gt 0 ] && echo "FIGURE lat_ms: $n reports, median $(sed -n "$(((n + 1) / 2))p" "$T/lat")," \
    "p95 $(sed -n "$(((n * 95 + 99) / 100))p" "$T/lat")"
  # Each of the viewer's reports as Eva's app logged it, one a second.
  sed -n 's/.*informe del espectador \({.*}\) rtt=.*/\1/p' "$T/eva/stderr" | jq '.lat_ms | numbers' | sort -n >"$T/lat"
  n=$(wc -l <"$T/lat")
  [ "$n" -gt 0 ] && echo "FIGURE lat_ms in Eva's log: $n reports, median $(sed -n "$(((n + 1) / 2))p" "$T/lat")," \
    "p95 $(sed -n "$(((n * 95 + 99) / 100))p" "$T/lat")"

  # Closing the window: Ana's host hears the departure, the process ends, a new window opens.
  local pid
  pid=$(eva_helpers)
  check "one viewer process" "$(wc -w <<<"$pid")" "1"
  xdotool windowclose "$win"
  eventually 1 no_viewer || check "Ana's viewers after the close" "$(viewers)" "0"
  eventually 1 grep -q "se fue" "$T/ana/stderr" || check "the departure in Ana's log" "absent" "se fue"
  eventually 1 gone "$pid" || check "the viewer after the close" "running" "gone"
  check "VIEW again" "$(VIEW)" "$ok"
  eventually 5 has_window || check "a new window" "none" "found"
  local again
  again=$(eva_helpers)
  check "a new viewer process" "$([ -n "$again" ] && [ "$again" != "$pid" ] && echo new)" "new"
}

stop_case() {
  share
  check "VIEW" "$(VIEW)" "$ok"
  eventually 10 frames_over 0 || check "frames to the viewer" "0" "some"
  local pid
  pid=$(eva_helpers)
  check "screen_stop" "$(call ana screen_stop)" "null 200"
  eventually 5 has_command '{"ev":"ended"}' || check "the viewer told the end" "$(commands | tail -3)" '{"ev":"ended"}'
  sleep 1
  check "the session stays while the window is open" "$(gone "$pid" && echo gone || echo running)" "running"
  check "VIEW while it stays" "$(VIEW)" '{"already":true,"ok":true} 200'
  local closed
  closed=$(ms)
  touch "$T0/close"
  eventually 3 gone "$pid" || check "the viewer after its close" "running" "killed"
  local took=$(($(ms) - closed))
  [ "$took" -ge 300 ] || check "killed 300 ms after the close" "$took ms" ">= 300 ms"
  check "VIEW after screen_stop" "$(VIEW)" '"ended" 400'
}

drop_case() {
  share
  check "VIEW" "$(VIEW)" "$ok"
  eventually 10 frames_over 0 || check "frames to the viewer" "0" "some"
  check "Ana's host port" "$([ -n "$PORT" ] && echo known)" "known"
  "$root/scripts/lab-net" drop "$PORT"
  eventually 12 has_command '{"ev":"lost"}' || check "lost while dropped" "$(commands | tail -3)" '{"ev":"lost"}'
  "$root/scripts/lab-net" clear
  local before
  eventually 8 has_after '{"ev":"lost"}' '{"ev":"live"}' || check "live after the clear" "$(commands | tail -3)" '{"ev":"live"}'
  before=$(frames)
  eventually 5 frames_over "$before" || check "frames after live" "none" "more"
  grep -q "pantalla: conexión perdida (" "$T/eva/stderr" || check "the loss in Eva's log" "absent" "present"

  # Lost again, and the share ends meanwhile: the first retry finds it ended.
  "$root/scripts/lab-net" drop "$PORT"
  eventually 12 has_after '{"ev":"live"}' '{"ev":"lost"}' || check "lost again" "$(commands | tail -3)" '{"ev":"lost"}'
  check "screen_stop during the drop" "$(call ana screen_stop)" "null 200"
  "$root/scripts/lab-net" clear
  eventually 8 has_after '{"ev":"lost"}' '{"ev":"ended"}' || check "ended at the retry" "$(commands | tail -3)" '{"ev":"ended"}'
  check "not live again" "$(has_after '{"ev":"lost"}' '{"ev":"live"}' && echo live)" ""
}

nokey_case() {
  share
  check "VIEW" "$(VIEW)" "$ok"
  keys() { jq -c 'select(.line) | .line' "$T0/share.log" 2>/dev/null | grep -c '^{"cmd":"key"}$'; }
  keys_over() { [ "$(keys)" -gt "$1" ]; }
  eventually 10 keys_over 0 || check "key requests to Ana's helper" "0" "some"
  local k0 t0 k1 t1
  k0=$(keys) t0=$(ms)
  sleep 6
  k1=$(keys) t1=$(ms)
  local most=$(((t1 - t0) / 400 + 1))
  [ $((k1 - k0)) -ge 1 ] || check "key requests go on" "$((k1 - k0))" "at least 1"
  [ $((k1 - k0)) -le "$most" ] || check "at most one key request per 400 ms" "$((k1 - k0)) in $((t1 - t0)) ms" "<= $most"
  check "Ana's host keeps its viewer" "$(viewers)" "1"
  local begun out
  begun=$(ms)
  out=$(call eva call_state)
  check "Eva's call_state" "${out##* }" "200"
  [ $(($(ms) - begun)) -lt 1000 ] || check "call_state within 1 s" "$(($(ms) - begun)) ms" "< 1000 ms"
  check "one viewer process" "$(eva_helpers | wc -l)" "1"
}

case "$case_name" in
  live) live ;;
  stop) stop_case ;;
  drop) drop_case ;;
  nokey) nokey_case ;;
esac
finish
