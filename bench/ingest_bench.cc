// Ingesting a second device's messages against the work it cannot avoid: checking and opening
// the same events without a store, and bare inserts of the same rows; and with the checks on
// the check pool against bare signature checks on one thread. One run each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <unistd.h>

#include "core/client/events/body_crypto.h"
#include "core/client/events/check_pool.h"
#include "core/client/events/ingest.h"
#include "core/client/sql.h"
#include "core/client/testing/fixtures.h"
#include "core/model/content.h"
#include "core/model/event_sign.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;

constexpr int kEvents = 20000;
constexpr int kBatch = 500;

struct World {
  fs::path root;
  FakeAnchor anchor;
  DeviceFixture b{"p-eva"};
  Key32 key = random_key();
  std::shared_ptr<client::Client> a;
  std::vector<model::Stored> stored;

  explicit World(const std::string& channel_key_epoch_channel = "c") {
    char tmpl[] = "/tmp/vokra-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("VOKRA_DATA", (root / "data").c_str(), 1);
    a = *client::open({root / "a", "host", "linux", "Vokra bench"});
    model::Directory dir;
    dir.space = "s1";
    dir.version = 1;
    dir.persons = {person("p-ana", "Ana", model::Role::admin), person("p-eva", "Eva", model::Role::member)};
    dir.devices = {device(a->device_key(), base::hex_encode(a->keys().box_public), "p-ana"),
                   device(b.device_key(), b.box_public_hex(), "p-eva")};
    (void)join(*a, anchor.space_info("s1", "Acme"), "p-ana", anchor.sign(dir));
    auto create = b.sign("c", model::EventKind::channel_create,
                         *json::Value::from_str(R"({"ai_mode":"all","kind":"public","name":"c"})"));
    (void)client::ingest_events(*a, anchor.number({create}), true);
    (void)channel_key_epoch_channel;
  }
  ~World() {
    a.reset();
    fs::remove_all(root);
  }
  void make(int count) {
    std::vector<model::Event> evs;
    model::MsgContent m;
    m.text = std::string(200, 'x');
    for (int i = 0; i < count; ++i) evs.push_back(b.msg("c", key, 0, m.serialize()));
    stored = anchor.number(evs);
  }
  std::vector<model::Stored> part(std::size_t i) const {
    return {stored.begin() + i, stored.begin() + std::min(stored.size(), i + kBatch)};
  }
  void ingest_all(client::IngestChecks checks = client::IngestChecks::serial) {
    for (std::size_t i = 0; i < stored.size(); i += kBatch) {
      if (!client::ingest_events(*a, part(i), true, checks)) std::abort();
    }
  }
  // As a session ingests the history it catches up on: each batch's checks start while the
  // batch before it is written.
  void ingest_ahead() {
    std::optional<client::CheckedBatch> now(client::start_checks(*a, part(0)));
    for (std::size_t i = kBatch; now; i += kBatch) {
      std::optional<client::CheckedBatch> next;
      if (i < stored.size()) next.emplace(client::start_checks(*a, part(i)));
      if (!client::ingest_events(*a, *now, true)) std::abort();
      now = std::move(next);
    }
  }
};

// Ends the run unless the store holds `want` messages: a baseline or an ingest that quietly
// wrote nothing would make every figure beside it meaningless.
void expect_messages(store::Db& db, std::int64_t want) {
  auto st = *db.prepare_cached("SELECT count(*) FROM messages");
  if (!*st.step() || *st.int64(0) != want) {
    std::fprintf(stderr, "messages stored: %lld, expected %lld\n",
                 static_cast<long long>(*st.int64(0)), static_cast<long long>(want));
    std::abort();
  }
}

void BM_Ingest(benchmark::State& st) {
  World w;
  (void)put_key(*w.a, "c", 0, w.key);
  w.make(kEvents);
  for (auto _ : st) {
    w.ingest_all();
  }
  {
    std::lock_guard lock(w.a->store_mutex());
    expect_messages(w.a->db(), kEvents);
  }
  st.counters["us_per_event"] = benchmark::Counter(
      static_cast<double>(kEvents), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Ingest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestPooled(benchmark::State& st) {
  World w;
  (void)put_key(*w.a, "c", 0, w.key);
  w.make(kEvents);
  for (auto _ : st) {
    w.ingest_ahead();
  }
  {
    std::lock_guard lock(w.a->store_mutex());
    expect_messages(w.a->db(), kEvents);
  }
  st.counters["threads"] = client::CheckPool::shared().threads();
  st.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents), benchmark::Counter::kIsRate);
}
// Its CPU column counts every thread: CPU over real time is how many cores the run got. On a
// shared machine that schedules by session, that can stay near one however many are free.
BENCHMARK(BM_IngestPooled)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The pool's checks of each batch only begin with its ingest, so the pool waits through every
// commit: what checking ahead saves.
void BM_IngestPooledBatchByBatch(benchmark::State& st) {
  World w;
  (void)put_key(*w.a, "c", 0, w.key);
  w.make(kEvents);
  for (auto _ : st) {
    w.ingest_all(client::IngestChecks::pooled);
  }
  {
    std::lock_guard lock(w.a->store_mutex());
    expect_messages(w.a->db(), kEvents);
  }
  st.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestPooledBatchByBatch)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Strict signature checks alone, on one thread: the pooled ingest's baseline.
