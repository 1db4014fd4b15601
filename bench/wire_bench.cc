// Anchor messages: decoding an 8 MiB events frame with ServerMsg::from_slice against bare
// validation of the same bytes (target: decode at most 3x validate), and peak heap while
// decoding, counted by the global operator new below:
//   - events frame of about 8000 sealed 1 KiB events: at most 3x the body;
//   - 8 MiB body that is one dropped member, and an 8 MiB Unknown message: at most 1 MiB;
//   - events whose bodies are [0,0,...] arrays (reported; target at most 40x);
//   - a 64 MiB put and get through MemoryDuplex: at most 1 MiB above the duplex's buffer.
// Peaks are reported as counters in bytes (and as multiples of the body).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json/readers.h"
#include "core/wire/blob.h"
#include "core/wire/memory_stream.h"
#include "core/wire/server_msg.h"

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const std::size_t now = g_current += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_current -= malloc_usable_size(p);
  std::free(p);
}

// Peak heap above what was live when it starts.
class PeakScope {
 public:
  PeakScope() : base_(g_current.load()) { g_peak = base_; }
  std::size_t above() const { return g_peak.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace asio = boost::asio;

constexpr std::size_t kLimit = 8 * 1024 * 1024;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An events message of sealed msg events of about 1 KiB each, as large as fits the frame, or
// (plain_bodies) of events whose bodies are arrays of zeros.
std::string events_body(bool plain_bodies) {
  const std::string author(64, 'a');
  const std::string sig(128, '5');
  const std::string ct(780, 'Q');
  std::string body = R"({"op":"events","events":[)";
  for (std::uint64_t i = 1;; ++i) {
    std::string ev = R"({"n":)" + std::to_string(i) + R"(,"at":1700000000000,"ev":{"v":1,)"
                     R"("channel":"c0123456789abcdef","author":")" + author +
                     R"(","person":"p0123456789abcdef","seq":)" + std::to_string(i) +
                     R"(,"ts":1700000000000,"kind":"msg",)";
    if (plain_bodies) {
      ev += R"("body":[)";
      for (int k = 0; k < 400; ++k) ev += k ? ",0" : "0";
      ev += R"(],)";
    } else {
      ev += R"("body":null,"enc":{"epoch":1,"ct":")" + ct + R"("},)";
    }
    ev += R"("sig":")" + sig + R"("}})";
    if (body.size() + ev.size() + 3 > kLimit) break;
    if (i > 1) body += ',';
    body += ev;
  }
  body += "]}";
  return body;
}

std::string filler_body(const std::string& head) {
  std::string body = head + "[";
  while (body.size() + 4 < kLimit) body += "0,";
  body += "0]}";
  return body;
}

const std::string& sealed_events() {
  static const std::string b = events_body(false);
  return b;
}

void decode(benchmark::State& state, const std::string& body) {
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto m = wire::ServerMsg::from_slice(bytes(body));
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
    peak = std::max(peak, scope.above());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["peak_x_body"] = static_cast<double>(peak) / static_cast<double>(body.size());
}

void BM_DecodeSealedEvents(benchmark::State& state) { decode(state, sealed_events()); }
BENCHMARK(BM_DecodeSealedEvents)->Unit(benchmark::kMillisecond);

void BM_ValidateSealedEvents(benchmark::State& state) {
  const std::string& body = sealed_events();
  for (auto _ : state) {
    auto ok = json::validate(bytes(body));
    if (!ok) state.SkipWithError("invalid");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ValidateSealedEvents)->Unit(benchmark::kMillisecond);

void BM_DecodeDroppedMember(benchmark::State& state) {
  static const std::string body = filler_body(R"({"op":"caught_up","head":1,"x":)");
  decode(state, body);
}
BENCHMARK(BM_DecodeDroppedMember)->Unit(benchmark::kMillisecond);

void BM_DecodeUnknown(benchmark::State& state) {
  static const std::string body = filler_body(R"({"op":"from_the_future","x":)");
  decode(state, body);
}
BENCHMARK(BM_DecodeUnknown)->Unit(benchmark::kMillisecond);

void BM_DecodeEventsWithArrayBodies(benchmark::State& state) {
  static const std::string body = events_body(true);
  decode(state, body);
}
BENCHMARK(BM_DecodeEventsWithArrayBodies)->Unit(benchmark::kMillisecond);

// A source of `size` bytes made on the fly and a sink that only counts.
class PatternSource : public wire::ByteSource {
 public:
  explicit PatternSource(std::uint64_t size) : left_(size) {}
  asio::awaitable<base::Result<std::size_t>> read(std::span<std::byte> buf) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    std::fill_n(buf.data(), n, std::byte{0x5a});
    left_ -= n;
    co_return n;
  }

 private:
  std::uint64_t left_;
};

