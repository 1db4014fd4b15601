// Checking received events: BM_EventCheck runs event_signing_bytes + compute_id + verify_author
// for each event (one thread), against BM_BareVerify, libsodium's crypto_sign_verify_detached
// over the same precomputed signing bytes, in the same run.
//
// 10,000 events with 200-400-byte bodies, signed in setup by the devices of a 50-device
// directory. Target in a Release build: BM_EventCheck >= 0.8x the event rate of BM_BareVerify.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "bench/text_gen.h"
#include "core/model/event_sign.h"

namespace {

// The fixed seed makes the keys, bodies and signer choices the same on every run, so figures from
// different runs compare like for like.
constexpr std::size_t kEvents = 10'000;
constexpr std::size_t kDevices = 50;
constexpr std::uint64_t kSeed = 0x5eed'1234'abcd'0003;

// The four vectors are parallel by index: canonical[i], sigs[i] and keys[i] all belong to
// events[i], and BM_BareVerify depends on that alignment to check each event against its own
// signer's key.
struct Fixture {
  model::Directory dir;
  std::vector<model::Event> events;
  std::vector<std::string> canonical;
  std::vector<base::Bytes> sigs;
  std::vector<std::array<std::uint8_t, 32>> keys;

  Fixture() {
    bench::Gen g(kSeed);
    std::vector<crypto::SigningKey> signers;
    for (std::size_t i = 0; i < kDevices; ++i) {
      std::array<std::uint8_t, 32> seed{};
      // Seed bytes come from the generator, so each of the 50 signing keys depends only on kSeed.
      for (auto& b : seed) b = static_cast<std::uint8_t>(g.below(256));
      signers.push_back(crypto::SigningKey::from_seed(seed));
      model::Device d;
      d.key = base::hex_encode(signers.back().public_key());
      d.person = "p" + std::to_string(i);
      dir.devices.push_back(d);
    }
    for (std::size_t i = 0; i < kEvents; ++i) {
      // The author string "p" + who matches the person recorded for that signer's device in the
      // directory.
      const std::size_t who = g.below(kDevices);
      const std::string text = R"({"target":")" + g.hex(16) + R"(","text":")" +
                               g.base64(170 + g.below(200)) + R"(","n":)" +
                               std::to_string(g.below(1000)) + "}";
      // Events get sequence i + 1 and a time one greater per event, so no two signed events are
      // identical.
      auto ev = event::sign_new(signers[who], g.hex(16), "p" + std::to_string(who), i + 1,
                                1'767'225'600'000 + static_cast<std::int64_t>(i),
                                model::EventKind::msg_edit, *json::Value::from_str(text),
                                std::nullopt);
      // Signing bytes, decoded signature and public key are taken here, outside any timed loop, so
      // BM_BareVerify times the signature check alone.
      canonical.push_back(model::event_signing_bytes(ev));
      sigs.push_back(*base::hex_decode(ev.sig));
      keys.push_back(signers[who].public_key());
      events.push_back(std::move(ev));
    }
  }
};

// The function-local static builds the fixture once, on the first benchmark's first call, before
// its timed loop. Both benchmarks then share it.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_EventCheck(benchmark::State& state) {
  const auto& f = fixture();
  // Each iteration checks all 10,000 events, so one iteration's time is the cost of a full batch.
  for (auto _ : state) {
    for (const auto& ev : f.events) {
      auto bytes = model::event_signing_bytes(ev);
      benchmark::DoNotOptimize(bytes);
      auto id = event::compute_id(ev);
      benchmark::DoNotOptimize(id);
      auto ok = event::verify_author(ev, f.dir);
      // SkipWithError marks the run as failed but does not leave the loop. The remaining events
      // are still checked.
      if (!ok) state.SkipWithError("an event does not verify");
    }
  }
  // Items are iterations × 10,000 events, giving an events-per-second rate that compares directly
  // with BM_BareVerify's.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.events.size()));
}

void BM_BareVerify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.events.size(); ++i) {
      const auto& m = f.canonical[i];
      // crypto_sign_verify_detached returns 0 only when the signature is valid for these bytes and
      // this key.
      if (crypto_sign_verify_detached(f.sigs[i].data(),
                                      reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                      f.keys[i].data()) != 0) {
        state.SkipWithError("an event does not verify");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.events.size()));
}

// MinTime(2.0) keeps each benchmark running for at least two seconds, which steadies the rate.
BENCHMARK(BM_EventCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareVerify)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
