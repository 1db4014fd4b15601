#!/usr/bin/env bash
# Name hashes against b3sum over the label and the normalised name written here by hand.
set -euo pipefail
TOOL="${VOKRA_BIN:-build/bin}/vokra-core-tool"
fail() { echo "FAIL: $*" >&2; exit 1; }
check_hash() {  # check_hash NAME NORMALISED
  local want; want=$(printf 'vokra name|%s' "$2" | b3sum --no-names | cut -c1-16)
  [ "$("$TOOL" name-hash "$1")" = "$want" ] || fail "name-hash '$1'"
}
check_hash 'Acme Inc.' acmeinc
check_hash 'Café Olé-2' caféolé2
check_hash 'ΟΔΟΣ' οδοσ
[ "$("$TOOL" name-hash 'Acme Inc.')" = e1f1c108c2bd84bd ] || fail "Acme Inc."
[ "$("$TOOL" name-hash 'Café Olé-2')" = c05fb47d44cced06 ] || fail "Café Olé-2"
[ "$("$TOOL" names-close 'Nova' 'Novatec')" = true ] || fail "Nova"
[ "$("$TOOL" names-close 'Sol' 'Sal')" = false ] || fail "Sol"
echo ok
