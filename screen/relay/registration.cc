/*
 * Keeps a host registered with every configured relay. register_host starts one relay_task per
 * relay and one sweeper, each on its own strand of the Mux's executor, and hands their abort
 * handles to a RelayRegistration. Each relay_task repeats run_session, which connects, sends
 * hello, waits for the welcome and then runs serve's loop of relay messages and timer ticks. The
 * tasks share only a mutex-guarded status list, where each task writes the entry at its own index,
 * and status() copies that list out.
 */
#include "screen/relay/registration.h"

#include <sodium.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/writer.h"
#include "base/log.h"
#include "net/internet/internet.h"
#include "net/signal/mux_sink.h"
#include "screen/relay/candidates.h"

namespace screen::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Entry i belongs to the task built from settings.relays[i], and only that task writes it, so
// tasks never touch each other's entries.
struct RelayRegistration::Shared {
  std::mutex mu;  // held only to copy the list or to change one entry
  std::vector<RelayStatus> list;
};

namespace {

constexpr std::string_view kErrRefused = "el relevo no nos deja registrarnos: ";
constexpr std::string_view kErrNotAnswered = "el relevo no contestó al registro";
constexpr std::string_view kSessionEnded = "la cita se cerró";

// The function-local static is initialised once, even with several strands calling it at the same
// time.
std::shared_ptr<spdlog::logger> logger() {
  static const auto l = base::log::get("vokra_share::relay");
  return l;
}

base::Error relay_error(std::string text) { return base::Error(std::move(text), base::ErrorKind::net); }

// The relay is given SHA-256 digests of device keys, never the keys themselves, so incoming
// viewers are checked against these digests too.
std::string digest_hex(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), key.data(), key.size());
  return hex_lower(d);
}

// This lets relay_task tell a session that ended because the registration was destroyed from one
// that failed on its own, so an abort writes no "error" status and starts no retry.
asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What one relay's task holds, each its own copy.
struct RelayTask {
  identity::Identity id;
  internet::RelayServer relay;
  InternetConfig settings;
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<const AllowedDevices> allowed;
  std::shared_ptr<RelayRegistration::Shared> shared;
  std::size_t index = 0;
  Timings timings;

  // The index check means a task whose entry is missing changes nothing, rather than writing out
  // of range.
  template <class F>
  void update_status(F change) {
    std::lock_guard lock(shared->mu);
    if (index < shared->list.size()) change(shared->list[index]);
  }
};

// One session's own state: what the relay was told last.
struct Session {
  relay_signal::Signal signal;
  proto::Cands cands;
  std::vector<std::string> allow;
  mux::RelaySender sender;
};

// Ignores the announcement unless the viewer's key parses and its digest is in the list last sent.
// binary_search is valid because allow_list returns a sorted list. With force_relay the punch gets
// no direct candidates.
void on_incoming(RelayTask& t, Session& s, const proto::IncomingMsg& in) {
  const auto key = proto::parse_key_hex(in.viewer);
  if (!key || !std::binary_search(s.allow.begin(), s.allow.end(), digest_hex(*key))) {
    logger()->warn("pantalla: el relevo anunció un aparato sin permiso: se ignora");
    return;
  }
  const auto addr = t.mux->relay_addr(in.chan, s.sender);
  auto direct = t.settings.force_relay ? std::vector<udp::endpoint>{} : peer_candidates(in.cands);
  logger()->info("pantalla: espectador por el relevo {} (NAT {}): {} candidata(s) directas, relevo → {}",
                 t.relay.label, in.cands.nat, direct.size(), internet::endpoint_text(addr));
  // Detached: nothing waits for it or stops it; it ends at its own deadline.
  asio::co_spawn(t.mux->get_executor(), punch(std::move(direct), t.timings.incoming_punch, t.mux, in.nonce),
                 asio::detached);
}

// The callback is asked again on every tick. s.allow is replaced only after a successful send, and
// a failed send ends the session, so s.allow always holds what the relay was last sent.
asio::awaitable<base::Result<void>> send_allow_if_changed(RelayTask& t, Session& s) {
  auto fresh = allow_list((*t.allowed)());
  if (fresh == s.allow) co_return base::Result<void>{};
  const proto::ToRelay msg{proto::ToRelay::Allow{fresh}};
  if (auto sent = co_await s.signal.send(msg); !sent) co_return base::fail(std::move(sent).error());
  s.allow = std::move(fresh);
  co_return base::Result<void>{};
}

