// A test-stun process for tests: its port and the requests it logged. Ended at destruction,
// or earlier by stop().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/internet/testing/child.h"

namespace internet::testing {

class TestStun {
 public:
  // `listen` "IP:PORT" (port 0: any); `mode` as test-stun takes it ("reflect", "silent"...).
  static base::Result<std::unique_ptr<TestStun>> start(const std::string& listen,
                                                       const std::string& mode = "reflect");
  std::uint16_t port() const { return port_; }
  // "IP:PORT" of the server.
  std::string addr() const { return ip_ + ":" + std::to_string(port_); }
  // One log line per request received: {"t_ms":N,"from":"ip:port","len":L}.
  std::vector<std::string> requests() const { return child_->lines(); }
  void stop() { child_->stop(); }

 private:
  TestStun() = default;
  std::unique_ptr<Child> child_;
  std::string ip_;
  std::uint16_t port_ = 0;
};

}  // namespace internet::testing
