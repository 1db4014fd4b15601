// The relayed path against the direct one, on loopback: 32 MiB on one QUIC stream between two
// Muxes, and the median round trip of 1000 small exchanges on one stream, first straight between
// the Muxes' sockets, then through a test-relay process (ws://) over a relayed channel. The two
// Muxes run on threads of their own, the relay connections on a third. One run each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/runner.h"
#include "net/identity/generate.h"
#include "net/internet/testing/test_relay.h"
#include "net/mux/mux.h"
#include "net/transport/transport.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 32u << 20;
constexpr int kExchanges = 1000;
constexpr std::size_t kSmall = 64;
const udp::endpoint kLoopback{asio::ip::make_address("127.0.0.1"), 0};

struct Ids {
  identity::Identity host = std::move(identity::generate_identity_pkcs8()->network);
  identity::Identity viewer = std::move(identity::generate_identity_pkcs8()->network);
};
Ids& ids() {
  static Ids i;
  return i;
}

using bench::Runner;

enum class Path { direct, relay };

// Two Muxes with a QUIC server on the host's and a dialler on the viewer's, and where the
// viewer dials: the host's socket, or the relayed channel's synthetic address.
struct Pair {
  Runner host_thread, viewer_thread, relay_thread;
  std::unique_ptr<internet::testing::TestRelay> relay;
  std::shared_ptr<mux::Mux> host_mux, viewer_mux;
  std::shared_ptr<quic::Endpoint> server, client;
  std::optional<internet::testing::Meeting> meeting;
  udp::endpoint target;
  std::string error;

  explicit Pair(Path p) {
    host_mux = *mux::Mux::bind(host_thread.io.get_executor(), kLoopback);
    viewer_mux = *mux::Mux::bind(viewer_thread.io.get_executor(), kLoopback);
    auto scfg = transport::server_config(ids().host, "vokra-call/1", {}, {10s}, {32, 65536, 33554432});
    server = *transport::make_endpoint(host_mux, std::move(*scfg));
    client = *transport::make_endpoint(viewer_mux, std::nullopt);
    client->set_default_client_config(*transport::client_config(ids().viewer, "vokra-call/1", {}, {10s}));
    target = host_mux->local_endpoint();
    if (p == Path::direct) return;
#ifdef VOKRA_TEST_RELAY
    auto r = internet::testing::TestRelay::start(VOKRA_TEST_RELAY);
#else
    auto r = internet::testing::TestRelay::start();
#endif
    if (!r) {
      error = r.error().display();
      return;
    }
    relay = std::move(*r);
    asio::co_spawn(relay_thread.io, [this]() -> asio::awaitable<void> {
      auto met = co_await internet::testing::meet(*relay, ids().host, host_mux, ids().viewer, viewer_mux);
      if (!met) {
        error = met.error().display();
        co_return;
      }
      target = met->viewer.peer;
      meeting.emplace(std::move(*met));
    }, asio::use_future).get();
  }
  ~Pair() {
    server->close(0, "");
    client->close(0, "");
    // The relay connections go on their own thread, where their tasks run.
    asio::co_spawn(relay_thread.io, [m = std::move(meeting)]() mutable -> asio::awaitable<void> {
      m.reset();
      co_return;
    }, asio::use_future).wait();
  }

  // The host's side: echoes every stream's bytes, or only drains them.
  void serve(bool echo) {
    asio::co_spawn(host_thread.io, [srv = server, echo]() -> asio::awaitable<void> {
      auto in = co_await srv->accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (!c) co_return;
      auto s = co_await (*c)->accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> buf(1 << 16);
      for (;;) {
        auto n = co_await s->recv.read_some(buf);
        if (!n || *n == 0) break;
        if (echo && !co_await s->send.write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      }
      (void)co_await s->send.finish();
      co_await (*c)->closed();
    }, asio::detached);
  }
};

// Seconds for 32 MiB to reach the host, or a negative number on failure.
double stream_seconds(Path p, std::string& error) {
  Pair pair(p);
  if (!pair.error.empty()) {
    error = pair.error;
    return -1;
  }
  pair.serve(false);
  return asio::co_spawn(pair.viewer_thread.io,
                        [&pair]() -> asio::awaitable<double> {
                          auto c = co_await transport::connect(*pair.client, pair.target);
                          if (!c) co_return -1;
                          auto s = co_await c->connection->open_bi();
                          if (!s) co_return -1;
                          std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
                          const auto start = Clock::now();
                          for (std::size_t done = 0; done < kTotal; done += chunk.size()) {
                            if (!co_await s->send.write(chunk)) co_return -1;
                          }
                          (void)co_await s->send.finish();
                          (void)co_await s->recv.read_to_end(0);  // the host finishes once it has read all
                          const double secs = std::chrono::duration<double>(Clock::now() - start).count();
                          c->connection->close(0, "done");
                          co_return secs;
                        }(),
                        asio::use_future)
      .get();
}

// Round trips of 64 bytes on one stream, in microseconds.
std::vector<double> round_trips(Path p, std::string& error) {
  Pair pair(p);
  if (!pair.error.empty()) {
    error = pair.error;
    return {};
  }
  pair.serve(true);
  return asio::co_spawn(pair.viewer_thread.io,
                        [&pair]() -> asio::awaitable<std::vector<double>> {
                          std::vector<double> t;
                          auto c = co_await transport::connect(*pair.client, pair.target);
                          if (!c) co_return t;
                          auto s = co_await c->connection->open_bi();
                          if (!s) co_return t;
                          std::vector<std::uint8_t> out(kSmall, 0x33), in(kSmall);
                          for (int i = 0; i < kExchanges; ++i) {
                            const auto start = Clock::now();
                            if (!co_await s->send.write(out)) break;
                            std::size_t got = 0;
                            while (got < kSmall) {
                              auto n = co_await s->recv.read_some(std::span<std::uint8_t>(in).subspan(got));
                              if (!n || *n == 0) co_return t;
                              got += *n;
                            }
                            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                          }
                          c->connection->close(0, "done");
                          co_return t;
                        }(),
                        asio::use_future)
      .get();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Filled by the direct runs, which come first, for the relayed runs' ratio and difference.
double direct_rate = 0;
double direct_median_us = 0;

void BM_Stream32MiB(benchmark::State& state) {
  const auto p = static_cast<Path>(state.range(0));
  for (auto _ : state) {
    std::string error;
    const double secs = stream_seconds(p, error);
    if (secs <= 0) {
      state.SkipWithError(error.empty() ? "transfer failed" : error.c_str());
      return;
    }
    state.SetIterationTime(secs);
    const double rate = 32.0 / secs;
    state.counters["MiB/s"] = rate;
    if (p == Path::direct) direct_rate = rate;
    else if (direct_rate > 0) state.counters["x_direct"] = rate / direct_rate;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_Stream32MiB)
    ->ArgName("path(0=direct,1=relay)")
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  const auto p = static_cast<Path>(state.range(0));
  for (auto _ : state) {
    std::string error;
    auto t = round_trips(p, error);
    if (t.size() != kExchanges) {
      state.SkipWithError(error.empty() ? "exchange failed" : error.c_str());
      return;
    }
    const double m = median(t);
    state.SetIterationTime(m / 1e6);
    state.counters["p50_us"] = m;
    if (p == Path::direct) direct_median_us = m;
    else state.counters["minus_direct_us"] = m - direct_median_us;
  }
}
BENCHMARK(BM_RoundTrip)
    ->ArgName("path(0=direct,1=relay)")
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