class CountingSink : public wire::ByteSink {
 public:
  asio::awaitable<base::Result<void>> write(std::span<const std::byte> buf) override {
    total += buf.size();
    co_return base::Result<void>{};
  }
  std::uint64_t total = 0;
};

constexpr std::uint64_t kBlobSize = 64ull * 1024 * 1024;
constexpr std::size_t kDuplexBuffer = 64 * 1024;

// The anchor's side: reads the request and the bytes, answers ok.
asio::awaitable<void> accept_put(wire::RecvStream& in, wire::SendStream& out) {
  std::vector<std::byte> buf(kDuplexBuffer);
  for (;;) {
    auto n = co_await in.read_some(buf);
    if (!n || *n == 0) break;
  }
  const std::string body = R"({"op":"ok","size":64})";
  std::string reply(4, '\0');
  reply[3] = static_cast<char>(body.size());
  reply += body;
  (void)co_await out.write_all(std::as_bytes(std::span(reply)));
  (void)co_await out.finish();
}

// The anchor's side of a get: reads the request, answers ok and sends the bytes.
asio::awaitable<void> serve_get(wire::RecvStream& in, wire::SendStream& out) {
  std::vector<std::byte> buf(kDuplexBuffer);
  for (;;) {
    auto n = co_await in.read_some(buf);
    if (!n || *n == 0) break;
  }
  const std::string body = R"({"op":"ok","size":)" + std::to_string(kBlobSize) + "}";
  std::string reply(4, '\0');
  reply[3] = static_cast<char>(body.size());
  reply += body;
  (void)co_await out.write_all(std::as_bytes(std::span(reply)));
  std::fill(buf.begin(), buf.end(), std::byte{0x5a});
  for (std::uint64_t sent = 0; sent < kBlobSize; sent += buf.size()) {
    if (!co_await out.write_all(buf)) co_return;
  }
  (void)co_await out.finish();
}

void BM_PutGet64MiB(benchmark::State& state) {
  std::size_t put_peak = 0;
  std::size_t get_peak = 0;
  for (auto _ : state) {
    asio::io_context io;
    {
      wire::MemoryDuplex d(io.get_executor(), {.capacity = kDuplexBuffer});
      PeakScope scope;
      PatternSource source(kBlobSize);
      asio::co_spawn(io, accept_put(d.b_recv(), d.b_send()), asio::detached);
      bool ok = false;
      asio::co_spawn(io, wire::put_blob(d.a_send(), d.a_recv(), "b1", "c1", kBlobSize, source),
                     [&](std::exception_ptr, base::Result<void> r) { ok = r.has_value(); });
      io.run();
      if (!ok) state.SkipWithError("put failed");
      put_peak = std::max(put_peak, scope.above());
    }
    io.restart();
    {
      wire::MemoryDuplex d(io.get_executor(), {.capacity = kDuplexBuffer});
      PeakScope scope;
      CountingSink sink;
      asio::co_spawn(io, serve_get(d.b_recv(), d.b_send()), asio::detached);
      asio::co_spawn(io, wire::get_blob(d.a_send(), d.a_recv(), "b1", sink), asio::detached);
      io.run();
      if (sink.total != kBlobSize) state.SkipWithError("get incomplete");
      get_peak = std::max(get_peak, scope.above());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBlobSize));
  state.counters["duplex_buffer"] = static_cast<double>(kDuplexBuffer);
  state.counters["put_peak_heap"] = static_cast<double>(put_peak);
  state.counters["get_peak_heap"] = static_cast<double>(get_peak);
}
BENCHMARK(BM_PutGet64MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
