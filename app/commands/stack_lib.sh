# Sourced by the command table's shell tests on tools/e2e/stack.py (after setting nothing):
#   check WHAT GOT WANT      counts a failure when GOT is not WANT
#   eventually SECONDS CMD…  true once CMD succeeds, retried every 0.1 s
#   stack_up ARG…            a stack in a fresh folder $T (ended on exit), its variables and call.sh
#   finish                   "ok", or the failures and the stack's last log lines, as the exit status
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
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

stack_up() {
  T=$(mktemp -d)
  trap '"$stack" down "$T"; rm -rf "$T"' EXIT
  local up
  up=$("$stack" up "$T" "$@") || { echo "FAIL: stack.py up $*"; exit 1; }
  eval "$up"
  . "$root/tools/e2e/call.sh"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s); the stack's logs:"
    tail -n 5 "$T"/*/stderr
    grep -h -A 30 "ERROR: AddressSanitizer" "$T"/*/stderr | cut -c 1-200
    exit 1
  fi
  echo ok
}
