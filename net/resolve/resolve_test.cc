// Look-ups under a limit: an answer in time, and an answer that comes after its waiter gave up
// and after the waiter's io_context is gone, which must touch nothing of either.
#include "net/resolve/resolve.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ResolveTest, LiteralAnswersInTime) {
  asio::io_context io;
  auto f = asio::co_spawn(io, resolve::lookup("127.0.0.1", 5s), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().to_string(), "127.0.0.1");
}

TEST(ResolveTest, LateAnswersOutliveTheirWaitersContext) {
  for (int round = 0; round < 20; ++round) {
    {
      asio::io_context io;
      auto f = asio::co_spawn(io, resolve::lookup("localhost", 0s), asio::use_future);
      io.run();
      auto r = f.get();
      if (r) continue;  // answered before the first look; nothing is late this round
      EXPECT_EQ(r.error().message(), resolve::kErrTimeout);
    }
    // The pool's thread answers now, with the io_context gone.
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace
