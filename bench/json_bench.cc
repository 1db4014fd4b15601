// The JSON engine (base/json) against nlohmann-json over about 4 MiB of event-like JSON: an
// array of objects shaped as the signed events of a space, with escapes, non-ASCII text, nested
// arrays and objects, doubles and nulls.
//
// Targets in a Release build:
//   BM_ParseValue, BM_ParseOrderedValue   >= 1.0x BM_NlohmannParse
//   BM_ReadRecordsSkipUnknown             >= 3.0x BM_NlohmannParseHalfUnknown (same input)
//   BM_WriteValue                         >= 1.0x BM_NlohmannDump
// Readers count the bytes of the text they read, writers the bytes they write.
//
// The texts are built by hand from a fixed seed, not with either writer under test, so that
// both libraries read the same bytes and no writer's layout favours its own reader.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/value.h"
#include "bench/text_gen.h"

namespace {

using bench::Gen;

constexpr std::size_t kTargetBytes = 4 << 20;
constexpr std::uint64_t kSeed = 0x5eed'1234'abcd'0001;

// Pieces of message text as they appear inside a JSON string: plain words, escapes and raw
// UTF-8 (é, ü, €, 😀, ñ, 日本).
constexpr const char* kWords[] = {
    "hello",   "the",        "build",     "is",       "green",  "again",  "see",
    "review",  "caf\\u00e9", "na\\u00efve", "\\\"quoted\\\"", "line\\nbreak", "tab\\there",
    "\xc3\xa9t\xc3\xa9", "gr\xc3\xbc\xc3\x9f" "e", "5\xe2\x82\xac", "\xf0\x9f\x98\x80",
    "ma\xc3\xb1" "ana", "\xe6\x97\xa5\xe6\x9c\xac", "path\\/to", "ok",  "merge", "tomorrow",
};
constexpr const char* kKinds[] = {"msg", "msg", "msg", "edit", "react", "join", "topic"};
constexpr const char* kFileNames[] = {"shot.png", "notes.txt", "plan \\u00e9t\\u00e9.pdf",
                                      "clip.mp4", "log.tar.gz"};
constexpr const char* kMimes[] = {"image/png", "text/plain", "application/pdf", "video/mp4"};
constexpr const char* kDoubles[] = {"1.5", "1e-3", "0.25", "3.14159", "-2.5e2", "1E+2", "0.0"};

std::string message_text(Gen& g) {
  std::string s;
  const std::size_t words = 4 + g.below(24);
  for (std::size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += g.pick(kWords);
  }
  return s;
}

void append_body(std::string& out, Gen& g) {
  out += R"({"text":")";
  out += message_text(g);
  out += R"(","mentions":[)";
  const std::size_t mentions = g.below(4);
  for (std::size_t i = 0; i < mentions; ++i) {
    if (i) out += ',';
    out += '"' + g.hex(16) + '"';
  }
  out += R"(],"files":[)";
  const std::size_t files = g.below(3);
  for (std::size_t i = 0; i < files; ++i) {
    if (i) out += ',';
    out += R"({"name":")";
    out += g.pick(kFileNames);
    out += R"(","mime":")";
    out += g.pick(kMimes);
    out += R"(","size":)" + std::to_string(g.below(50'000'000));
    out += R"(,"scale":)";
    out += g.pick(kDoubles);
    out += R"(,"dims":[)" + std::to_string(g.below(4000)) + ',' + std::to_string(g.below(4000));
    out += "]}";
  }
  out += R"(],"reply":)";
  if (g.chance(30)) {
    out += R"({"to":")" + g.hex(16) + R"(","seq":)" + std::to_string(g.below(1'000'000)) + '}';
  } else {
    out += "null";
  }
  out += R"(,"format":{"markdown":)";
  out += g.chance(50) ? "true" : "false";
  out += R"(,"lang":"fr","edited":false}})";
}

void append_enc(std::string& out, Gen& g) {
  if (g.chance(60)) {
    out += "null";
    return;
  }
  out += R"({"epoch":3,"ct":")" + g.base64(98) + "==\"}";
}

