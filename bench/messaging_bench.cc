// Pages, search and blob sealing on a large space store, each against the bare statement or
// primitive that does the same work.
#include <sodium.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include <benchmark/benchmark.h>

#include "base/crypto/blake3.h"
#include "bench/alloc_count.h"
#include "bench/figures.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/messaging/reading.h"
#include "core/client/messaging/search.h"
#include "core/client/testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;

// Builds one large message store once, then times message pages, full-text search and blob sealing
// through the client. Each is timed against a bare SQL statement or libsodium call doing the same
// work. Space opens a client in a temporary directory, joins it to a signed directory of kPersons
// persons, and fills it in a single transaction. space() shares that store with every benchmark.
// time_in_turn interleaves the client call with its bare statement inside each iteration, so both
// are measured under the same load. Allocations per iteration are counted beside the times.
constexpr int kMessages = 200000;
constexpr int kPersons = 20;
const char* const kWords[] = {"reunión", "proyecto", "mañana", "cliente", "informe", "viaje",
                              "presupuesto", "equipo", "revisión", "entrega", "factura", "diseño"};

// Owns the temporary root and the client opened on it. middle_ord marks a position halfway through
// channel c-0, for the middle-page benchmarks.
struct Space {
  fs::path root;
  std::shared_ptr<client::Client> c;
  std::int64_t middle_ord = 0;

  Space() {
    char tmpl[] = "/tmp/vokra-messaging-bench-XXXXXX";
    // mkdtemp replaces the X's in the template with a unique name and creates the directory.
    root = ::mkdtemp(tmpl);
    ::setenv("VOKRA_DATA", (root / "data").c_str(), 1);
    c = *client::open({root / "a", "host", "linux", "Vokra bench"});
    FakeAnchor anchor;
    model::Directory dir;
    dir.space = "s1";
    dir.version = 1;
    // Person 0 is the admin and every other person is a member. This client's device belongs to
    // p-0.
    for (int i = 0; i < kPersons; ++i)
      dir.persons.push_back(person("p-" + std::to_string(i), "P" + std::to_string(i),
                                   i ? model::Role::member : model::Role::admin));
    dir.devices = {device(c->device_key(), base::hex_encode(c->keys().box_public), "p-0")};
    (void)join(*c, anchor.space_info("s1", "Acme"), "p-0", anchor.sign(dir));
    fill();
  }
  ~Space() {
    // This owner of the client is dropped before the directory is removed beneath it.
    c.reset();
    fs::remove_all(root);
  }

  // The status of exec is discarded, so a failing statement goes unnoticed during the fill.
  void exec(const std::string& sql) { (void)c->db().exec(sql); }

