/*
 * Resolves sets of anchor texts through resolve_anchor_hosts, first with the system resolver and
 * then with an injected one, checking the default port, the order of the results, the 2-second
 * limit and that a resolver that throws leaves no entry.
 */
#include "core/client/session/resolve.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using Lists = std::vector<std::vector<std::string>>;

// Runs the look-ups on an io_context of their own; f.get() gives the lists or rethrows what the
// coroutine threw.
Lists run(std::vector<std::string> texts) {
  asio::io_context io;
  auto f = asio::co_spawn(io, client::resolve_anchor_hosts(std::move(texts)), asio::use_future);
  io.run();
  return f.get();
}

TEST(ResolveTest, SystemResolverKeepsOneEntryPerText) {
  client::set_host_resolver({});
  const auto t0 = std::chrono::steady_clock::now();
  // "localhost" has no ":" and so gets port 47810, while "x.invalid" does not resolve and still
  // takes its place as an empty list.
  EXPECT_EQ(run({"localhost", "127.0.0.1:9", "x.invalid"}),
            (Lists{{"127.0.0.1:47810"}, {"127.0.0.1:9"}, {}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_TRUE(run({}).empty());
}

TEST(ResolveTest, OrderFollowsTheTextsSlowOnesTimeOutAndFailedTasksLeaveNoEntry) {
  client::set_host_resolver([](const std::string& host, const std::string& port) {
    if (host == "boom") throw std::runtime_error("boom");
    // "slow" outlasts the 2 s limit and gives an empty list, while "first" finishes after
    // "second:5" yet stays first; "boom" throws, so five texts give four entries.
    if (host == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    if (host == "first") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::vector<std::string>{"10.0.0.1:" + port, "10.0.0.2:" + port};
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto got = run({"first", "second:5", "slow", "boom", "second:5"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(got, (Lists{{"10.0.0.1:47810", "10.0.0.2:47810"},
                        {"10.0.0.1:5", "10.0.0.2:5"},
                        {},
                        {"10.0.0.1:5", "10.0.0.2:5"}}));
  // Puts the system resolver back for later tests.
  client::set_host_resolver({});
}

}  // namespace
