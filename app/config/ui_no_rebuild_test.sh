#!/usr/bin/env bash
# ui_no_rebuild_test.sh NINJA BUILD_DIR: once the page is built and app/ui is unchanged, the
# build plan holds neither `npm ci` nor a Vite build (a step that always ran would cost every
# build of the programs its half minute and change the embedded assets under a test run).
set -euo pipefail
ninja=$1
dir=$2
# A dry run first re-checks CMake's globbed folders, which it can only assume changed, and then
# stops. The plan is read from a copy of the build file without its regeneration edge.
plan_file=$(mktemp)
trap 'rm -f "$plan_file"' EXIT
awk '/^build build\.ninja:/ { skip = 1; next } skip && /^ / { next } { skip = 0; print }' \
  "$dir/build.ninja" >"$plan_file"
plan=$("$ninja" -C "$dir" -f "$plan_file" -n -v)
if hits=$(printf '%s\n' "$plan" | grep -E -- ' ci --no-audit|vite build'); then
  printf 'FAIL: the build would run the front-end tools again with no change in app/ui:\n%s\n' "$hits"
  exit 1
fi
echo "ui_no_rebuild: ok"
