// Punching, inside a network namespace of the test's own with 198.18.0.1-.9 on loopback: the
// passes every 100 ms, the datagram's form, and an abort that stops the sending at once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/sync/abort_handle.h"
#include "screen/relay/attempt.h"
#include "screen/relay/candidates.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;

class PunchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 1; i <= 9; ++i) {
      const std::string cmd = "ip addr add 198.18.0." + std::to_string(i) + "/32 dev lo 2>/dev/null";
      (void)std::system(cmd.c_str());
    }
  }
  // A socket at `addr` that counts what reached it, keeping the first datagram.
  struct Sink {
    Sink(asio::io_context& io, const std::string& addr) : sock(io, ep(addr)) { sock.non_blocking(true); }
    // Reads until the non-blocking socket reports an error such as would_block, returning every
    // datagram already queued and removing it, so a later call counts only newer arrivals.
    std::vector<std::vector<std::uint8_t>> drain() {
      std::vector<std::vector<std::uint8_t>> out;
      for (;;) {
        std::vector<std::uint8_t> buf(2048);
        boost::system::error_code ec;
        const std::size_t n = sock.receive(asio::buffer(buf), 0, ec);
        if (ec) return out;
        buf.resize(n);
        out.push_back(std::move(buf));
      }
    }
    udp::socket sock;
  };
  asio::io_context io_;
};

// Five seconds at one pass every 100 ms gives about 50 datagrams per sink, with ±3 allowed for
// timer drift; each must be 0x22 followed by the nonce big-endian.
TEST_F(PunchTest, FiveSecondsGiveFiftyPassesOfNineBytes) {
  Sink a(io_, "198.18.0.8:9"), b(io_, "198.18.0.9:9");
  auto m = *mux::Mux::bind(io_.get_executor(), ep("198.18.0.1:0"));
  const std::uint64_t nonce = 0x1122334455667788ull;
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> sinks{ep("198.18.0.8:9"), ep("198.18.0.9:9")};
    co_await screen::relay::punch(std::move(sinks), 5s, m, nonce);
  }));
  for (Sink* s : {&a, &b}) {
    const auto got = s->drain();
    EXPECT_NEAR(static_cast<double>(got.size()), 50.0, 3.0);
    for (const auto& d : got) ASSERT_EQ(base::hex_encode(d), "221122334455667788");
  }
}

// With no addresses, neither call may wait out its duration; the 100 ms bound shows that both
// return at once.
TEST_F(PunchTest, EmptyListReturnsAtOnce) {
  auto m = *mux::Mux::bind(io_.get_executor(), ep("198.18.0.1:0"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> none;
    co_await screen::relay::punch(none, 5s, m, 1);
    co_await screen::relay::punch_task(1s, none, m, 1);
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

// One second of passes to two sinks should deliver at least 16 datagrams before the abort, and the
// following second must add none.
TEST_F(PunchTest, AnAbortedPunchTaskSendsNothingMore) {
  Sink a(io_, "198.18.0.8:9"), b(io_, "198.18.0.9:9");
  auto m = *mux::Mux::bind(io_.get_executor(), ep("198.18.0.1:0"));
  std::size_t at_abort = 0;
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> sinks{ep("198.18.0.8:9"), ep("198.18.0.9:9")};
    base::sync::AbortHandle task(io_.get_executor(), screen::relay::punch_task(0ms, std::move(sinks), m, 7));
    co_await screen::relay::sleep_for(1s);
    task.abort();
    // Draining straight after the abort empties both queues, so the final check sees only
    // datagrams sent after it.
    at_abort = a.drain().size() + b.drain().size();
    co_await screen::relay::sleep_for(1s);
  }));
  EXPECT_GE(at_abort, 16u);
  EXPECT_EQ(a.drain().size() + b.drain().size(), 0u);
}

}  // namespace