  // The fill holds the store mutex and one transaction throughout. This makes 200,900 inserts a
  // single commit.
  void fill() {
    std::lock_guard lock(c->store_mutex());
    exec("BEGIN");
    for (int ch = 0; ch < 10; ++ch) {
      model::ChannelState s;
      s.id = "c-" + std::to_string(ch);
      s.name = s.id;
      auto st = c->db().prepare("INSERT INTO channels(id, json) VALUES(?, ?)");
      (void)st->bind(1, s.id);
      (void)st->bind(2, s.serialize());
      (void)st->run();
    }
    // A fixed seed gives every run the same words and authors.
    std::mt19937 rng(7);
    int n = 0;
    auto add = [&](const std::string& channel, int count) {
      for (int i = 0; i < count; ++i) {
        ++n;
        std::string text = "todos " + std::string(kWords[rng() % 12]) + " " + kWords[rng() % 12];
        // Every 5,000th message gets the rare word. With n ≤ 200,000 all falling in c-0, that
        // makes 40 matches for the selective search.
        if (n % 5000 == 0) text += " zafiro";
        const int person = static_cast<int>(rng() % kPersons);
        // Parsed once: the fill of 200 000 rows is then quick enough to run under callgrind.
        auto ins = c->db().prepare_cached(
            "INSERT INTO messages(id, channel, person, author, ts, n, seq, text, mine, ord) "
            "VALUES(?1, ?2, ?3, 'k', ?4, ?5, ?5, ?6, ?7, ?8)");
        (void)ins->bind(1, "m" + std::to_string(n));
        (void)ins->bind(2, channel);
        (void)ins->bind(3, "p-" + std::to_string(person));
        (void)ins->bind(4, std::int64_t{1700000000000} + n);
        (void)ins->bind(5, std::int64_t{n});
        (void)ins->bind(6, text);
        (void)ins->bind(7, std::int64_t{person == 0});
        (void)ins->bind(8, std::int64_t{1000000000000} + n);
        (void)ins->run();
        // With count 200,000, i = 100,000 is reached at n = 100,001. middle_ord is then
        // 1000000100001, and ord grows by one per message.
        if (channel == "c-0" && i == count / 2) middle_ord = 1000000000000 + n;
      }
    };
    // Channel c-0 holds the bulk of the messages. The nine other channels get 100 each, so n ends
    // at 200,900.
    add("c-0", kMessages);
    for (int ch = 1; ch < 10; ++ch) add("c-" + std::to_string(ch), 100);
    // For each person other than p-0, the fill stores how far deliveries and reads have reached.
    // For example, p-3 gets delivered up to 200,870 and reads up to 200,600 in every channel.
    for (int p = 1; p < kPersons; ++p) {
      exec("INSERT INTO delivered(person, upto) VALUES('p-" + std::to_string(p) + "', " +
           std::to_string(n - p * 10) + ")");
      for (int ch = 0; ch < 10; ++ch)
        exec("INSERT INTO reads(channel, person, upto) VALUES('c-" + std::to_string(ch) + "', 'p-" +
             std::to_string(p) + "', " + std::to_string(n - p * 100) + ")");
    }
    // The search index is rebuilt once, from all inserted rows, before the commit.
    exec("INSERT INTO msg_fts(msg_fts) VALUES('rebuild')");
    exec("COMMIT");
    // ANALYZE runs after the commit, so the query planner's statistics describe the filled tables.
    exec("ANALYZE");
  }
};

// A function-local static: the store is built on the first call and shared by every benchmark in
// the run.
Space& space() {
  static Space s;
  return s;
}

// Reports the heap allocations per iteration counted since `before`.
void count_allocations(benchmark::State& state, std::uint64_t before) {
  // This divides the growth in the allocation counter by the number of iterations. Anything
  // allocated inside the loop is therefore averaged per call.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations()));
}

void BM_Page(benchmark::State& state) {
  auto& s = space();
  std::optional<std::int64_t> before;
  // Argument 0 leaves `before` empty for the newest page. Argument 1 pages from the middle of c-0.
  if (state.range(0)) before = s.middle_ord;
  const auto allocs = bench::allocations();
  for (auto _ : state) {
    auto page = client::messages(*s.c, "c-0", before, 80);
    benchmark::DoNotOptimize(page);
  }
  count_allocations(state, allocs);
}
BENCHMARK(BM_Page)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The bare statement of a page: its rows stepped, none of their columns read. Parsed on every
// call unless `cached` (the page itself takes its statements from the cache).
[[gnu::noinline]] int bare_page(Space& s, bool middle, bool cached = false) {
  // The SQL text is rebuilt on every call, so its string building is part of each timed bare call.
  const std::string sql = std::string("SELECT ") + std::string(store::kMessageColumns) +
                          " FROM messages m WHERE channel=?1 AND thread IS NULL" +
                          (middle ? " AND ord < ?2" : "") + " ORDER BY ord DESC LIMIT 80";
  std::lock_guard lock(s.c->store_mutex());
  auto st = cached ? s.c->db().prepare_cached(sql) : s.c->db().prepare(sql);
  (void)st->bind(1, std::string_view("c-0"));
  if (middle) (void)st->bind(2, s.middle_ord);
  int rows = 0;
  while (*st->step()) ++rows;
  return rows;
}

