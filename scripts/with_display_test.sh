#!/usr/bin/env bash
# Runs scripts/with-display the ways GUI tests will, and checks that none of the servers any run
# started survives it.
set -u
scripts="$(cd "$(dirname "$0")" && pwd)"
wd=$scripts/with-display
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export WITH_DISPLAY_PIDFILE=$tmp/pids TMPDIR=$tmp/scratch
touch "$WITH_DISPLAY_PIDFILE"
mkdir "$TMPDIR"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# survivors PIDFILE: its servers that still run (a pid since taken by another program does not
# count).
survivors() {
  local name pid comm
  while read -r name pid; do
    read -r comm 2>/dev/null </proc/"$pid"/comm && [ "$comm" = "$name" ] && echo "$name $pid"
  done <"$1"
}

out=$("$wd" --size 800x600 -- xdpyinfo)
[[ "$out" == *"dimensions:    800x600 pixels"* ]] || fail "--size 800x600: $(grep dimensions <<<"$out")"

out=$("$wd" -- sh -c 'xdpyinfo; xprop -root _NET_SUPPORTING_WM_CHECK')
for want in "dimensions:    1600x1000 pixels" "resolution:    96x96 dots per inch" \
            "depth of root window:    24 planes" "_NET_SUPPORTING_WM_CHECK(WINDOW): window id"; do
  [[ "$out" == *"$want"* ]] || fail "default screen: no '$want' in: $out"
done
# CMD reads our stdin and writes to our stderr, which a background job does not do unaided.
out=$(echo from-stdin | "$wd" --no-wm -- sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK; cat >&2' 2>&1)
[[ "$out" != *"window id"* ]] || fail "--no-wm: a window manager runs: $out"
[[ "$out" == *from-stdin* ]] || fail "--no-wm: stdin did not reach stderr through CMD: $out"

out=$("$wd" --dbus -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS"; dbus-send --session --print-reply \
  --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames')
[[ "$out" == unix:* && "$out" == *'string "org.freedesktop.DBus"'* ]] || fail "--dbus: $out"

# CMD's status, also its death by a signal, is ours; the servers go with it.
for c in 'exit 0|0' 'exit 3|3' 'kill -9 $$|137'; do
  WITH_DISPLAY_PIDFILE=$tmp/case "$wd" --dbus -- sh -c "${c%|*}"
  rc=$?
  [ $rc -eq "${c#*|}" ] || fail "sh -c '${c%|*}': exit $rc, want ${c#*|}"
  [ "$(cut -d' ' -f1 "$tmp/case" | LC_ALL=C sort | paste -sd' ')" = "Xvfb dbus-daemon openbox" ] ||
    fail "sh -c '${c%|*}': servers started: $(cat "$tmp/case")"
  left=$(survivors "$tmp/case")
  [ -z "$left" ] || fail "sh -c '${c%|*}': left running: $left"
  cat "$tmp/case" >>"$WITH_DISPLAY_PIDFILE" && rm "$tmp/case"
done

# Ended from outside while CMD still runs: CMD and the servers end too. A background job starts
# with SIGINT ignored, which the subshell undoes; if this test itself started with it ignored,
# nothing can undo that, and with-display rightly ignores INT as well.
signals=TERM
read -r sigign < <(sed -n 's/^SigIgn:\s*//p' /proc/$$/status)
if (( (0x$sigign & 2) == 0 )); then
  signals+=" INT"
else
  echo "with_display_test: SIGINT is ignored here; INT case skipped"
fi
for sig in $signals; do
  rm -f "$tmp/cmd"
  (trap - INT; exec "$wd" --dbus -- sh -c 'echo $$ >"$0"; exec sleep 60' "$tmp/cmd") &
  w=$!
  for ((i = 0; i < 300; i++)); do [ -s "$tmp/cmd" ] && break; sleep 0.05; done
  kill -"$sig" $w
  wait $w
  rc=$?
  [ $rc -eq $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig: exit $rc"
  [ ! -d /proc/"$(cat "$tmp/cmd" 2>/dev/null)" ] || fail "SIG$sig: CMD left running"
done

# Parallel runs each get a display of their own.
for i in 1 2 3; do "$wd" --no-wm -- sh -c 'xdpyinfo >/dev/null && echo "$DISPLAY"' >"$tmp/par$i" & done
wait
displays=$(cat "$tmp"/par? | sort -u | wc -l)
[ "$displays" -eq 3 ] || fail "parallel runs: displays $(cat "$tmp"/par? | paste -sd' ')"

# A server that cannot start gives exit 2 and its own words.
mkdir "$tmp/bin"
printf '#!/bin/sh\necho "Fatal server error: no screens" >&2\nexit 1\n' >"$tmp/bin/Xvfb"
chmod +x "$tmp/bin/Xvfb"
out=$(PATH="$tmp/bin:$PATH" "$wd" -- true 2>&1)
rc=$?
[ $rc -eq 2 ] && [[ "$out" == *"Xvfb could not be started"*"no screens"* ]] ||
  fail "failing Xvfb: exit $rc: $out"

# X11 and D-Bus inside a network namespace of their own.
if "$scripts/netns-run" true 2>/dev/null; then
  out=$("$scripts/netns-run" "$wd" --dbus -- sh -c 'echo $DBUS_SESSION_BUS_ADDRESS')
  [ -n "$out" ] || fail "netns-run: no session bus address"
elif [ "${CI:-}" = "true" ]; then
  fail "netns-run: no network namespace can be made here"
else
  echo "with_display_test: no network namespace can be made here; netns-run case skipped"
fi

left=$(survivors "$WITH_DISPLAY_PIDFILE")
[ -z "$left" ] || fail "left running: $left"
[ -z "$(ls -A "$TMPDIR")" ] || fail "temporary files left: $(ls -A "$TMPDIR")"
[ $failures -eq 0 ] && echo "with-display: all cases pass"
exit $((failures > 0))
