# Sourced by end-to-end shell tests after `eval "$(tools/e2e/stack.py up DIR ...)"`:
#   call D CMD [JSON]   one command of D's app; prints the body, a space and the HTTP status
#   json D CMD [JSON]   the same, the body only
# JSON is the body as the bridge takes it (default {}); anything that is no JSON object goes as
# raw bytes. The port and token are read from the stack's folder ($VOKRA_STACK/D/info) on every
# call, so a restarted app is reached at its new port.

_vokra_call() {
  local dev="$1" cmd="$2" body info port token
  body="${3-"{}"}"
  info="${VOKRA_STACK:?call.sh: VOKRA_STACK unset (eval the output of stack.py up)}/$dev/info"
  if [ ! -r "$info" ]; then
    echo "call.sh: $dev's app is not running" >&2
    return 1
  fi
  port=$(jq -r .port "$info") && token=$(jq -r .token "$info") || return 1
  curl -sS --max-time 60 -X POST -H "Authorization: Bearer $token" --data-binary "$body" \
    -w ' %{http_code}' "http://127.0.0.1:$port/ipc/$cmd"
}

call() {
  local out
  out=$(_vokra_call "$@") || return 1
  printf '%s\n' "$out"
}

json() {
  local out
  out=$(_vokra_call "$@") || return 1
  printf '%s\n' "${out% *}"
}
