#!/usr/bin/env bash
# Runs scripts/with-pulse and checks its server: the two null sinks, the default source, the
# exit status passed through, and no daemon left behind.
set -u
scripts="$(cd "$(dirname "$0")" && pwd)"
wp=$scripts/with-pulse
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$("$wp" -- sh -c 'echo "server=$PULSE_SERVER"; pactl info; pactl list short sinks; \
  cat "$(dirname "${PULSE_SERVER#unix:}")/pid"')
for want in "Default Sink: test_spk" "Default Source: test_mic.monitor" \
            "test_spk	module-null-sink.c	s16le 2ch 48000Hz" \
            "test_mic	module-null-sink.c	s16le 2ch 44100Hz"; do
  [[ "$out" == *"$want"* ]] || fail "no '$want' in: $out"
done
[[ "$out" == *"server=unix:/"*"/pulse/native"* ]] || fail "PULSE_SERVER: $out"
pid=$(tail -n 1 <<<"$out")
[[ "$pid" =~ ^[0-9]+$ ]] || fail "no pid file: $out"
sleep 0.2
if [ -n "$pid" ] && [ -e "/proc/$pid" ]; then fail "pulseaudio $pid survives"; fi

"$wp" -- sh -c 'exit 7'
[ $? -eq 7 ] || fail "the command's status is not passed through"

"$wp" 2>/dev/null
[ $? -eq 2 ] || fail "no command: not a usage error"

[ $failures -eq 0 ] && echo "with-pulse: all checks passed"
exit $((failures > 0))
