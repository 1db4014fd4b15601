#!/usr/bin/env bash
# The page in vokra-app's own window (WebKitGTK, the vokra-ui: scheme and its exact policy), on a
# stack whose device Ana runs with VOKRA_E2E=adjuntos: the start-up self-test's lines in Ana's
# log, then a screenshot of the screen that shows the sent file's row. Run under scripts/netns-run
# and scripts/with-display.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
shots="$root/build/test-artifacts/ui/selftest_window"
. "$root/tools/e2e/checks.sh"

T=$(mktemp -d)
trap '"$stack" down "$T"; rm -rf "$T"' EXIT
up=$("$stack" up "$T" --display --device ana:admin) || { echo "FAIL: stack.py up"; exit 1; }
eval "$up"
webkit=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
if [ "$(id -u)" -eq 0 ]; then webkit+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1); fi
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana VOKRA_E2E=adjuntos "${webkit[@]}" >/dev/null || { echo "FAIL: start-app"; exit 1; }

log="$T/ana/stderr"
for _ in $(seq 1 600); do
  grep -q "ui: E2E FIN" "$log" && break
  sleep 0.1
done
lines=$(grep -o "ui: E2E .*" "$log")
want="ui: E2E OK arranque
ui: E2E OK img remota rechazada
ui: E2E OK fetch a otra dirección rechazado
ui: E2E OK fetch propio rechazado
ui: E2E OK ws remoto rechazado
ui: E2E OK ws local admitido
ui: E2E OK estilo en línea aplicado
ui: E2E OK adjunto
ui: E2E SHOT adjuntos
ui: E2E FIN BIEN"
check "self-test lines" "$lines" "$want"

mkdir -p "$shots"
if import -window root "$shots/01-window.png"; then
  # The sent file's row is on the screen: its kind badge ("TXT") is a block of a grey that
  # nothing else on this screen is drawn with, some 30 × 19 px less its white letters.
  badge=$(convert "$shots/01-window.png" -alpha off -fill black +opaque "#636A74" -fill white -opaque "#636A74" \
    -format "%[fx:round(mean*w*h)]" info:)
  [ "${badge:-0}" -ge 200 ] || { echo "FAIL: the file row is not on the screenshot (badge pixels: ${badge:-none})"; failures=$((failures + 1)); }
else
  echo "FAIL: import -window root"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  tail -40 "$log"
  exit 1
fi
echo "ok"
