// One viewer's session on the host: admission, the control loop, the departure.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/abort_handle.h"
#include "net/transport/transport.h"
#include "screen/host/departure.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/wire/frame.h"

namespace screen::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// These are the error texts for the three admission waits that time out.
constexpr std::string_view kSlowHandshake = "apretón de manos lento";
constexpr std::string_view kNoControl = "sin control";
constexpr std::string_view kNoHello = "sin saludo";

base::Error session_error(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::net);
}

// The hello's token against the share's: strict padded standard Base64 (what does not decode
// counts as empty), the length, then every byte combined, no early exit. An empty share token
// matches nothing, so a viewer cannot pass with a token that fails to decode.
bool token_matches(std::string_view text, const base::Bytes& expected) {
  if (expected.empty()) return false;
  auto decoded = base::base64_decode(text, base::Base64::standard);
  // An undecodable token becomes empty and then fails the length check, because the expected token
  // is non-empty here.
  const base::Bytes given = decoded ? std::move(*decoded) : base::Bytes{};
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  // The XORs of all bytes are ORed, so any differing byte leaves diff non-zero, and every byte is
  // visited whatever the outcome.
  for (std::size_t i = 0; i < given.size(); ++i) diff |= given[i] ^ expected[i];
  return diff == 0;
}

// Under the viewer-list lock: a place for one more viewer, held until it is listed or let go.
class Reservation {
 public:
  static std::optional<Reservation> take(HostRecord& r) {
    std::lock_guard lock(r.viewers_mu);
    // Outstanding reservations count as well as listed viewers, so concurrent admissions cannot
    // exceed the limit: with a limit of 16, 15 listed plus 1 reserved refuses the next.
    if (r.viewers.size() + r.reserved >= r.config.viewer_limit) return std::nullopt;
    ++r.reserved;
    return Reservation(r);
  }
  // The moved-from object gets a null record, so its destructor releases nothing; assignment is
  // deleted to keep one owner per place.
  Reservation(Reservation&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Reservation& operator=(Reservation&&) = delete;
  // Releases a place that was never listed, for example after a refusal or a failed welcome.
  ~Reservation() {
    if (!r_) return;
    std::lock_guard lock(r_->viewers_mu);
    --r_->reserved;
  }
  // Turns the place into the entry, under the same lock; the number of viewers listed.
  std::size_t list(std::shared_ptr<ViewerEntry> e) {
    std::lock_guard lock(r_->viewers_mu);
    --r_->reserved;
    r_->viewers.push_back(std::move(e));
    const std::size_t count = r_->viewers.size();
    // Clearing the record makes the destructor skip the decrement that was just done.
    r_ = nullptr;
    return count;
  }

 private:
  explicit Reservation(HostRecord& r) : r_(&r) {}
  HostRecord* r_;
};

// What the checks of the hello decide: the person's name, or the refusal reason.
struct Verdict {
  // Set only when every check passed; in that case place holds the reserved slot until it is
  // listed.
  std::optional<std::string> person;
  std::string reason;
  std::optional<Reservation> place;
};

// The checks run in this order: share id, token, ended, capacity, then the device check. When the
// device check fails, the local place is destroyed on return and its slot is released.
Verdict check_hello(HostRecord& r, const wire::ViewerMsg::Hello& hello, const std::string& device) {
  if (hello.share != r.config.share_id) return {std::nullopt, "wrong_share", std::nullopt};
  if (!token_matches(hello.token, r.config.token)) return {std::nullopt, "bad_token", std::nullopt};
  if (r.ended) return {std::nullopt, "ended", std::nullopt};
  auto place = Reservation::take(r);
  if (!place) return {std::nullopt, "full", std::nullopt};
  auto allowed = r.check(device);
  if (!allowed) return {std::nullopt, allowed.error().display(), std::nullopt};
  return {std::move(*allowed), {}, std::move(place)};
}

asio::awaitable<void> refuse(HostRecord& r, quic::Connection& conn, quic::SendStream& send,
                             const std::string& device, const std::string& reason) {
  // Only the first 8 hex characters of the device key are logged.
  logger()->info("pantalla: aparato {}… rechazado: {}", device.substr(0, 8), reason);
  const wire::HostMsg denied{wire::HostMsg::Denied{reason}};
  (void)co_await wire::write_frame(send, denied);
  (void)co_await send.finish();
  r.put({HostEvent::Denied{device, reason}});
  co_await sleep_for(r.config.timings.denial_pause);
  conn.close(kCloseDenied, "denied");
}

asio::awaitable<void> send_pong(std::shared_ptr<ViewerEntry> e, std::uint64_t t) {
  // The writer lock keeps this pong from interleaving with other frames on the same control
  // writer.
  auto guard = co_await e->writer_lock.lock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // The host's wall-clock time in microseconds; a time before the epoch is clamped to 0.
  const wire::HostMsg pong{wire::HostMsg::Pong{t, us < 0 ? 0 : static_cast<std::uint64_t>(us)}};
  (void)co_await wire::write_frame(e->control_writer, pong);
}

// Why the viewer left, from how its connection ended.
std::string departure_text(const quic::Connection& conn, const std::string& reason) {
  const auto info = conn.close_info();
  if (!info) return reason;
  using Kind = quic::CloseInfo::Kind;
  // A timeout, a "too_slow" close and a withdrawal close each get their own text; any other close
  // keeps the loop's reason.
  if (info->kind == Kind::timed_out) return "sin noticias (tiempo agotado)";
  const bool app = info->kind == Kind::application || info->kind == Kind::local;
  if (app && info->reason == "too_slow") return "atascado";
  if (app && info->code == kCloseWithdrawn) return "sin permiso";
  return reason;
}

}  // namespace

