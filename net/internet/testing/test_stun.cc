/*
 * Starts a test-stun child and learns its port from the first line it prints.
 */
#include "net/internet/testing/test_stun.h"

#include <cstdio>

namespace internet::testing {

base::Result<std::unique_ptr<TestStun>> TestStun::start(const std::string& listen, const std::string& mode) {
  auto child = Child::start("test-stun", {"--listen", listen, "--mode", mode}, true);
  if (!child) return base::fail(std::move(child).error());
  unsigned port = 0;
  // A first line that doesn't parse, or a port of 0 or above 65535, fails quoting that line;
  // {"port":3478} gives 3478.
  if (std::sscanf((*child)->first_line().c_str(), "{\"port\":%u}", &port) != 1 || port == 0 || port > 65535) {
    return base::fail(base::Error("test-stun said: " + (*child)->first_line(), base::ErrorKind::io));
  }
  std::unique_ptr<TestStun> s(new TestStun);
  s->child_ = std::move(*child);
  s->ip_ = listen.substr(0, listen.rfind(':'));
  s->port_ = static_cast<std::uint16_t>(port);
  return s;
}

}  // namespace internet::testing
