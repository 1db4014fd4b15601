#!/usr/bin/env bash
# ui_assets_e2e_test.sh DIST: the embedded front-end against the Vite output it was built from:
# the policy's script hashes as openssl computes them, every asset's served and stored bytes
# (undone by the brotli program) equal to its file, a path not in the table refused.
set -euo pipefail

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
dist=$1

policy=$("$tool" ui-csp)
want_hashes=$(for f in "$dist"/assets/*.js; do
  printf "'sha256-%s'\n" "$(openssl dgst -sha256 -binary "$f" | base64 -w0)"
done | LC_ALL=C sort)
script_src=$(printf '%s\n' "$policy" | tr ';' '\n' | sed -n 's/^ *script-src //p')
got_hashes=$(printf '%s\n' "$script_src" | tr ' ' '\n' | grep "^'sha256-")
check "hash list" "$got_hashes" "$want_hashes"
check "script-src begins with 'self'" "${script_src%% *}" "'self'"
head="base-uri 'none'; connect-src ipc: http://ipc.localhost ws://127.0.0.1:*; default-src 'self'; font-src 'self' data:; form-action 'none'; img-src 'self' data: blob: thumb: http://thumb.localhost; media-src 'self' blob: data:; object-src 'none'; script-src 'self' "
check "policy head" "${policy:0:${#head}}" "$head"
check "policy tail" "${policy##*; }" "style-src 'self' 'unsafe-inline'"
with_nonce=$("$tool" ui-csp --nonce abc)
check "nonce closes script-src" "$with_nonce" "${policy/; style-src/ \'nonce-abc\'; style-src}"

listed=0
while read -r path type stored served; do
  listed=$((listed + 1))
  file="$dist$path"
  check "$path size" "$served" "$(stat -c %s "$file")"
  "$tool" ui-asset "$path" >"$work/served"
  check "$path served" "$(cmp -s "$work/served" "$file" && echo same)" same
  "$tool" ui-asset --stored "$path" >"$work/stored"
  check "$path stored size" "$(stat -c %s "$work/stored")" "$stored"
  brotli -d -c "$work/stored" >"$work/undone"
  check "$path stored" "$(cmp -s "$work/undone" "$file" && echo same)" same
  case "$path" in
    *.html) check "$path type" "$type" text/html ;;
    *.js) check "$path type" "$type" text/javascript ;;
  esac
done < <("$tool" ui-assets)
check "every file listed" "$listed" "$(find "$dist" -type f | wc -l)"

set +e
"$tool" ui-asset /nope >/dev/null 2>"$work/err"
rc=$?
set -e
check "unknown asset exit" "$rc" 1
check "unknown asset text" "$(cat "$work/err")" "no such asset"
finish
