// session_bench: the anchor session end to end against a test-anchor child with two enrolled
// devices, each figure beside a baseline measured in the same run.
//   latency: 200 messages A -> B, 50 ms apart, from the send on A to B's "message" notification,
//            against the bare send of the same message on a store holding the same channel +
//            the connections' round trip + bare ingest of one event, each bare step also 50 ms
//            after the one before (the warm figures, back to back, are printed beside), with
//            the median time from the send to each point on the way (the hop table);
//   catch-up: a new device joining with cursor 0 while the anchor holds 10,000 messages, from
//            the session's start to its handled caught_up, against bare ingest of the same
//            events in the anchor's batch size on a fresh store (each batch's checks begun
//            while the one before it is written, as the session's reader does), with where the
//            session's time went.
// `--latency-only` runs the first part alone; other arguments are ignored.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/json/value.h"
#include "core/client/events/append.h"
#include "core/client/events/ingest.h"
#include "core/client/messaging/send.h"
#include "core/client/meta.h"
#include "core/client/session/hops.h"
#include "core/client/session/quic_slots.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/client/testing/fixtures.h"
#include "core/model/event_sign.h"
#include "core/store/rows.h"

namespace {

namespace fs = std::filesystem;
using namespace client::testing;
using Clock = std::chrono::steady_clock;

constexpr int kLatencyMessages = 200;
// Between two messages, and between two bare steps of the baseline: messages come one by one,
// and what a step costs after a pause (caches and the disk's queue gone cold) is not what it
// costs back to back.
constexpr auto kPause = std::chrono::milliseconds(50);
constexpr int kHeld = 10000;
constexpr std::size_t kAnchorBatch = 500;
constexpr const char* kChannel = "obra";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// A fresh store holding the same membership as `src`: for the bare baselines.
std::shared_ptr<client::Client> scratch_like(client::Client& src, const fs::path& folder) {
  {
    auto c = client::open({folder, "scratch", "linux", "Vokra bench"});
    if (!c) return nullptr;
    for (auto key : {client::kMetaSpace, client::kMetaPerson, client::kMetaDirectory})
      if (auto v = meta(src, key)) put_meta(**c, key, *v);
  }
  auto c = client::open({folder, "scratch", "linux", "Vokra bench"});
  return c ? *c : nullptr;
}

// The stored events of a client's store with their anchor numbers, in number order.
std::vector<model::Stored> stored_events(client::Client& c) {
  std::vector<model::Stored> out;
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare("SELECT n, raw FROM events WHERE n IS NOT NULL ORDER BY n");
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto n = st->int64(0);
    auto raw = st->text(1);
    if (!n || !raw) continue;
    auto ev = model::Event::from_str(*raw);
    if (!ev) continue;
    out.push_back({static_cast<std::uint64_t>(*n), 0, std::move(*ev)});
  }
  return out;
}

