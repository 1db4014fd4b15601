# Sourced by the command table's shell tests on tools/e2e/stack.py: the repository's root, the
# stack's script and programs, and tools/e2e/checks.sh (check, eventually, ms, stack_up, finish).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"
