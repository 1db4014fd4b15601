#!/usr/bin/env bash
# The application's small commands on a running stack (tools/e2e/stack.py; run under
# scripts/netns-test): QR codes read back by zbarimg and sized as qrencode sizes them, a page's
# log line, the battery as VOKRA_FAKE_BATTERY says, the start link taken once, the ready report
# (headless: no window to show), links handed to a recording handler, and quitting.
set -u
. "$(dirname "$0")/stack_lib.sh"

for tool in rsvg-convert zbarimg qrencode; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/install-deps)"; exit 1; }
done

stack_up --device ana:admin

# QR: the symbol of "vokra" as a picture, read back.
json ana qr_svg '{"text":"vokra"}' | jq -r . >"$T/q.svg"
check "qr read back" "$(rsvg-convert "$T/q.svg" | zbarimg -q --raw - 2>/dev/null)" vokra
check "qr declaration" "$(head -n 1 "$T/q.svg")" '<?xml version="1.0" encoding="UTF-8"?>'
width() { sed -n 's/.*<svg [^>]*width="\([0-9]*\)".*/\1/p' "$1"; }
check "qr width" "$(width "$T/q.svg")" 435
check "qr of an empty text" "$(json ana qr_svg '{"text":""}' | jq -r . | sed -n 's/.*<svg [^>]*width="\([0-9]*\)".*/\1/p')" 435
check "qr too long" "$(call ana qr_svg '{"text":"'"$(printf 'a%.0s' $(seq 2950))"'"}')" '"Input data too large" 400'

# Every length from 1 to 700: qrencode's symbol size (at L where M needs version 17 or more);
# every seventh symbol, and the last, read back by one zbarimg. One process asks them all.
mkdir "$T/qr"
read -r wrong widths < <(python3 - "$VOKRA_STACK/ana/info" "$T/qr" <<'PY'
import json, re, subprocess, sys, urllib.request
info = json.load(open(sys.argv[1]))
out, wrong, widths = sys.argv[2], [], []
for n in range(1, 701):
    text = "a" * n
    req = urllib.request.Request("http://127.0.0.1:%d/ipc/qr_svg" % info["port"], method="POST",
                                 data=json.dumps({"text": text}).encode(),
                                 headers={"Authorization": "Bearer " + info["token"]})
    svg = json.loads(urllib.request.urlopen(req, timeout=30).read())
    size = lambda level: subprocess.run(["qrencode", "-m", "0", "-l", level, "-t", "ASCII", "-o", "-", text],
                                        capture_output=True, text=True).stdout.count("\n")
    N = size("M")
    if N >= 85:
        N = size("L")
    s = max(2, 440 // (N + 8))
    w = int(re.search(r'<svg [^>]*width="(\d+)"', svg).group(1))
    if w != s * (N + 8):
        wrong.append("%d:%d" % (n, w))
    if w not in widths:
        widths.append(w)
    if n % 7 == 1 or n == 700:
        open("%s/%d.svg" % (out, n), "w").write(svg)
print(",".join(wrong) or "-", ",".join(map(str, widths)))
PY
)
check "qr sizes of 1 to 700 letters" "$wrong" "-"
shown=$(cd "$T/qr" && ls ./*.svg | sort -t/ -k2 -n)
for f in $shown; do rsvg-convert "$T/qr/$f" -o "$T/qr/${f%.svg}.png"; done
read_back=$(cd "$T/qr" && zbarimg -q --raw $(for f in $shown; do echo "${f%.svg}.png"; done) 2>/dev/null |
  awk '{ print length($0) }' | tr '\n' ' ')
check "qr texts read back" "$read_back" "$(for f in $shown; do f=${f#./}; printf '%s ' "${f%.svg}"; done)"
widths=" ${widths//,/ } "
for w in 435 429 407 390 356; do
  case " $widths " in *" $w "*) ;; *) check "qr width $w among the sizes" "$widths" "… $w …" ;; esac
done

# The page's log line: 300 characters kept.
long=$(printf 'é%.0s' $(seq 301))
kept=$(printf 'é%.0s' $(seq 300))
check "ui_log" "$(call ana ui_log '{"msg":"'"$long"'"}')" "null 200"
check "ui_log line" "$(grep -c "ui: $kept\$" "$ANA_DATA/stderr")" 1

# The battery: the variable alone decides when set.
for pair in "1 true" "0 false" " false" "yes false"; do
  value=${pair% *} want=${pair##* }
  "$stack" stop-app "$T" ana
  "$stack" start-app "$T" ana "VOKRA_FAKE_BATTERY=$value" || { echo "FAIL: start-app"; exit 1; }
  check "has_battery with '$value'" "$(call ana has_battery)" "$want 200"
done

# The start link: taken once. The ready report answers null.
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana -- "vokra://join#abc" || { echo "FAIL: start-app with a link"; exit 1; }
check "take_link" "$(call ana take_link)" '"vokra://join#abc" 200'
check "take_link again" "$(call ana take_link)" "null 200"
check "ready" "$(call ana ready)" "null 200"

# Links: https, mailto and tel go to a recording handler; the rest is refused, unrecorded.
home="$ANA_DATA/home"
mkdir -p "$home/.local/share/applications" "$home/.config"
record="$T/opened"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' "$record" >"$T/recorder"
chmod +x "$T/recorder"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n' \
  "$T/recorder" >"$home/.local/share/applications/recorder.desktop"
printf '[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\nx-scheme-handler/tel=recorder.desktop\n' \
  >"$home/.config/mimeapps.list"
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana || { echo "FAIL: start-app"; exit 1; }
check "open_url https" "$(call ana open_url '{"url":"  https://example.org/a?b  "}')" "null 200"
check "opening logged" "$(grep -c 'enlace abierto (https://example.org) con el sistema' "$ANA_DATA/stderr")" 1
long_url="https://example.org/$(printf 'a%.0s' $(seq 8173))"
for bad in "https://u:p@example.org" "ftp://x" "file:///etc/passwd" "tel:12345" "mailto:@x" "$long_url" \
           'https://example.org/a\nb'; do
  check "open_url ${bad:0:40}" "$(call ana open_url '{"url":"'"$bad"'"}')" '"url" 400'
done
check "open_url tel" "$(call ana open_url '{"url":"tel:123456"}')" "null 200"
check "open_url mailto" "$(call ana open_url '{"url":"mailto:a@b"}')" "null 200"
for _ in $(seq 50); do [ "$(wc -l <"$record" 2>/dev/null || echo 0)" -ge 3 ] && break; sleep 0.1; done
sleep 0.3
check "recorded" "$(sort "$record" 2>/dev/null | tr '\n' ' ')" "https://example.org/a?b mailto:a@b tel:123456 "

# Quitting: the answer (or the connection closing), and the app gone with 0 within 3 s.
pid=$(cat "$ANA_DATA/pid")
got=$(call ana quit_app 2>/dev/null)
case "$got" in "null 200" | "") ;; *) check "quit_app" "$got" "null 200" ;; esac
gone=no
for _ in $(seq 30); do
  if ! kill -0 "$pid" 2>/dev/null; then gone=yes; break; fi
  sleep 0.1
done
check "app ended within 3 s" "$gone" yes
check "no crash at the end" "$(grep -c -E 'AddressSanitizer|runtime error' "$ANA_DATA/stderr")" 0

finish