// One member a reader of the known fields does not know, of a varied shape.
void append_unknown(std::string& out, Gen& g, int n) {
  out += "\"x_" + std::to_string(n) + "\":";
  switch (g.below(6)) {
    case 0: out += '"' + message_text(g) + '"'; break;
    case 1: out += std::to_string(g.below(1'000'000'000)); break;
    case 2: out += g.pick(kDoubles); break;
    case 3:
      out += "[" + std::to_string(g.below(100)) + R"(,"a",[true,null,{"k":")" + g.hex(8) +
             R"("}],-7])";
      break;
    case 4:
      out += R"({"id":")" + g.hex(16) + R"(","n":)" + std::to_string(g.below(1000)) +
             R"(,"tags":["x","y\u00e9"],"deep":{"a":[1,2,{"b":null}]}})";
      break;
    default: out += g.chance(50) ? "true" : "null"; break;
  }
}

// The events as one JSON array. With `extra`, each event also carries about as many unknown
// members as known ones, spread between them.
std::string make_events(bool extra) {
  Gen g(kSeed);
  std::string out = "[";
  std::uint64_t seq = 1;
  std::uint64_t ts = 1'700'000'000'000;
  int unknown = 0;
  auto maybe_unknown = [&](std::string& o) {
    if (!extra) return;
    append_unknown(o, g, unknown++ % 9);
    o += ',';
  };
  while (out.size() < kTargetBytes) {
    if (out.size() > 1) out += ',';
    std::string e = "{";
    maybe_unknown(e);
    e += R"("v":1,"channel":")" + g.hex(16) + R"(",)";
    maybe_unknown(e);
    e += R"("author":")" + g.hex(64) + R"(",)";
    maybe_unknown(e);
    e += R"("person":")" + g.hex(16) + R"(","seq":)" + std::to_string(seq) + ',';
    maybe_unknown(e);
    e += R"("ts":)" + std::to_string(ts) + R"(,"kind":")" + g.pick(kKinds) + R"(",)";
    maybe_unknown(e);
    e += R"("body":)";
    append_body(e, g);
    e += ',';
    maybe_unknown(e);
    e += R"("enc":)";
    append_enc(e, g);
    e += ',';
    maybe_unknown(e);
    maybe_unknown(e);
    e += R"("sig":")" + g.hex(128) + "\"}";
    out += e;
    seq += 1 + g.below(3);
    ts += g.below(60'000);
  }
  out += ']';
  return out;
}

const std::string& events() {
  static const std::string text = make_events(false);
  return text;
}

const std::string& events_half_unknown() {
  static const std::string text = make_events(true);
  return text;
}

// The known part of an event; body, enc and every extra member are skipped unread.
struct EventLike {
  std::uint64_t v = 0;
  std::string channel;
  std::string author;
  std::string person;
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;
  std::string kind;
  std::string sig;

  static constexpr std::string_view kJsonName = "EventLike";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("v", &EventLike::v),         json::required("channel", &EventLike::channel),
        json::required("author", &EventLike::author), json::required("person", &EventLike::person),
        json::required("seq", &EventLike::seq),     json::required("ts", &EventLike::ts),
        json::required("kind", &EventLike::kind),   json::required("sig", &EventLike::sig),
    };
  }
};

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

// ---------------------------------------------------------------- nlohmann-json, the baseline

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  set_bytes(state, text.size());
}

void BM_NlohmannParse(benchmark::State& state) { nlohmann_parse(state, events()); }
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseHalfUnknown(benchmark::State& state) {
  nlohmann_parse(state, events_half_unknown());
}
BENCHMARK(BM_NlohmannParseHalfUnknown)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json tree = nlohmann::json::parse(events());
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = tree.dump();
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, written);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- base/json

template <class V>
void parse_tree(benchmark::State& state) {
  const std::string& text = events();
  for (auto _ : state) {
    auto v = V::from_str(text);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*v);
  }
  set_bytes(state, text.size());
}

void BM_ParseValue(benchmark::State& state) { parse_tree<json::Value>(state); }
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_ParseOrderedValue(benchmark::State& state) { parse_tree<json::OrderedValue>(state); }
BENCHMARK(BM_ParseOrderedValue)->Unit(benchmark::kMillisecond);

void BM_ReadRecordsSkipUnknown(benchmark::State& state) {
  const std::string& text = events_half_unknown();
  for (auto _ : state) {
    auto records = json::from_str<std::vector<EventLike>>(text);
    if (!records) {
      state.SkipWithError(records.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*records);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ReadRecordsSkipUnknown)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  auto tree = json::Value::from_str(events());
  if (!tree) {
    state.SkipWithError(tree.error().message().c_str());
    return;
  }
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = tree->to_string();
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, written);
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
