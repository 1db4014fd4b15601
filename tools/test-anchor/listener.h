// The network side of the test anchor: a server endpoint on ADDR:PORT that hands every
// accepted connection to the anchor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "tools/test-anchor/anchor.h"

namespace test_anchor {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::uint16_t port() const = 0;
  virtual void stop() = 0;
};

base::Result<std::unique_ptr<Listener>> start_listener(asio::any_io_executor ex, Anchor& anchor,
                                                       const std::string& bind,
                                                       std::uint16_t port);

}  // namespace test_anchor
