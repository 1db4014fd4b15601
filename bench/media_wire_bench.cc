// media_wire_bench: the call and screen wire, each figure beside a baseline of the same run.
//   parse: parse_msg of 100,000 mixed control bodies (ping, pong, state, key, hello with 8
//          addresses) against json::validate of the same bodies; HostMsg and ViewerMsg alike;
//   encode: encode_frame of those messages against serialize alone;
//   video: read_video of 12 streams of a 1 MiB picture over loopback QUIC (sender and reader
//          on threads of their own, a fresh connection a round, at most 4 pictures ahead of
//          the reader) against a bare read_to_end of the same streams.
// Times are the best of a few rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/runner.h"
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

// Builds a fixed set of control messages, then times how fast they are parsed and framed against
// bare JSON validation and serialization. It then times picture streams read over loopback QUIC
// against a bare read of the same bytes. Every figure goes through best_ms, which keeps the
// fastest of kRounds runs, and then through report, which prints the figure beside its baseline.
// Each of the message benchmarks reuses one vector of serialized bodies for both of its timed
// loops, so both loops see the same bytes.
constexpr int kBodies = 100000;
constexpr int kRounds = 7;
constexpr int kPictures = 12;
// One picture is 1 << 20 bytes, or 1 MiB. A stream carries this plus the video prefix.
constexpr std::size_t kPicture = 1 << 20;