// Polled, not awaited: a thread parked on the receiver takes longer to be woken on a busy
// machine than the 100 µs between polls, and that would be the observer's time, not the
// session's.
bool wait_message(base::sync::Receiver<client::UiEvent>& rx, const std::string& id,
                  Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    while (auto r = rx.try_receive()) {
      if (auto* ev = std::get_if<client::UiEvent>(&*r))
        if (auto* m = std::get_if<client::ui::Message>(ev); m && m->id == id) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

double median_rtt(const std::vector<double>& samples) { return percentile(samples, 0.5); }

// The hop table: when the message in flight last passed each point, the writer's points taken
// on the sending client only and the reader's on the receiving one.
constexpr int kHops = 6;
const char* const kHopNames[kHops] = {"A writer woken", "A push read", "A push written",
                                      "B events read", "B ingest begun", "B ingest done"};
const client::Client* hop_sender = nullptr;
const client::Client* hop_receiver = nullptr;
std::atomic<std::int64_t> hop_at[kHops];

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void record_hop(const client::Client& c, client::Hop hop) {
  const int i = static_cast<int>(hop);
  const bool sender_side = hop <= client::Hop::push_written;
  if (&c != (sender_side ? hop_sender : hop_receiver)) return;
  std::int64_t none = 0;
  hop_at[i].compare_exchange_strong(none, now_ns());  // the first pass after the send
}

// The catch-up's timeline: every reader point of the joining client, in order.
const client::Client* timeline_of = nullptr;
std::mutex timeline_mutex;
std::vector<std::pair<client::Hop, std::int64_t>> timeline;

void record_timeline(const client::Client& c, client::Hop hop) {
  if (&c != timeline_of) return;
  std::lock_guard lock(timeline_mutex);
  timeline.emplace_back(hop, now_ns());
}

// Where the catch-up's time went: until its first batch was decoded (connection, hello,
// welcome, the anchor's first frame), inside ingest, between one ingest's end and the next
// one's start (the reader's read and decode of the next frame), and after the last ingest.
void print_timeline(std::int64_t start_ns, std::int64_t end_ns) {
  std::lock_guard lock(timeline_mutex);
  std::int64_t first_read = 0, last_done = 0, in_ingest = 0, between = 0, begun = 0;
  std::size_t batches = 0;
  for (const auto& [hop, at] : timeline) {
    if (hop == client::Hop::events_read && !first_read) first_read = at;
    if (hop == client::Hop::ingest_begun) {
      begun = at;
      if (last_done) between += at - last_done;
    }
    if (hop == client::Hop::ingest_done && begun) {
      in_ingest += at - begun;
      last_done = at;
      ++batches;
    }
  }
  if (!first_read || !last_done) return;
  std::printf("catch-up timeline: %zu batches; to the first batch %.1f ms, in ingest %.1f ms, "
              "between ingests %.1f ms, after the last %.1f ms\n",
              batches, (first_read - start_ns) / 1e6, in_ingest / 1e6, between / 1e6,
              (end_ns - last_done) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  bool latency_only = false;
  for (int i = 1; i < argc; ++i)
    latency_only = latency_only || std::string_view(argv[i]) == "--latency-only";
  const fs::path root = temp_folder("session-bench");
  // Removed last, once the anchor and the clients using it are gone.
  struct RemoveRoot {
    const fs::path& p;
    ~RemoveRoot() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_root{root};
  ::setenv("VOKRA_DATA", (root / "data").c_str(), 1);
  int rc = 0;
  {
    AnchorProcess anchor({"--batch", std::to_string(kAnchorBatch)});
    if (!anchor.ok()) return 1;
    auto a = enroll(anchor, root / "a", "ana", "admin");
    auto b = enroll(anchor, root / "b", "bea");
    if (!a.client || !b.client) return 1;
    const auto key = client::testing::random_key();
    (void)put_key(*a.client, kChannel, 1, key);
    (void)put_key(*b.client, kChannel, 1, key);
    Runtime rt;
    start_session(rt, a.client);
    start_session(rt, b.client);
    auto online = [](client::Client& c) {
      return client::connection_state(c) == client::ConnectionState::online;
    };
    if (!eventually([&] { return online(*a.client) && online(*b.client); }, 20s)) return 1;

    // --- latency
    auto rx = client::subscribe(*b.client);
    std::vector<double> latency, rtt;
    std::vector<std::vector<double>> hops(kHops + 2);
    std::vector<std::string> ids;
    hop_sender = a.client.get();
    hop_receiver = b.client.get();
    client::set_hop_sink(record_hop);
    for (int i = 0; i < kLatencyMessages; ++i) {
      client::SendRequest req;
      req.channel = kChannel;
      req.text = "mensaje de prueba " + std::to_string(i);
      for (auto& h : hop_at) h.store(0);
      const auto t0 = Clock::now();
      auto id = client::send_message(*a.client, req);
      if (!id) return 1;
      const auto sent = Clock::now();
      const bool seen = wait_message(rx, *id, t0 + 5s);
      const auto seen_at = Clock::now();
      if (seen) latency.push_back(ms(seen_at - t0));
      ids.push_back(*id);
      for (auto* c : {a.client.get(), b.client.get()})
        if (auto live = c->session.get())
          if (auto q = client::quic_of(live->connection))
            rtt.push_back(std::chrono::duration<double, std::milli>(q->stats().rtt).count());
      std::this_thread::sleep_for(kPause);
      // Read after the pause: the reader marks its last point after the notification is out.
      if (seen) {
        hops[0].push_back(ms(sent - t0));
        for (int h = 0; h < kHops; ++h) {
          if (const auto at = hop_at[h].load())
            hops[h + 1].push_back((at - t0.time_since_epoch().count()) / 1e6);
        }
        hops[kHops + 1].push_back(ms(seen_at - t0));
      }
    }
    // Bare send of the same messages on a scratch store that holds A's channel and history,
    // and bare ingest of each of B's events on one that holds B's membership; each step after
    // the pause the messages have between them, then back to back.
    std::vector<double> append_ms, append_warm_ms, ingest_ms, ingest_warm_ms;
    auto sa = scratch_like(*a.client, root / "scratch-a");
    if (sa) {
      (void)client::ingest_events(*sa, stored_events(*a.client), true);
      (void)put_key(*sa, kChannel, 1, key);
    }
    for (auto* out : {&append_ms, &append_warm_ms}) {
      for (int i = 0; sa && i < kLatencyMessages; ++i) {
        if (out == &append_ms) std::this_thread::sleep_for(kPause);
        client::SendRequest req;
        req.channel = kChannel;
        req.text = "mensaje de prueba " + std::to_string(i);
        const auto t0 = Clock::now();
        if (client::send_message(*sa, req)) out->push_back(ms(Clock::now() - t0));
      }
    }
    const auto b_events = stored_events(*b.client);
    for (auto* out : {&ingest_ms, &ingest_warm_ms}) {
      auto sb = scratch_like(*b.client, root / (out == &ingest_ms ? "scratch-b" : "scratch-b2"));
      if (!sb) break;
      (void)put_key(*sb, kChannel, 1, key);
      for (const auto& s : b_events) {
        if (out == &ingest_ms) std::this_thread::sleep_for(kPause);
        const auto t0 = Clock::now();
        if (client::ingest_events(*sb, {s}, true)) out->push_back(ms(Clock::now() - t0));
      }
    }
    std::printf("warm baseline: send %.3f ms, ingest %.3f ms\n", percentile(append_warm_ms, 0.5),
                percentile(ingest_warm_ms, 0.5));
    const double base = percentile(append_ms, 0.5) + median_rtt(rtt) + percentile(ingest_ms, 0.5);
    const double med = percentile(latency, 0.5), p95 = percentile(latency, 0.95);
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    std::printf("latency: %zu/%d delivered, median %.2f ms, p95 %.2f ms\n", latency.size(),
                kLatencyMessages, med, p95);
    std::printf("latency baseline: %.2f ms (send %.3f + round trip %.3f + ingest %.3f)\n", base,
                percentile(append_ms, 0.5), median_rtt(rtt), percentile(ingest_ms, 0.5));
    std::printf("latency ratio: median %.2fx (target <= 1.5), p95 %.2fx (target <= 2.5)\n",
                med / base, p95 / base);
    std::printf("hop table (median ms from the send on A):\n");
    std::printf("  %-18s %8.3f\n", "send_message back", percentile(hops[0], 0.5));
    for (int h = 0; h < kHops; ++h)
      std::printf("  %-18s %8.3f  (%zu)\n", kHopNames[h], percentile(hops[h + 1], 0.5), hops[h + 1].size());
    std::printf("  %-18s %8.3f\n", "B UI event seen", percentile(hops[kHops + 1], 0.5));
    client::set_hop_sink(nullptr);
    if (latency_only) {
      for (auto* c : {a.client.get(), b.client.get()}) stop_client(rt, *c);
      return rc;
    }

    // --- catch-up
    for (int i = 0; i < kHeld; ++i) {
      client::SendRequest req;
      req.channel = kChannel;
      req.text = "mensaje guardado " + std::to_string(i);
      if (!client::send_message(*a.client, req)) return 1;
    }
    const std::string a_db = (a.folder / "vokra.db").string();
    if (!eventually([&] { return sqlite(a_db, "SELECT count(*) FROM events WHERE state = 0") == "0"; }, 600s))
      return 1;
    auto e = enroll(anchor, root / "e", "eva");
    if (!e.client) return 1;
    (void)put_key(*e.client, kChannel, 1, key);
    timeline_of = e.client.get();
    client::set_hop_sink(record_timeline);
    const auto t0 = Clock::now();
    start_session(rt, e.client);
    if (!eventually([&] { return e.client->caught_ups.load() > 0; }, 600s)) return 1;
    const auto t1 = Clock::now();
    const double sync_s = std::chrono::duration<double>(t1 - t0).count();
    client::set_hop_sink(nullptr);
    const auto held = stored_events(*e.client);
    auto fresh = scratch_like(*e.client, root / "scratch-e");
    (void)put_key(*fresh, kChannel, 1, key);
    // Each batch's checks begun while the one before it is written, as the session does.
    auto part = [&](std::size_t i) {
      return std::vector<model::Stored>(held.begin() + std::min(held.size(), i),
                                        held.begin() + std::min(held.size(), i + kAnchorBatch));
    };
    const auto b0 = Clock::now();
    std::optional<client::CheckedBatch> now(client::start_checks(*fresh, part(0)));
    for (std::size_t i = kAnchorBatch; now; i += kAnchorBatch) {
      std::optional<client::CheckedBatch> next;
      if (i < held.size()) next.emplace(client::start_checks(*fresh, part(i)));
      (void)client::ingest_events(*fresh, *now, true);
      now = std::move(next);
    }
    const double bare_s = std::chrono::duration<double>(Clock::now() - b0).count();
    const double rate = held.size() / sync_s, bare = held.size() / bare_s;
    std::printf("catch-up: %zu events in %.2f s = %.0f events/s\n", held.size(), sync_s, rate);
    std::printf("catch-up baseline: bare ingest %.2f s = %.0f events/s\n", bare_s, bare);
    std::printf("catch-up ratio: %.0f%% of bare (target >= 85%%)\n", 100.0 * rate / bare);
    print_timeline(t0.time_since_epoch().count(), t1.time_since_epoch().count());
    // One core's bare strict-verify rate over the same events.
    const auto dir = e.client->directory.get();
    const auto v0 = Clock::now();
    std::size_t verified = 0;
    for (const auto& s : held) verified += dir && event::verify_author(s.ev, *dir) ? 1 : 0;
    const double verify = verified / std::chrono::duration<double>(Clock::now() - v0).count();
    std::printf("catch-up against bare verify: %.0f events/s on one core, %.2fx (target >= 0.6x)\n",
                verify, rate / verify);

    for (auto* c : {a.client.get(), b.client.get(), e.client.get()}) stop_client(rt, *c);
  }
  return rc;
}