// Only a change in srflx or nat counts. A change in local addresses alone sends nothing, and local
// addresses are cleared before an update is sent.
asio::awaitable<base::Result<void>> send_cands_if_changed(RelayTask& t, Session& s) {
  auto fresh = co_await internet::gather_candidates(t.mux->stun_port(), t.settings.stun);
  if (fresh.srflx == s.cands.srflx && fresh.nat == s.cands.nat) co_return base::Result<void>{};
  fresh.local.clear();
  const proto::ToRelay msg{proto::ToRelay::Update{fresh}};
  if (auto sent = co_await s.signal.send(msg); !sent) co_return base::fail(std::move(sent).error());
  s.cands = std::move(fresh);
  co_return base::Result<void>{};
}

// Registered: relay messages, the allow tick and the candidate tick, until the session fails
// (its error) or the relay ends it (success).
asio::awaitable<base::Result<void>> serve(RelayTask& t, Session& s) {
  // Because the first allow tick is due at once, a change in permissions made between hello and
  // welcome is sent straight away.
  auto next_allow = Clock::now();  // the allow timer's first tick comes at once
  auto next_cands = Clock::now() + t.timings.candidate_period;
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_allow) {
      next_allow = now + t.timings.allow_period;
      if (auto r = co_await send_allow_if_changed(t, s); !r) co_return r;
      // After a tick the loop re-reads the clock, so two ticks that are due together run one after
      // the other.
      continue;
    }
    if (!t.settings.force_relay && now >= next_cands) {
      next_cands = now + t.timings.candidate_period;
      if (auto r = co_await send_cands_if_changed(t, s); !r) co_return r;
      continue;
    }
    const auto due = t.settings.force_relay ? next_allow : std::min(next_allow, next_cands);
    // The wait is bounded by the next tick. With force_relay only the allow tick counts, because
    // candidates are never refreshed.
    auto ev = co_await relay_signal::await_answer(s.signal, due - now);
    if (!ev) {
      // Any failure while the signal is still open is treated as the wait running out. Only a
      // signal that has ended stops the loop, and it does so with success.
      if (s.signal.ended()) co_return base::Result<void>{};
      continue;  // a tick is due
    }
    if (const auto* in = std::get_if<proto::IncomingMsg>(&ev->msg)) {
      on_incoming(t, s, *in);
    } else {
      logger()->debug("relevo: {}", ev->serialize());
    }
  }
}

// The steps run in a fixed order: connect, hello, welcome within timings.welcome, status "online",
// take the sender, then serve. An ErrorMsg becomes a refusal carrying its code; any other reply
// becomes "not answered".
asio::awaitable<base::Result<void>> run_session(RelayTask& t) {
  auto got = co_await internet::connect(t.relay, t.id, t.mux->stun_port(), relay_signal::mux_sink(t.mux),
                                        t.settings);
  if (!got.signal) co_return base::fail(std::move(got.signal).error());
  Session s{std::move(*got.signal), std::move(got.cands), allow_list((*t.allowed)()), {}};
  const proto::ToRelay hello{
      proto::ToRelay::Hello{proto::RelayRole::host, proto::kRelayVersion, s.cands, s.allow, std::string(proto::kApp)}};
  if (auto sent = co_await s.signal.send(hello); !sent) co_return base::fail(std::move(sent).error());
  auto answer = co_await relay_signal::await_answer(s.signal, t.timings.welcome);
  if (!answer) co_return base::fail(std::move(answer).error());
  if (const auto* e = std::get_if<proto::ErrorMsg>(&answer->msg)) {
    co_return base::fail(relay_error(std::string(kErrRefused) + e->code));
  }
  if (!std::holds_alternative<proto::WelcomeMsg>(answer->msg)) {
    co_return base::fail(relay_error(std::string(kErrNotAnswered)));
  }
  logger()->info("pantalla: registrada en el relevo {} (NAT {}, {} aparato(s) con permiso)", t.relay.label,
                 s.cands.nat, s.allow.size());
  t.update_status([&](RelayStatus& st) {
    st.state = "online";
    st.public_addr = s.cands.srflx.empty() ? "" : s.cands.srflx.front();
    st.nat = s.cands.nat;
    st.error.clear();
  });
  // The sender is taken only after the welcome. on_incoming needs it to map a relay channel to an
  // address in the Mux.
  s.sender = s.signal.data_sender();
  co_return co_await serve(t, s);
}

