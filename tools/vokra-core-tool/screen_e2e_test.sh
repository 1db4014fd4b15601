#!/usr/bin/env bash
# The screen commands of vokra-core-tool: the internet settings made from the environment, the
# candidates worth trying, and route classes. With --netns (inside a namespace of the test's
# own, whose only interface is loopback) also the addresses a listener announces.
set -u
. "$(dirname "$0")/e2e_lib.sh"

if [ "${1:-}" = --netns ]; then
  check "nothing but loopback" "$("$tool" local-addrs 5000)" ""
  check "loopback when asked" "$(VOKRA_SCREEN_LOOPBACK=1 "$tool" local-addrs 5000)" "127.0.0.1:5000"
  check "loopback flag exactly 1" "$(VOKRA_SCREEN_LOOPBACK=true "$tool" local-addrs 5000)" ""
  ip addr add 198.18.0.1/32 dev lo
  check "other before loopback" "$(VOKRA_SCREEN_LOOPBACK=1 "$tool" local-addrs 5000 | tr '\n' ' ')" \
    "198.18.0.1:5000 127.0.0.1:5000 "
  check "loopback route" "$("$tool" screen-route 127.0.0.1:5000)" "loopback"
  finish
  exit
fi

pin=$(printf '%064d' 7 | tr 0 a)
check "screen-env in test mode" \
  "$(env -u VOKRA_SCREEN_TEST VOKRA_DATA= VOKRA_SCREEN_RELAYS="ws://127.0.0.1:9/marvoth/v1@$pin" \
       VOKRA_SCREEN_STUN=127.0.0.1:3478 VOKRA_SCREEN_FORCE_RELAY=1 "$tool" screen-env)" \
  "{\"relays\":[{\"url\":\"ws://127.0.0.1:9/marvoth/v1\",\"label\":\"custom\",\"pin\":\"$pin\"}],\"stun\":[\"127.0.0.1:3478\"],\"force_relay\":true}"
check "screen-env ignores overrides outside test mode" \
  "$(env -u VOKRA_DATA -u VOKRA_SCREEN_TEST VOKRA_SCREEN_RELAYS=off VOKRA_SCREEN_STUN= VOKRA_SCREEN_FORCE_RELAY=1 \
       "$tool" screen-env | grep -c '"force_relay":false')" "1"
check "peer-cands" \
  "$(echo '{"local":["192.0.2.7:5000"],"srflx":["127.0.0.1:5000","0.0.0.0:9000","192.0.2.7:0","240.0.0.7:443","[2001:db8::1]:5000","x","255.255.255.255:9","192.0.2.7:5000"],"nat":"cone"}' |
       "$tool" peer-cands | tr '\n' ' ')" \
  "255.255.255.255:9 192.0.2.7:5000 "
echo '[]' | "$tool" peer-cands >/dev/null 2>&1
check "peer-cands of a non-object" "$?" "1"
check "public route" "$("$tool" screen-route 203.0.113.5:1)" "maybe"
check "no route" "$("$tool" screen-route '[2001:db8::1]:5' 224.0.0.1:5)" "needs_relay"
finish
