/*
 * Viewer side of a relay rendezvous. connect_peer starts one connection task per relay and gathers
 * candidates meanwhile. It then takes the relay sessions in the order they come up, one at a time.
 * appoint runs hello and connect requests over a session, and on a "peer" answer hands off to
 * race. race runs the punch, the direct attempts and the relayed attempt, and returns the first
 * success. Op carries the settings, Mux, endpoint, peer key, timings and our candidates through
 * all three. Failures come back as text, except not_allowed, which is remembered across relays and
 * outranks any text at the end.
 */
#include "screen/relay/connect_peer.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/sync/abort_handle.h"
#include "base/sync/channel.h"
#include "net/signal/mux_sink.h"
#include "screen/relay/candidates.h"

namespace screen::relay {
namespace {

// The punch and the direct dials share this delay, so the first punch pass and the dials go out
// together.
constexpr auto kAttemptDelay = std::chrono::milliseconds(120);  // punch and direct attempts
// A connect answered "offline" is asked again only while req is below this, so at most three
// connects go out on one session.
constexpr std::uint32_t kOfflineTries = 3;
constexpr std::string_view kNoRelayAnswers = "ningún relevo contesta";
constexpr std::string_view kNoAttempt = "ni directa ni por el relevo";

// The logger is looked up once, on the first call, and kept in a function-local static.
std::shared_ptr<spdlog::logger> view_logger() {
  static const auto l = base::log::get("vokra_share::view");
  return l;
}

// Tagged with its index in settings.relays, so the label can be found whatever order the relays
// finish in.
struct RelayUp {
  std::size_t index = 0;
  base::Result<relay_signal::Signal> signal;
};

// One appointment's end: a route, the relay's refusal of the peer, or a failure text.
struct Appointment {
  std::optional<PeerRoute> route;
  bool not_allowed = false;
  std::string failure;
};

Appointment failed(std::string text) { return {std::nullopt, false, std::move(text)}; }

// A punch stopped when its race ends, and left to run out when the whole operation is given up.
class PunchStop {
 public:
  PunchStop(asio::any_io_executor ex, asio::awaitable<void> task)
      : ex_(ex), sig_(std::make_shared<asio::cancellation_signal>()) {
    // The completion handler holds a copy of sig_, so the signal lives as long as the coroutine
    // bound to its slot, even after PunchStop is destroyed. Exceptions from the task are
    // discarded.
    asio::co_spawn(ex_, std::move(task), asio::bind_cancellation_slot(sig_->slot(), [s = sig_](std::exception_ptr) {}));
  }
  void stop() {
    // Emitting runs on the task's executor. punch sees terminal cancellation at its check before
    // the next send.
    asio::dispatch(ex_, [s = sig_] { s->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<asio::cancellation_signal> sig_;
};

// Funnels one attempt's outcome into the shared channel, whose capacity race sets to the number of
// attempts.
asio::awaitable<void> put(std::shared_ptr<base::sync::Channel<AttemptOutcome>> outcomes,
                          asio::awaitable<AttemptOutcome> attempt) {
  outcomes->try_send(co_await std::move(attempt));
}

struct Op {
  internet::InternetConfig settings;
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  crypto::PublicKey key{};
  Timings timings;
  proto::Cands cands;
};

asio::awaitable<Appointment> race(Op& op, const std::string& label, relay_signal::Signal& signal,
                                  const proto::PeerMsg& peer) {
  auto ex = co_await asio::this_coro::executor;
  // Direct candidates are skipped only when both sides report "symmetric". Either side alone still
  // tries direct.
  const bool symmetric = op.cands.nat == "symmetric" && peer.cands.nat == "symmetric";
  std::vector<udp::endpoint> direct;
  // force_relay also leaves direct empty. The race then has only the relayed attempt, with no
  // punch.
  if (!op.settings.force_relay && !symmetric) direct = peer_candidates(peer.cands);
  view_logger()->info("pantalla: cita por el relevo {}: NAT suyo {} / nuestro {}; {} candidata(s) directas", label,
                 peer.cands.nat, op.cands.nat, direct.size());

  PunchStop punch(ex, punch_task(kAttemptDelay, direct, op.mux, peer.nonce, op.timings));
  // One slot per direct candidate plus one for the relayed attempt.
  auto outcomes = std::make_shared<base::sync::Channel<AttemptOutcome>>(direct.size() + 1);
  std::vector<base::sync::AbortHandle> attempts;
  for (const auto& addr : direct) {
    attempts.emplace_back(ex, put(outcomes, direct_attempt(kAttemptDelay, addr, op.endpoint, op.key, op.timings)));
  }
  // With candidates, the relayed attempt waits relayed_head so the direct paths get a head start.
  // With none it starts at once, which the symmetric test times.
  const Duration relayed_delay = direct.empty() ? Duration::zero() : op.timings.relayed_head;
  attempts.emplace_back(ex, put(outcomes, relayed_attempt(relayed_delay, op.mux, signal.data_sender(), op.endpoint, peer.chan,
                                                op.key, op.timings)));

  std::string last(kNoAttempt);
  // Receives at most one outcome per attempt started. A failure only replaces `last`, so if all
  // fail the text is that of the last one to fail.
  for (std::size_t left = attempts.size(); left > 0; --left) {
    auto done = co_await outcomes->async_receive();
    if (!done) break;
    if (!done->result) {
      last = done->result.error().display();
      continue;
    }
    punch.stop();
    // Clearing the handles aborts the attempts still running before the winning route is returned.
    attempts.clear();
    outcomes->close();
    // No relay link yet: connect_peer attaches the session only when the path is relayed.
    co_return Appointment{PeerRoute{std::move(done->result->connection), done->result->key, std::nullopt, label,
                                    done->path},
                          false, {}};
  }
  // The punch is stopped on total failure too, before appoint returns to connect_peer.
  punch.stop();
  co_return failed(std::move(last));
}

asio::awaitable<Appointment> appoint(Op& op, const std::string& label, relay_signal::Signal& signal) {
  const proto::ToRelay hello{proto::ToRelay::Hello{proto::RelayRole::viewer, proto::kRelayVersion, op.cands, {},
                                                   std::string(proto::kApp)}};
  // Hello, then a single answer. An ErrorMsg becomes "el relevo no nos deja (code)", and anything
  // other than WelcomeMsg is also a failure.
  if (auto sent = co_await signal.send(hello); !sent) co_return failed(sent.error().display());
  auto answer = co_await relay_signal::await_answer(signal, op.timings.answer);
  if (!answer) co_return failed(answer.error().display());
  if (const auto* e = std::get_if<proto::ErrorMsg>(&answer->msg)) {
    co_return failed("el relevo no nos deja (" + e->code + ")");
  }
  if (!std::holds_alternative<proto::WelcomeMsg>(answer->msg)) co_return failed("el relevo no contestó");

  // req numbers the connect requests from 1 upward, which the relay logs in the tests check in
  // order.
  for (std::uint32_t req = 1;; ++req) {
    const proto::ToRelay ask{proto::ToRelay::Connect{req, hex_lower(op.key), op.cands}};
    if (auto sent = co_await signal.send(ask); !sent) co_return failed(sent.error().display());
    auto got = co_await relay_signal::await_answer(signal, op.timings.answer);
    if (!got) co_return failed(got.error().display());
    // The first "peer" answer commits this session: the race's result is final for this relay.
    if (const auto* peer = std::get_if<proto::PeerMsg>(&got->msg)) co_return co_await race(op, label, signal, *peer);
    const auto* e = std::get_if<proto::ErrorMsg>(&got->msg);
    if (!e) continue;  // a welcome or an incoming in between: ask again at once
    // Example with kOfflineTries 3: "offline" answers to req 1 and 2 each pause offline_pause and
    // ask again. A third "offline" ends with "el relevo dice offline".
    if (e->code == "offline" && req < kOfflineTries) {
      co_await sleep_for(op.timings.offline_pause);
      continue;
    }
    // A refusal carries no text. connect_peer keeps it apart from text failures.
    if (e->code == "not_allowed") co_return Appointment{std::nullopt, true, {}};
    co_return failed("el relevo dice " + e->code);
  }
}

}  // namespace

asio::awaitable<PeerResult> connect_peer(internet::InternetConfig settings, identity::Identity identity,
                                         std::shared_ptr<mux::Mux> mux, std::shared_ptr<quic::Endpoint> endpoint,
                                         crypto::PublicKey peer_key, Timings timings) {
  auto ex = co_await asio::this_coro::executor;
  // Every relay at once; their connections are taken as they come up. Giving the operation up
  // aborts the ones still coming and closes those that came.
  auto ups = std::make_shared<base::sync::Channel<RelayUp>>();
  std::vector<base::sync::AbortHandle> relay_tasks;
  for (std::size_t i = 0; i < settings.relays.size(); ++i) {
    // The lambda captures nothing, and everything it uses is a parameter. The values therefore
    // live in the coroutine frame, not in a lambda object that ends with the loop iteration. The
    // Mux is held only weakly.
    auto task = [](std::shared_ptr<base::sync::Channel<RelayUp>> ups, std::size_t i, internet::RelayServer relay,
                   identity::Identity id, std::weak_ptr<mux::Mux> m) -> asio::awaitable<void> {
      auto signal = co_await relay_signal::connect_relay(relay.url, relay.pin, id, relay_signal::mux_sink(m));
      ups->try_send(RelayUp{i, std::move(signal)});
    };
    relay_tasks.emplace_back(ex, task(ups, i, settings.relays[i], identity, mux));
  }

  Op op{settings, mux, std::move(endpoint), peer_key, timings, {}};
  // Candidates are gathered while the relays connect. With force_relay nothing is gathered, so no
  // STUN requests go out and the cands stay empty.
  if (!settings.force_relay) op.cands = co_await internet::gather_candidates(mux->stun_port(), settings.stun);
  // Local addresses are never sent to the relay; only srflx and nat go out.
  op.cands.local.clear();

  std::string last(kNoRelayAnswers);
  bool not_allowed = false;
  // One receive per relay, so the loop ends once each has reported. Sessions are used one at a
  // time, in the order they arrive.
  for (std::size_t left = settings.relays.size(); left > 0; --left) {
    auto up = co_await ups->async_receive();
    if (!up) break;
    const std::string& label = settings.relays[up->index].label;
    if (!up->signal) {
      const std::string text = up->signal.error().display();
      view_logger()->info("pantalla: relevo {}: {}", label, text);
      last = label + ": " + text;
      continue;
    }
    auto signal = std::move(*up->signal);
    auto done = co_await appoint(op, label, signal);
    if (done.route) {
      // A relayed path's channel rides on this session, so the session moves into the route. For a
      // direct path it is dropped at the end of the loop body.
      if (done.route->path == PathKind::relayed) done.route->relay_link = std::move(signal);
      co_return std::move(*done.route);
    }
    // A refusal does not stop the loop: later relays are still tried. If none connects,
    // not_allowed wins over any text failure.
    if (done.not_allowed) {
      not_allowed = true;
    } else {
      view_logger()->info("pantalla: por el relevo {}: {}", label, done.failure);
      last = std::move(done.failure);
    }
  }
  if (not_allowed) co_return PeerError::not_allowed();
  co_return PeerError::failed(std::move(last));
}

}  // namespace screen::relay
