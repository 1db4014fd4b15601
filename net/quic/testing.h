// For tests: runs a test body coroutine on a context until the body and everything it left
// behind (endpoints winding down) are done, failing the test when that takes too long.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quic::testing {

inline void run_body(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "exception: " << ex.what();
    }
  });
  io.restart();
  io.run_for(limit);
  ASSERT_TRUE(done) << "the test body did not finish in time";
  EXPECT_TRUE(io.stopped()) << "endpoints still running after the test body";
}

}  // namespace quic::testing
