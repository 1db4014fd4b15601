// media_wire_bench: the call and screen wire, each figure beside a baseline of the same run.
//   parse: parse_msg of 100,000 mixed control bodies (ping, pong, state, key, hello with 8
//          addresses) against json::validate of the same bodies; HostMsg and ViewerMsg alike;
//   encode: encode_frame of those messages against serialize alone;
//   video: read_video of 1 MiB pictures over loopback QUIC against a bare read_to_end of the
//          same streams.
// Times are the best of a few rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/readers.h"
#include "call/wire/frame.h"
#include "call/wire/media.h"
#include "call/wire/msg.h"
#include "net/identity/generate.h"
#include "net/quic/udp_socket.h"
#include "net/transport/transport.h"
#include "screen/wire/msg.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBodies = 100000;
constexpr int kRounds = 5;
constexpr int kPictures = 48;
constexpr std::size_t kPicture = 1 << 20;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The best of kRounds runs of `work`, in milliseconds.
double best_ms(const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void report(const char* what, double ms, const char* base_what, double base_ms) {
  std::printf("%-34s %9.1f ms   %-26s %9.1f ms   ratio %.2f\n", what, ms, base_what, base_ms,
              ms / base_ms);
}

std::vector<call::wire::Msg> call_messages() {
  std::mt19937_64 rng(33);
  std::vector<std::string> addrs;
  for (int i = 0; i < 8; ++i) addrs.push_back("192.168.1." + std::to_string(10 + i) + ":5123");
  std::vector<call::wire::Msg> out;
  for (int i = 0; i < kBodies; ++i) {
    switch (i % 5) {
      case 0: out.push_back(call::wire::Ping{rng()}); break;
      case 1: out.push_back(call::wire::Pong{rng(), rng()}); break;
      case 2:
        out.push_back(call::wire::State{{true, false, static_cast<std::int64_t>(rng() >> 1), true}});
        break;
      case 3: out.push_back(call::wire::Key{static_cast<std::uint8_t>(i & 1)}); break;
      default:
        out.push_back(call::wire::Hello{"c" + std::to_string(rng() % 100000),
                                        std::string(44, 'T'), 1, "0.5.3", addrs, {}});
    }
  }
  return out;
}

template <class M>
std::vector<std::string> bodies_of(const std::vector<M>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    std::string s;
    m.serialize(s);
    out.push_back(std::move(s));
  }
  return out;
}

template <class M>
void bench_parse(const char* name, const std::vector<std::string>& bodies) {
  std::size_t ok = 0;
  const double validate = best_ms([&] {
    for (const auto& b : bodies) ok += json::validate(bytes_of(b)).has_value();
  });
  const double parse = best_ms([&] {
    for (const auto& b : bodies) ok += M::deserialize(bytes_of(b)).has_value();
  });
  report(name, parse, "json::validate", validate);
  if (ok != bodies.size() * 2 * kRounds) std::printf("  (%zu bodies refused)\n", bodies.size() * 2 * kRounds - ok);
}

