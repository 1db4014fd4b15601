# Sourced by end-to-end shell tests for their checks:
#   check WHAT GOT WANT   counts a failure (and prints both sides) when GOT is not WANT
#   eventually SECONDS CMD...   true once CMD succeeds, tried every 0.1 s
#   ms                    the clock in milliseconds
#   finish DIR            prints the failures' count and the last lines of DIR/*/stderr, then
#                         exits 1; "ok" and exit 0 when nothing failed
failures=0

check() {
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

ms() { echo $(($(date +%s%N) / 1000000)); }

eventually() {
  local until=$(($(ms) + $1 * 1000))
  shift
  while ! "$@"; do
    [ "$(ms)" -ge "$until" ] && return 1
    sleep 0.1
  done
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s); the stack's logs:"
    tail -n 5 "$1"/*/stderr
    exit 1
  fi
  echo ok
}