void BM_PageBaseline(benchmark::State& state) {
  auto& s = space();
  const auto allocs = bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(bare_page(s, state.range(0) != 0));
  count_allocations(state, allocs);
}
BENCHMARK(BM_PageBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The product's call and its bare statement (parsed afresh, then taken from the statement cache
// as the product takes its own) in turn, each timed alone: on a machine whose load moves from
// second to second the three see the same load, where separate benchmarks run seconds apart.
// Reports the median of each as `what`_us, bare_us and bare_cached_us, and the ratio of the
// first two.
template <class Real, class Bare>
void time_in_turn(benchmark::State& state, const std::string& what, Real real, Bare bare) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> real_us, bare_us, cached_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = real();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(bare(false));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(bare(true));
    const auto t3 = Clock::now();
    real_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    cached_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  const double median = bench::percentile(real_us, 0.5), bare_median = bench::percentile(bare_us, 0.5);
  state.counters[what + "_us"] = median;
  state.counters["bare_us"] = bare_median;
  // The ratio is the real median over the bare median; for example, 120 µs against 100 µs gives
  // 1.2. It is 0 when the bare median is 0, which avoids a division by zero.
  state.counters["ratio"] = bare_median > 0 ? median / bare_median : 0;
  state.counters["bare_cached_us"] = bench::percentile(cached_us, 0.5);
}

