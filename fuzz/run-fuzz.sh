#!/usr/bin/env bash
# run-fuzz.sh FUZZER SEED_DIR SECONDS: runs FUZZER for SECONDS on a scratch copy of its seeds,
# so that the inputs it finds never land in the source tree. Exits non-zero on any finding.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp -r "$seeds"/. "$work/corpus/"
cd "$work"
"$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 corpus
