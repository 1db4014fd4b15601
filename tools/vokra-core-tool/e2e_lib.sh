# Shared by the shell tests of vokra-core-tool (sourced, not run): finds the built tool, makes a
# work folder removed at exit, and counts checks.
#   tool  the program;  work  the folder;  check NAME GOT WANT;  finish (the last command)

tool="$VOKRA_BIN/vokra-core-tool"
if [ ! -x "$tool" ]; then
  echo "no program at $tool (build vokra-core-tool; VOKRA_BIN names its folder)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); }
mismatch() {  # NAME GOT WANT
  echo "MISMATCH $1: got '$2', want '$3'"
  failed=$((failed + 1))
}
check() {  # NAME GOT WANT
  if [ "$2" = "$3" ]; then pass; else mismatch "$1" "$2" "$3"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