// A page of 80, the newest (0) or at the middle (1), against its bare statement.
void BM_PageAgainstBare(benchmark::State& state) {
  auto& s = space();
  const bool middle = state.range(0) != 0;
  std::optional<std::int64_t> before;
  if (middle) before = s.middle_ord;
  time_in_turn(
      state, "page", [&] { return client::messages(*s.c, "c-0", before, 80); },
      [&](bool cached) { return bare_page(s, middle, cached); });
}
BENCHMARK(BM_PageAgainstBare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 0: a selective word; 1: the broad prefix of a word in every message.
const char* search_text(int which) { return which ? "tod" : "zafiro"; }

void BM_Search(benchmark::State& state) {
  auto& s = space();
  const auto allocs = bench::allocations();
  for (auto _ : state) {
    auto hits = client::search(*s.c, search_text(static_cast<int>(state.range(0))), std::nullopt, 60);
    benchmark::DoNotOptimize(hits);
  }
  count_allocations(state, allocs);
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The rowid-only statement of a search: the matching rows' ids in the search's order. Parsed
// on every call unless `cached`.
[[gnu::noinline]] int bare_search(Space& s, const std::string& expr, bool cached = false) {
  std::lock_guard lock(s.c->store_mutex());
  auto prepare = [&](std::string_view sql) {
    return cached ? s.c->db().prepare_cached(sql) : s.c->db().prepare(sql);
  };
  // The statement joins the full-text rowids to messages, drops deleted rows, and orders by
  // timestamp, stopping at 60 rows.
  auto st = prepare(
      "SELECT m.rid FROM msg_fts JOIN messages m ON m.rid = msg_fts.rowid WHERE msg_fts MATCH ?1 "
      "AND m.deleted=0 ORDER BY m.ts DESC LIMIT 60");
  (void)st->bind(1, expr);
  int rows = 0;
  while (*st->step()) ++rows;
  return rows;
}

void BM_SearchBaseline(benchmark::State& state) {
  auto& s = space();
  // The FTS expression is built once, outside the loop, so turning text into a query is not part
  // of the baseline's time.
  const std::string expr = *client::fts_query(search_text(static_cast<int>(state.range(0))));
  const auto allocs = bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(bare_search(s, expr));
  count_allocations(state, allocs);
}
BENCHMARK(BM_SearchBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The selective search against its rowid-only statement.
void BM_SearchAgainstBare(benchmark::State& state) {
  auto& s = space();
  const char* text = search_text(0);
  const std::string expr = *client::fts_query(text);
  time_in_turn(
      state, "search", [&] { return client::search(*s.c, text, std::nullopt, 60); },
      [&](bool cached) { return bare_search(s, expr, cached); });
}
BENCHMARK(BM_SearchAgainstBare)->Unit(benchmark::kMicrosecond);

// 536,870,912 bytes is 512 MiB.
constexpr std::size_t kBlob = 536870912;

const base::Bytes& plain() {
  // Built on first use and kept for the rest of the run.
  static base::Bytes p(kBlob, 0x5a);
  return p;
}
// Only the first three bytes are given. The language zero-fills the remaining 29.
const std::array<std::uint8_t, 32> kKey{1, 2, 3};

void BM_EncryptBlob(benchmark::State& state) {
  (void)plain();  // faulted in outside the timing
  for (auto _ : state) {
    auto sealed = client::encrypt_blob(kKey, plain());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_EncryptBlob)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DecryptBlob(benchmark::State& state) {
  // Sealing happens once, before the loop, so only the decryption is timed.
  auto sealed = client::encrypt_blob(kKey, plain());
  for (auto _ : state) {
    auto back = client::decrypt_blob(kKey, sealed->bytes, kBlob);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_DecryptBlob)->Iterations(3)->Unit(benchmark::kMillisecond);

// Raw chunks into a preallocated buffer, then BLAKE3 over the output.
void BM_BlobBaseline(benchmark::State& state) {
  const bool decrypt = state.range(0) != 0;
  // Each chunk slot is sealed_chunk + 4 bytes. The first 4 bytes are left unwritten, then come a
  // 24-byte nonce and then the ciphertext with its 16-byte tag, which is where the extra 40 comes
  // from.
  const std::size_t chunks = kBlob / client::kBlobChunk;
  const std::size_t sealed_chunk = client::kBlobChunk + 40;
  base::Bytes sealed(chunks * (sealed_chunk + 4));
  base::Bytes back(kBlob);
  std::uint8_t nonce[24] = {};
  if (decrypt) {
    // Real sealed chunks: a decryption that fails its tag check never decrypts.
    for (std::size_t i = 0; i < chunks; ++i) {
      // The associated data carries the chunk index, so each chunk opens only at its own position.
      const std::string ad = "vokra blob|" + std::to_string(i);
      std::uint8_t* out = sealed.data() + i * (sealed_chunk + 4) + 4;
      randombytes_buf(out, 24);
      unsigned long long len = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(
          out + 24, &len, plain().data() + i * client::kBlobChunk, client::kBlobChunk,
          reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nullptr, out, kKey.data());
    }
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::string ad = "vokra blob|" + std::to_string(i);
      std::uint8_t* out = sealed.data() + i * (sealed_chunk + 4) + 4;
      if (!decrypt) {
        randombytes_buf(nonce, sizeof nonce);
        std::memcpy(out, nonce, 24);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            out + 24, &len, plain().data() + i * client::kBlobChunk, client::kBlobChunk,
            reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nullptr, out, kKey.data());
      } else {
        unsigned long long len = 0;
        // The ciphertext length is sealed_chunk - 24, which is the chunk plus its tag. A chunk
        // that fails to open marks the benchmark as errored.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                back.data() + i * client::kBlobChunk, &len, nullptr, out + 24, sealed_chunk - 24,
                reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), out, kKey.data()) != 0)
          state.SkipWithError("chunk did not open");
      }
    }
    // Hashing reads the whole output: the slotted sealed buffer when encrypting, or the plaintext
    // when decrypting.
    auto digest = crypto::blake3(decrypt ? std::span<const std::uint8_t>(back)
                                         : std::span<const std::uint8_t>(sealed));
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_BlobBaseline)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
