// scripts/lab-net for the call-peer tests that run in a namespace of their own.
#pragma once

#include <cstdlib>
#include <string>

#include "tools/call-peer/test_support.h"

namespace call_peer_test {

// Runs `scripts/lab-net ARGS`; false when it failed.
inline bool lab_net(const std::string& args) {
  const char* script = std::getenv("VOKRA_LAB_NET");
  int code = -1;
  const auto out = output_of(std::string(script ? script : "scripts/lab-net") + " " + args + " 2>&1", &code);
  EXPECT_EQ(code, 0) << out;
  return code == 0;
}

// The port of a peer's first announced address.
inline std::string first_port(const Child& c) {
  const std::string addrs = ready_addrs(c);
  const auto first = addrs.substr(0, addrs.find(','));
  return first.substr(first.rfind(':') + 1);
}

// Sets the environment of a call on loopback with no relay and no STUN server.
inline void loopback_call_env() {
  ::setenv("VOKRA_DATA", ::testing::TempDir().c_str(), 1);
  ::setenv("VOKRA_SCREEN_RELAYS", "off", 1);
  ::setenv("VOKRA_SCREEN_STUN", "", 1);
  ::setenv("VOKRA_SCREEN_LOOPBACK", "1", 1);
}

}  // namespace call_peer_test