void BM_BareVerify(benchmark::State& st) {
  World w;
  w.make(kEvents);
  const model::Directory dir = *w.a->directory.get();
  for (auto _ : st) {
    for (const auto& s : w.stored) {
      if (!event::verify_author(s.ev, dir)) std::abort();
    }
  }
  st.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareVerify)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyDecryptRead(benchmark::State& st) {
    World w;
  (void)put_key(*w.a, "c", 0, w.key);
  w.make(kEvents);
  const model::Directory dir = *w.a->directory.get();
  std::lock_guard lock(w.a->store_mutex());
for (auto _ : st) {
    for (const auto& s : w.stored) {
      if (!event::verify_author(s.ev, dir)) std::abort();
      auto plain = client::decrypt_body(w.a->db(), s.ev.channel, s.ev.enc);
      if (!plain || !*plain || !model::MsgContent::from_slice(**plain)) std::abort();
    }
  }
  st.counters["us_per_event"] = benchmark::Counter(
      static_cast<double>(kEvents), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyDecryptRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every statement is the store's cached one: a statement stepped to its end must be reset
// before it is bound again, or each later insert repeats the first and fails on its id.
void BM_BareInserts(benchmark::State& st) {
  World w;
  w.make(kEvents);
  std::lock_guard lock(w.a->store_mutex());
  store::Db& db = w.a->db();
  const std::string text(200, 'x');
  auto run = [&](std::string_view sql, auto&&... args) {
    auto stmt = *db.prepare_cached(sql);
    int i = 0;
    ((void)stmt.bind(++i, args), ...);
    if (!stmt.run()) std::abort();
  };
  for (auto _ : st) {
    for (std::size_t i = 0; i < w.stored.size(); ++i) {
      if (i % kBatch == 0) (void)db.exec("BEGIN");
      const auto& s = w.stored[i];
      const std::string id = event::compute_id(s.ev);
      const auto n = static_cast<std::int64_t>(s.n);
      const auto seq = static_cast<std::int64_t>(s.ev.seq);
      run("INSERT INTO events(id,n,channel,author,person,seq,ts,kind,raw,state,processed) "
          "VALUES(?,?,?,?,?,?,?,?,?,1,1)",
          std::string_view(id), n, std::string_view(s.ev.channel), std::string_view(s.ev.author),
          std::string_view(s.ev.person), seq, s.ev.ts, std::string_view("msg"),
          std::string_view(s.ev.serialize()));
      run("INSERT INTO messages(id,channel,person,author,ts,n,seq,text,ord) VALUES(?,?,?,?,?,?,?,?,?)",
          std::string_view(id), std::string_view(s.ev.channel), std::string_view(s.ev.person),
          std::string_view(s.ev.author), s.ev.ts, n, seq, std::string_view(text),
          n + 1000000000000000);
      run("INSERT INTO msg_fts(rowid, text) VALUES(?,?)", client::last_rowid(db),
          std::string_view(text));
      if (i % kBatch == kBatch - 1 || i + 1 == w.stored.size()) (void)db.exec("COMMIT");
    }
  }
  expect_messages(db, kEvents);
  st.counters["us_per_event"] = benchmark::Counter(
      static_cast<double>(kEvents), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10000 events waiting for their key, applied once it is there.
void BM_ProcessPending(benchmark::State& st) {
    World w;
  w.make(10000);
  w.ingest_all();
  (void)put_key(*w.a, "c", 0, w.key);
for (auto _ : st) {
    if (!client::process_pending(*w.a, std::nullopt)) std::abort();
  }
}
BENCHMARK(BM_ProcessPending)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestTenThousand(benchmark::State& st) {
    World w;
  (void)put_key(*w.a, "c", 0, w.key);
  w.make(10000);
for (auto _ : st) {
    w.ingest_all();
  }
}
BENCHMARK(BM_IngestTenThousand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