// The span points into the string's own buffer, so it is only valid while `s` is alive and
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The best of kRounds runs of `work`, in milliseconds.
double best_ms(const std::function<void()>& work) {
  // The start value is larger than any real time, so the first round always replaces it.
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// The ratio is the figure divided by its baseline. For example, 30 ms against 20 ms prints 1.50,
// and anything above 1 is slower than the baseline.
void report(const char* what, double ms, const char* base_what, double base_ms) {
  std::printf("%-34s %9.1f ms   %-26s %9.1f ms   ratio %.2f\n", what, ms, base_what, base_ms,
              ms / base_ms);
}

// The generator has a fixed seed, so every run builds the same sequence. The kind is chosen by i %
// 5, giving 20,000 messages of each of the five kinds.
std::vector<call::wire::Msg> call_messages() {
  std::mt19937_64 rng(33);
  std::vector<std::string> addrs;
  // These eight address strings are shared by every Hello message.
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

// Each message serializes into a fresh string, so each body holds exactly one message.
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
  // The count adds up successes from both loops over all rounds, which also gives each call's
  // result a use.
  std::size_t ok = 0;
  const double validate = best_ms([&] {
    for (const auto& b : bodies) ok += json::validate(bytes_of(b)).has_value();
  });
  const double parse = best_ms([&] {
    for (const auto& b : bodies) ok += M::deserialize(bytes_of(b)).has_value();
  });
  report(name, parse, "json::validate", validate);
  // The expected count is 100,000 bodies × 2 loops × 7 rounds, which is 1,400,000. Any shortfall
  // is printed as the number of refusals.
  if (ok != bodies.size() * 2 * kRounds) std::printf("  (%zu bodies refused)\n", bodies.size() * 2 * kRounds - ok);
}

void bench_control() {
  const auto msgs = call_messages();
  std::vector<std::string> bodies;
  // The bodies are serialized once, outside all timing, and shared by the validate loop and the
  // parse loop.
  for (const auto& m : msgs) bodies.push_back(call::wire::serialize(m));
  std::size_t ok = 0;
  const double validate = best_ms([&] {
    for (const auto& b : bodies) ok += json::validate(bytes_of(b)).has_value();
  });
  const double parse = best_ms([&] {
    for (const auto& b : bodies) ok += call::wire::parse_msg(bytes_of(b)).has_value();
  });
  report("parse_msg x100000", parse, "json::validate", validate);
  // The sizes are summed across both loops only so that the results are used.
  std::size_t size = 0;
  const double serialize = best_ms([&] {
    for (const auto& m : msgs) size += call::wire::serialize(m).size();
  });
  const double encode = best_ms([&] {
    // encode_frame's result is dereferenced without a check, so this loop assumes every message
    // encodes.
    for (const auto& m : msgs) size += call::wire::encode_frame(m)->size();
  });
  report("encode_frame x100000", encode, "serialize", serialize);

  // The host and viewer messages also cycle through five kinds by i % 5. bench_parse then
  // serializes them through bodies_of before timing.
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

using bench::Runner;

// This suspends only the calling coroutine for `d`, leaving the executor free to run the other
// coroutines.
asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// At most kInFlight pictures ahead of the reader: streams of equal priority share the
// connection's window, so a reader taking them one by one would otherwise starve the first.
constexpr int kInFlight = 4;

// The sender (the dialer, on its own thread): kPictures streams of one picture each.
asio::awaitable<void> send_pictures(quic::Connection& out, const std::atomic<int>& read) {
  // One buffer filled with a single repeated byte value is written to every stream.
  const base::Bytes picture(kPicture, 0x65);
  // The prefix is built once and is the same for every stream.
  const auto prefix =
      call::wire::video_prefix({0, {.seq = 1, .key = true, .width = 1920, .height = 1080}});
  for (int i = 0; i < kPictures; ++i) {
    while (i - read.load() >= kInFlight) co_await sleep_for(50us);
    auto s = co_await out.open_uni();
    if (!s) {
      std::printf("  opening stream %d: %s\n", i, s.error().display().c_str());
      co_return;
    }
    // A failed write ends the sender without printing. The receiver then sees a short or missing
    // stream and returns -1.
    if (!co_await s->write(prefix) || !co_await s->write(picture)) co_return;
    (void)co_await s->finish();
  }
}

// The receiver: the streams one after another, by read_video or by a bare read_to_end.
// Milliseconds from the first accept to the last stream read.
asio::awaitable<double> receive_pictures(quic::Connection& in, bool parse, std::atomic<int>& read) {
  // The clock starts only once the first stream arrives, so connection setup and the wait for the
  // first stream are not timed.
  Clock::time_point start;
  for (int i = 0; i < kPictures; ++i) {
    auto s = co_await in.accept_uni();
    if (i == 0) start = Clock::now();
    if (!s) {
      std::printf("  accepting stream %d: %s\n", i, s.error().display().c_str());
      co_return -1;
    }
    std::size_t got = 0;
    if (parse) {
      auto v = co_await call::wire::read_video(*s);
      if (v) got = v->picture.size() + call::wire::kVideoPrefixSize;
    } else {
      // kMaxVideo caps how much read_to_end will take from one stream.
      auto all = co_await s->read_to_end(call::wire::kMaxVideo);
      if (all) got = all->size();
    }
    // Both paths must account for exactly prefix + 1 MiB. Any failure or short read ends the round
    // with -1.
    if (got != kPicture + call::wire::kVideoPrefixSize) co_return -1;
    // Counting a stream as read here is what lets send_pictures open the next stream beyond its
    // window.
    ++read;
  }
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The endpoints are kept alongside the connections, so the link owns everything a round uses until
// the Link is dropped.
struct Link {
  std::shared_ptr<quic::Endpoint> server, client;
  std::shared_ptr<quic::Connection> in, out;
};

// A fresh connection for each round, so that no round starts behind another one's streams.
Link connect(Runner& server_thread, Runner& client_thread) {
  // Function-local statics, so both identities are generated on the first call only and reused in
  // every later round.
  static auto sid = std::move(identity::generate_identity_pkcs8()->network);
  static auto cid = std::move(identity::generate_identity_pkcs8()->network);
  // Port 0 lets the system choose a free loopback port. The client learns the server's port from
  // local_endpoint.
  const asio::ip::udp::endpoint local{asio::ip::make_address("127.0.0.1"), 0};
  Link l;
  auto scfg = transport::server_config(sid, "bench/1", {}, {10s}, {8, 65536, 1 << 20});
  l.server = quic::Endpoint::create(server_thread.io.get_executor(),
                                    *quic::UdpSocket::bind(server_thread.io.get_executor(), local),
                                    *scfg);
  l.client = *transport::client_endpoint(client_thread.io.get_executor(), cid, local, "bench/1",
                                         {}, {10s});
  // The server side accepts one incoming dial, completes it, and raises the connection's limits
  // before handing it back. It returns nullptr if either step fails.
  auto accepted = asio::co_spawn(
      server_thread.io,
      [srv = l.server]() -> asio::awaitable<std::shared_ptr<quic::Connection>> {
        auto in = co_await srv->accept();
        if (!in) co_return nullptr;
        auto c = co_await in->accept();
        if (!c) co_return nullptr;
        (*c)->raise_limits(64, 64, 32 << 20);
        co_return *c;
      },
      asio::use_future);
  auto dialed = asio::co_spawn(
      client_thread.io,
      [cli = l.client, to = l.server->local_endpoint()]()
          -> asio::awaitable<std::shared_ptr<quic::Connection>> {
        auto c = co_await transport::connect(*cli, to);
        co_return c ? c->connection : nullptr;
      },
      asio::use_future);
  // Both get() calls block this thread until the accept and the dial finish on the two runners' io
  // contexts.
  l.in = accepted.get();
  l.out = dialed.get();
  std::this_thread::sleep_for(50ms);  // the raised limits reach the dialer
  return l;
}

void bench_video() {
  Runner server_thread, client_thread;
  // Each figure keeps the minimum over its seven rounds, starting above any real time.
  double bare = 1e300, parsed = 1e300;
  // This runs 14 rounds that alternate bare (even) and read_video (odd), so the two kinds are
  // spread evenly over the run.
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool parse = round % 2 == 1;
    Link l = connect(server_thread, client_thread);
    if (!l.in || !l.out) {
      std::printf("read_video: no connection\n");
      return;
    }
    // The counter starts at 0 each round, because both the sender's window and the receiver's
    // count are per connection.
    std::atomic<int> read = 0;
    auto received = asio::co_spawn(server_thread.io, receive_pictures(*l.in, parse, read),
                                   asio::use_future);
    auto sent = asio::co_spawn(client_thread.io, send_pictures(*l.out, read), asio::use_future);
    // The receiver's result decides the round. The sender's future is then only drained.
    const double ms = received.get();
    sent.get();
    // Closing the dialer's connection ends the round; a new Link is made on the next pass.
    l.out->close(0, "done");
    if (ms < 0) {
      std::printf("read_video: a round failed\n");
      return;
    }
    (parse ? parsed : bare) = std::min(parse ? parsed : bare, ms);
  }
  // 12 pictures of 1 MiB make 12 MiB, so 40 ms comes out at 300 MiB/s.
  const double mib = kPictures * (kPicture / 1048576.0);
  // The throughput ratio inverts the times. For example, bare 36 ms against parsed 40 ms gives
  // 0.90, where 1 means read_video keeps pace with a bare read.
  std::printf("%-34s %9.1f ms   %-26s %9.1f ms   throughput ratio %.2f (%.0f vs %.0f MiB/s)\n",
              "read_video 12 x 1 MiB", parsed, "read_to_end", bare, bare / parsed,
              mib / (parsed / 1000), mib / (bare / 1000));
}

}  // namespace

int main() {
  // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_control();
  bench_video();
  return 0;
}
