# Sourced by end-to-end shell tests for their checks:
#   check WHAT GOT WANT   counts a failure (and prints both sides) when GOT is not WANT
#   eventually SECONDS CMD...   true once CMD succeeds, tried every 0.1 s
#   prints WANT CMD...    true when CMD's output is WANT; wait on an output with
#                         `eventually 5 prints WANT CMD...`, since `eventually 5 test "$(CMD)" = WANT`
#                         reads CMD once, before the first try, and never again
#   prints_some CMD...    true when CMD prints anything
#   ms                    the clock in milliseconds
#   stack_up ARGS...      a new stack (stack.py up ARGS) in a new folder $T, taken down and
#                         removed at exit, its variables set and call.sh sourced; needs $root
#                         (the repository) and $stack (stack.py)
#   finish [DIR]          prints the failures' count, the last lines of DIR/*/stderr (DIR is $T
#                         when left out) and any sanitizer report there, then exits 1; "ok" and
#                         exit 0 when nothing failed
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

prints() {
  local want=$1
  shift
  [ "$("$@")" = "$want" ]
}

prints_some() { [ -n "$("$@")" ]; }

finish() {
  local dir=${1:-$T}
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s); the stack's logs:"
    tail -n 5 "$dir"/*/stderr
    grep -h -A 30 "ERROR: AddressSanitizer" "$dir"/*/stderr | cut -c 1-200
    exit 1
  fi
  echo ok
}

stack_up() {
  T=$(mktemp -d)
  trap '"$stack" down "$T"; rm -rf "$T"' EXIT
  local up
  up=$("$stack" up "$T" "$@") || { echo "FAIL: stack.py up"; exit 1; }
  eval "$up"
  . "$root/tools/e2e/call.sh"
}
