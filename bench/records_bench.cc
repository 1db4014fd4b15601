// Reading stored events (Event::from_str on the `raw` texts) and writing each back, against
// bare JSON validation of the same texts (json::validate), in the same run.
//
// 2000 events of about 1 KiB: sealed `msg` events (null body, a Base64 `ct`) and channel events
// whose clear bodies hold member lists, names and topics, with escapes and non-ASCII text.
// Target in a Release build: BM_EventReadWrite >= 0.4x the byte rate of BM_Validate.
// Both count the bytes of the texts they read.
//
// The texts are built by hand from a fixed seed, not with the writer under test.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json/readers.h"
#include "bench/alloc_count.h"
#include "bench/text_gen.h"
#include "core/model/event.h"

namespace {

using bench::Gen;

constexpr std::size_t kEvents = 2000;
constexpr std::uint64_t kSeed = 0x5eed'1234'abcd'0002;

std::string head(Gen& g, std::size_t i, const char* kind) {
  return R"({"v":1,"channel":")" + g.hex(16) + R"(","author":")" + g.hex(64) +
         R"(","person":")" + g.hex(16) + R"(","seq":)" + std::to_string(i + 1) + R"(,"ts":)" +
         std::to_string(1'700'000'000'000 + i * 917) + R"(,"kind":")" + kind + "\"";
}

std::string sealed_msg(Gen& g, std::size_t i) {
  return head(g, i, "msg") + R"(,"body":null,"enc":{"epoch":)" + std::to_string(g.below(4)) +
         R"(,"ct":")" + g.base64(640) + R"("},"sig":")" + g.hex(128) + "\"}";
}

std::string channel_event(Gen& g, std::size_t i) {
  std::string members;
  for (int m = 0; m < 24; ++m) {
    if (m) members += ',';
    members += '"' + g.hex(16) + '"';
  }
  switch (g.below(3)) {
    case 0:
      return head(g, i, "channel.create") + R"(,"body":{"topic":"Planificaci\u00f3n del a)" +
             "\xc3\xb1o \\\"Q3\\\" / ventas\",\"name\":\"ventas-" + g.hex(6) +
             R"(","members":[)" + members + R"(],"kind":"private","ai_mode":"mentions"},"sig":")" +
             g.hex(128) + "\"}";
    case 1:
      return head(g, i, "channel.members") + R"(,"body":{"remove":[")" + g.hex(16) +
             R"("],"add":[)" + members + R"(]},"sig":")" + g.hex(128) + "\"}";
    default: {
      std::string keys;
      for (int k = 0; k < 6; ++k) {
        if (k) keys += ',';
        keys += '"' + g.hex(64) + R"(":")" + g.base64(64) + '"';
      }
      return head(g, i, "key.share") + R"(,"body":{"keys":{)" + keys + R"(},"epoch":)" +
             std::to_string(g.below(9)) + R"(},"sig":")" + g.hex(128) + "\"}";
    }
  }
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    Gen g(kSeed);
    std::vector<std::string> out;
    out.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      out.push_back(g.below(2) == 0 ? sealed_msg(g, i) : channel_event(g, i));
    }
    return out;
  }();
  return all;
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& t : texts()) n += t.size();
  return n;
}

// Reports the heap allocations per event counted since `before`.
void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/event"] = static_cast<double>(bench::allocations() - before) /
                                   static_cast<double>(state.iterations() * texts().size());
}

void BM_EventReadWrite(benchmark::State& state) {
  const auto& all = texts();
  std::string out;
  const auto allocs = bench::allocations();
  for (auto _ : state) {
    for (const auto& t : all) {
      auto e = model::Event::from_str(t);
      if (!e) {
        state.SkipWithError(e.error().display().c_str());
        return;
      }
      out.clear();
      e->serialize(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * all.size()), benchmark::Counter::kIsRate);
  state.counters["avg_bytes"] = static_cast<double>(total_bytes()) / all.size();
  count_allocations(state, allocs);
}
BENCHMARK(BM_EventReadWrite)->Unit(benchmark::kMillisecond);

// The two halves of BM_EventReadWrite apart: the read alone, and the write of read events.
void BM_EventRead(benchmark::State& state) {
  const auto& all = texts();
  const auto allocs = bench::allocations();
  for (auto _ : state) {
    for (const auto& t : all) {
      auto e = model::Event::from_str(t);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
  count_allocations(state, allocs);
}
BENCHMARK(BM_EventRead)->Unit(benchmark::kMillisecond);

void BM_EventWrite(benchmark::State& state) {
  std::vector<model::Event> events;
  for (const auto& t : texts()) events.push_back(*model::Event::from_str(t));
  std::string out;
  const auto allocs = bench::allocations();
  for (auto _ : state) {
    for (const auto& e : events) {
      out.clear();
      e.serialize(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
  count_allocations(state, allocs);
}
BENCHMARK(BM_EventWrite)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const auto& all = texts();
  const auto allocs = bench::allocations();
  for (auto _ : state) {
    for (const auto& t : all) {
      auto r = json::validate(base::as_bytes(t));
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * all.size()), benchmark::Counter::kIsRate);
  count_allocations(state, allocs);
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