void bench_control() {
  const auto msgs = call_messages();
  std::vector<std::string> bodies;
  for (const auto& m : msgs) bodies.push_back(call::wire::serialize(m));
  std::size_t ok = 0;
  const double validate = best_ms([&] {
    for (const auto& b : bodies) ok += json::validate(bytes_of(b)).has_value();
  });
  const double parse = best_ms([&] {
    for (const auto& b : bodies) ok += call::wire::parse_msg(bytes_of(b)).has_value();
  });
  report("parse_msg x100000", parse, "json::validate", validate);
  std::size_t size = 0;
  const double serialize = best_ms([&] {
    for (const auto& m : msgs) size += call::wire::serialize(m).size();
  });
  const double encode = best_ms([&] {
    for (const auto& m : msgs) size += call::wire::encode_frame(m)->size();
  });
  report("encode_frame x100000", encode, "serialize", serialize);

  std::vector<screen::wire::HostMsg> host;
  std::vector<screen::wire::ViewerMsg> viewer;
  for (int i = 0; i < kBodies; ++i) {
    using H = screen::wire::HostMsg;
    using V = screen::wire::ViewerMsg;
    switch (i % 5) {
      case 0: host.push_back(H::Welcome{"Ana María", true, 2500}); break;
      case 1: host.push_back(H::Denied{"bad_token"}); break;
      case 2: host.push_back(H::Pong{1734370000000000ull + i, 1734370000000100ull + i}); break;
      case 3: host.push_back(H::Paused{(i & 1) != 0}); break;
      default: host.push_back(H::Ended{});
    }
    switch (i % 5) {
      case 0: viewer.push_back(V::Hello{"share" + std::to_string(i), std::string(44, 'T'), 1, "0.5.3"}); break;
      case 1: viewer.push_back(V::Report{static_cast<std::uint64_t>(i), 41.5, 2, 29.97}); break;
      case 2: viewer.push_back(V::Key{}); break;
      case 3: viewer.push_back(V::Ping{1734370000000000ull + i}); break;
      default: viewer.push_back(V::Bye{});
    }
  }
  bench_parse<screen::wire::HostMsg>("HostMsg::deserialize x100000", bodies_of(host));
  bench_parse<screen::wire::ViewerMsg>("ViewerMsg::deserialize x100000", bodies_of(viewer));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// kPictures streams of one 1 MiB picture each, sent one after another; the receiver reads
// them one after another, by read_video or by a bare read_to_end. Milliseconds from the
// first accept to the last stream read.
asio::awaitable<double> video_round(quic::Connection& out, quic::Connection& in, bool parse) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [&out]() -> asio::awaitable<void> {
    const base::Bytes picture(kPicture, 0x65);
    const auto prefix = call::wire::video_prefix({0, {.seq = 1, .key = true, .width = 1920, .height = 1080}});
    for (int i = 0; i < kPictures; ++i) {
      auto s = co_await out.open_uni();
      if (!s || !co_await s->write(prefix) || !co_await s->write(picture) || !co_await s->finish()) {
        std::printf("  sending failed\n");
        co_return;
      }
    }
  }, asio::detached);
  Clock::time_point start;
  for (int i = 0; i < kPictures; ++i) {
    auto s = co_await in.accept_uni();
    if (i == 0) start = Clock::now();
    if (!s) co_return -1;
    bool ok;
    if (parse) {
      auto v = co_await call::wire::read_video(*s);
      ok = v && v->picture.size() == kPicture;
    } else {
      auto all = co_await s->read_to_end(call::wire::kMaxVideo);
      ok = all && all->size() == kPicture + call::wire::kVideoPrefixSize;
    }
    if (!ok) co_return -1;
  }
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void bench_video() {
  asio::io_context io;
  double bare = 1e300, parsed = 1e300;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sid = std::move(identity::generate_identity_pkcs8()->network);
    auto cid = std::move(identity::generate_identity_pkcs8()->network);
    const asio::ip::udp::endpoint local{asio::ip::make_address("127.0.0.1"), 0};
    auto scfg = transport::server_config(sid, "bench/1", {}, {10s}, {8, 65536, 1 << 20});
    auto srv = quic::Endpoint::create(ex, *quic::UdpSocket::bind(ex, local), *scfg);
    auto cli = *transport::client_endpoint(ex, cid, local, "bench/1", {}, {10s});
    std::shared_ptr<quic::Connection> accepted;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto in = co_await srv->accept();
      auto c = co_await in->accept();
      if (c) accepted = *c;
    }, asio::detached);
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    while (!accepted) co_await sleep_for(5ms);
    if (!c) co_return;
    // The accepting side sends, to the dialer's full receive window.
    for (int round = 0; round < 3; ++round) {
      bare = std::min(bare, co_await video_round(*accepted, *c->connection, false));
      parsed = std::min(parsed, co_await video_round(*accepted, *c->connection, true));
    }
    c->connection->close(0, "done");
  }, asio::detached);
  io.run();
  const double mib = kPictures * (kPicture / 1048576.0);
  std::printf("%-34s %9.1f ms   %-26s %9.1f ms   throughput ratio %.2f (%.0f vs %.0f MiB/s)\n",
              "read_video 48 x 1 MiB", parsed, "read_to_end", bare, bare / parsed,
              mib / (parsed / 1000), mib / (bare / 1000));
}

}  // namespace

int main() {
  bench_control();
  bench_video();
  return 0;
}