// The backoff starts at retry_first, doubles after each session and is capped at retry_max. It is
// never reset, even after a long successful session. A session the relay closed cleanly is still
// recorded as an "error" with kSessionEnded.
asio::awaitable<void> relay_task(RelayTask t) {
  Duration retry = t.timings.retry_first;
  for (;;) {
    auto ended = co_await run_session(t);
    if (co_await aborted()) co_return;
    const std::string text = ended ? std::string(kSessionEnded) : ended.error().display();
    logger()->info("pantalla: relevo {} ({}): {}; reintento en {}s", t.relay.label, t.relay.url, text,
                   std::chrono::duration_cast<std::chrono::seconds>(retry).count());
    t.update_status([&](RelayStatus& st) {
      st.state = "error";
      st.error = text;
    });
    co_await sleep_for(retry);
    retry = std::min(retry * 2, t.timings.retry_max);
  }
}

// This loop has no exit of its own and stops only when its abort handle is destroyed.
asio::awaitable<void> sweeper(std::shared_ptr<mux::Mux> m, Timings timings) {
  for (;;) {
    co_await sleep_for(timings.sweep_period);
    m->expire_idle(timings.sweep_idle);
  }
}

}  // namespace

RelayRegistration::RelayRegistration(std::vector<base::sync::AbortHandle> tasks, std::shared_ptr<Shared> shared)
    : tasks_(std::move(tasks)), shared_(std::move(shared)) {}

RelayRegistration::~RelayRegistration() = default;

// Every status starts as "connecting". The tasks share one AllowedDevices instance, which is why
// the callback must be thread-safe. The sweeper's handle comes after the relays' handles.
RelayRegistration register_host(const identity::Identity& id, std::shared_ptr<mux::Mux> mux,
                                const InternetConfig& settings, AllowedDevices allowed, Timings timings) {
  auto shared = std::make_shared<RelayRegistration::Shared>();
  for (const auto& r : settings.relays) shared->list.push_back({r.url, r.label, "connecting", "", "", ""});
  auto callback = std::make_shared<const AllowedDevices>(std::move(allowed));
  std::vector<base::sync::AbortHandle> tasks;
  const auto ex = mux->get_executor();
  for (std::size_t i = 0; i < settings.relays.size(); ++i) {
    RelayTask t{id, settings.relays[i], settings, mux, callback, shared, i, timings};
    tasks.emplace_back(asio::make_strand(ex), relay_task(std::move(t)));
  }
  tasks.emplace_back(asio::make_strand(ex), sweeper(mux, timings));
  return RelayRegistration(std::move(tasks), std::move(shared));
}

std::vector<RelayStatus> status(const RelayRegistration& r) {
  std::lock_guard lock(r.shared_->mu);
  return r.shared_->list;
}

// Keys that do not parse are dropped silently. The list is truncated after sorting and removing
// duplicates, so with 300 distinct valid keys the 256 smallest digests are kept, whatever order
// the keys came in.
std::vector<std::string> allow_list(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (auto bytes = proto::parse_key_hex(k)) out.push_back(digest_hex(*bytes));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxAllow) out.resize(kMaxAllow);
  return out;
}

// The keys are always written in this fixed order, with public_addr under the key "public".
std::string status_json(const RelayStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"url", &s.url},          {"region", &s.region}, {"state", &s.state},
      {"public", &s.public_addr}, {"nat", &s.nat},       {"error", &s.error}};
  for (const auto& [k, v] : fields) {
    w.key(k);
    w.string(*v);
  }
  w.end_object();
  return out;
}

}  // namespace screen::relay
