#!/usr/bin/env bash
# Runs scripts/check-layers on a tiny tree of its own: clean, then with one include added per case.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# One file a folder, each including what its layer allows, tests and testing/ folders included.
make_tree() (
  rm -rf "$tmp/tree" && mkdir -p "$tmp/tree" && cd "$tmp/tree" || exit 1
  mkdir -p base/errors net/socket net/testing core/client call screen link app media-audio \
           screen-helper tools/testing bench fuzz docs
  echo '#pragma once' >base/errors/error.h
  printf '#include "base/errors/error.h"\n' >net/socket/socket.h
  printf '#include "net/socket/socket.h"\n#include <core/client/client.h>\n' >net/socket/socket_test.cc
  printf '#include "net/socket/socket.h"\n' >net/testing/peer.h
  printf '#include "net/socket/socket.h"\n#include "base/errors/error.h"\n' >core/client/client.h
  printf '#include "screen/share.h"\n#include "net/socket/socket.h"\n' >call/call.h
  printf '#include "net/socket/socket.h"\n' >screen/share.h
  printf '#include "core/client/client.h"\n' >link/link.h
  printf '#include "call/call.h"\n#include "screen/share.h"\n' >app/main.cc
  printf '#include "net/socket/socket.h"\n#include "screen-helper/capture.h"\n' >media-audio/audio.c
  printf '#include "media-audio/audio.h"\n' >screen-helper/capture.h
  printf '#include "app/main.h"\n#include "media-audio/audio.h"\n' >tools/testing/anchor.h
  printf '#include "tools/testing/anchor.h"\n' >bench/app_bench.cc
  printf '#include "tools/testing/anchor.h"\n' >fuzz/socket_fuzz.cc
  echo 'notes' >docs/layers.md
)

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# From its own place, with no --root, from another working directory.
make_tree
mkdir -p "$tmp/tree/scripts" && cp "$here/check-layers" "$tmp/tree/scripts/"
out=$(cd / && "$tmp/tree/scripts/check-layers" 2>&1)
rc=$?
[ $rc -eq 0 ] && [ -z "$out" ] || fail "clean tree: exit $rc, output: $out"

# file | line appended | expected exit
cases='
net/socket/socket.cc          | #include "core/client/client.h"      | 1
net/socket/socket_test.cc     | #include "core/client/client.h"      | 1
net/testing/peer.h            |   #  include "core/client/client.h"  | 1
base/errors/error.h           | #include "net/socket/socket.h"       | 1
core/client/client.cc         | #include "tools/testing/anchor.h"    | 1
app/main.cc                   | #include "bench/app_bench.h"         | 1
screen/share.h                | #include "call/call.h"               | 1
call/call.h                   | #include "core/client/client.h"      | 1
screen/share.h                | #include "core/client/client.h"      | 1
call/call.h                   | #include "app/main.h"                | 1
link/link.h                   | #include "call/call.h"               | 1
screen-helper/capture.h       | #include "core/client/client.h"      | 1
tools/testing/anchor.h        | #include "fuzz/socket_fuzz.h"        | 1
search/index.cc               | // a folder on no layer              | 1
net/socket/socket.cc          | #include <core/client/client.h>      | 0
net/socket/socket.cc          | // #include "core/client/client.h"   | 0
net/socket/socket.cc          | #include "socket_impl.h"             | 0
docs/layers.md                | #include "core/client/client.h"      | 0
build-asan/net/generated.cc   | #include "tools/testing/anchor.h"    | 0
'
while IFS='|' read -r file line want; do
  file=$(echo $file) want=$(echo $want) line=${line# } line=${line%"${line##*[! ]}"}
  [ -n "$file" ] || continue
  make_tree
  mkdir -p "$tmp/tree/$(dirname "$file")"
  echo "$line" >>"$tmp/tree/$file"
  out=$("$here/check-layers" --root "$tmp/tree" 2>&1)
  rc=$?
  if [ $rc -ne "$want" ]; then
    fail "$file + '$line': exit $rc, want $want; output: $out"
  elif [ "$want" -eq 1 ] && [[ "$out" != *"${file%%/*}/"* ]]; then
    fail "$file + '$line': output does not name it: $out"
  elif [ "$want" -eq 1 ] && [[ "$file" != search/* ]] &&
       { [[ "$out" != "$file:"[0-9]*": "* ]] || [[ "$out" == *$'\n'* ]]; }; then
    fail "$file + '$line': want the one report $file:LINE, got: $out"
  fi
done <<<"$cases"

# The project's own tree, in a scratch copy: clean as it is, and caught once net/ climbs.
repo="$here/.."
mkdir -p "$tmp/repo"
(cd "$repo" && git ls-files -z 2>/dev/null | xargs -0 cp --parents -t "$tmp/repo" 2>/dev/null) ||
  (cd "$repo" && cp -r base net core tools bench fuzz scripts "$tmp/repo/")
out=$("$here/check-layers" --root "$tmp/repo" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "the project's tree: exit $rc, output: $out"
echo '#include "core/client/client.h"' >>"$tmp/repo/net/quic/stream.h"
out=$("$here/check-layers" --root "$tmp/repo" 2>&1)
rc=$?
[ $rc -eq 1 ] && [[ "$out" == "net/quic/stream.h:"* ]] ||
  fail "the project's tree with net/ including the client: exit $rc, output: $out"

[ $failures -eq 0 ] && echo "check-layers: all cases pass"
exit $((failures > 0))