asio::awaitable<base::Result<void>> serve_viewer(quic::Incoming incoming,
                                                 std::shared_ptr<HostRecord> record) {
  HostRecord& r = *record;
  const HostTimings& timings = r.config.timings;

  // The || operator races the step against a timer; index 1 means the timer won. The handshake,
  // control stream and hello steps all follow this pattern.
  auto shaken = co_await (incoming.accept() || sleep_for(timings.handshake));
  if (shaken.index() == 1) co_return base::fail(session_error(kSlowHandshake));
  auto accepted = std::move(std::get<0>(shaken));
  if (!accepted) co_return base::fail(std::move(accepted).error());
  const std::shared_ptr<quic::Connection> conn = std::move(*accepted);

  auto key = transport::peer_key(*conn);
  if (!key) co_return base::fail(std::move(key).error());
  // The hex of the peer's transport key identifies the device for checks, logs and events.
  const std::string device = base::hex_encode(*key);

  auto opened = co_await (conn->accept_bi() || sleep_for(timings.control_stream));
  if (opened.index() == 1) co_return base::fail(session_error(kNoControl));
  auto stream = std::move(std::get<0>(opened));
  if (!stream) co_return base::fail(std::move(stream).error());
  quic::SendStream send = std::move(stream->send);
  quic::RecvStream recv = std::move(stream->recv);

  auto greeted = co_await (wire::read_frame<wire::ViewerMsg>(recv) || sleep_for(timings.hello));
  if (greeted.index() == 1) co_return base::fail(session_error(kNoHello));
  auto first = std::move(std::get<0>(greeted));
  if (!first) co_return base::fail(std::move(first).error());
  // An empty frame means the stream ended cleanly. Anything other than a Hello as the first
  // message is refused as bad_hello, and a refusal ends the session as a success.
  const auto* hello = *first ? std::get_if<wire::ViewerMsg::Hello>(&(*first)->msg) : nullptr;
  if (hello == nullptr) {
    co_await refuse(r, *conn, send, device, "bad_hello");
    co_return base::Result<void>{};
  }

  Verdict verdict = check_hello(r, *hello, device);
  if (!verdict.person) {
    co_await refuse(r, *conn, send, device, verdict.reason);
    co_return base::Result<void>{};
  }
  const std::string person = std::move(*verdict.person);

  const wire::HostMsg welcome{wire::HostMsg::Welcome{r.config.name, true, r.current_kbps.load()}};
  // The welcome is written before the entry is listed; if the write fails, the reservation is
  // released and the viewer is never counted.
  if (auto w = co_await wire::write_frame(send, welcome); !w) co_return w;

  const std::uint64_t id = r.next_id.fetch_add(1);
  auto entry = std::make_shared<ViewerEntry>(id, device, person, conn, std::move(send),
                                             r.current_kbps.load());
  // Listing the entry makes it visible to the other users of the viewer list, and count includes
  // the new viewer.
  const std::size_t count = verdict.place->list(entry);
  r.joins.fetch_add(1);
  std::uint64_t peak = r.peak.load();
  // On failure, compare_exchange_weak reloads peak, so the loop stops once the stored peak is at
  // least count.
  while (count > peak && !r.peak.compare_exchange_weak(peak, count)) {
  }
  {
    std::lock_guard lock(r.devices_mu);
    r.devices.insert(device);
  }
  const auto remote = conn->remote_address();
  logger()->info("pantalla: entra espectador #{} (aparato {}, persona {}) desde {}, rtt {:.1f} ms; viendo {}",
                 id, short_device(device), short_person(person),
                 mux::is_synthetic(remote) ? std::string("el relevo") : remote_text(remote),
                 rtt_ms(*conn), count);
  r.put({HostEvent::Joined{id, device, person}});
  // The newcomer needs a key frame to start decoding.
  request_key_frame(r);
  // viewer_sender runs alongside this loop on the same executor and is aborted once the loop ends.
  base::sync::AbortHandle sender(co_await asio::this_coro::executor,
                                 viewer_sender(entry->frames, conn, timings.stall));

  std::string reason = "conexión cortada";
  for (;;) {
    auto next = co_await wire::read_frame<wire::ViewerMsg>(recv);
    // A read error or the end of the stream ends the session with the default reason.
    if (!next || !*next) break;
    auto& m = (*next)->msg;
    if (const auto* report = std::get_if<wire::ViewerMsg::Report>(&m)) {
      // The two locks are taken in this order, latency then fps, and both are held for the update.
      std::lock_guard lat(entry->latency_mu);
      entry->latency_ms = report->lat_ms;
      std::lock_guard fps(entry->fps_mu);
      entry->fps = report->fps;
    } else if (std::holds_alternative<wire::ViewerMsg::Key>(m)) {
      entry->needs_key = true;
      request_key_frame(r);
    } else if (const auto* ping = std::get_if<wire::ViewerMsg::Ping>(&m)) {
      // The pong is bounded by timings.pong, so a blocked writer cannot stall reading the control
      // stream.
      co_await (send_pong(entry, ping->t) || sleep_for(timings.pong));
    } else if (std::holds_alternative<wire::ViewerMsg::Bye>(m)) {
      reason = "se fue";
      break;
    }
  }

  sender.abort();
  // removed is false when the entry is no longer listed; then no departure is logged and no Left
  // event is sent.
  bool removed = false;
  {
    std::lock_guard lock(r.viewers_mu);
    const auto before = r.viewers.size();
    std::erase_if(r.viewers, [&](const auto& e) { return e->id == id; });
    removed = r.viewers.size() != before;
  }
  if (removed) log_departure(*entry, departure_text(*conn, reason));
  // The connection is closed on every path out of the loop.
  conn->close(kCloseBye, "bye");
  if (removed) r.put({HostEvent::Left{id, device, person}});
  co_return base::Result<void>{};
}

}  // namespace screen::host
