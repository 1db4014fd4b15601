// The call view's refresh at its real period, alone: a timer, so it runs beside the busy tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/call/node.h"
#include "app/call/testing/recording_app.h"
#include "app/call/timings.h"
#include "base/crypto/signing_key.h"
#include "call/node/node.h"
#include "core/client/testing/fixtures.h"
#include "net/identity/identity.h"

namespace call {
namespace {

// The refresh at its real period: the first call view one period after the start, then one a
// period, and the task gone at its first wake-up after the node went.
TEST(CallRefresh, EmitsEveryPeriodFromOnePeriodOnUntilTheNodeGoes) {
  boost::asio::io_context io;
  auto identity = ::identity::identity_from_pkcs8(crypto::pkcs8_v1_from_seed(client::testing::random_key()).span());
  ASSERT_TRUE(identity);
  node::NodeConfig cfg = node::default_config("0011223344556677", base::Bytes(32, 1));
  cfg.bind = node::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto started = node::start(io.get_executor(), *identity, std::move(cfg),
                             [](const std::string&) -> base::Result<std::string> { return std::string("x"); });
  ASSERT_TRUE(started) << started.error().display();
  auto log = std::make_shared<testing::EventLog>();
  std::atomic<bool> done = false;
  const auto since = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, refresh(shell::AppHandle(log), started->node), [&](std::exception_ptr) { done = true; });
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(9700));
  const auto times = log->times();
  started->node.reset();
  const auto gone = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() - gone < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(done);
  EXPECT_LE(std::chrono::steady_clock::now() - gone, timings().refresh + std::chrono::milliseconds(300));
  io.stop();
  runner.join();
  ASSERT_EQ(times.size(), 3u);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::vector<std::int64_t> gaps{ms(times[0] - since), ms(times[1] - times[0]), ms(times[2] - times[1])};
  for (const std::int64_t gap : gaps) {
    EXPECT_NEAR(gap, 3000, 300) << "gaps " << gaps[0] << ", " << gaps[1] << ", " << gaps[2];
  }
  EXPECT_EQ(log->names(), std::vector<std::string>(3, "call"));
}

}  // namespace
}  // namespace call
