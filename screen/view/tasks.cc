/*
 * Runs the viewer session's background coroutines over shared queues. write_control drains the
 * control queue onto the control stream and ping_loop feeds it pings; read_control turns the
 * host's pongs into the clock offset and its Paused and Ended notices into events; read_packets
 * turns each incoming unidirectional stream into a packet event. Both readers call Readers::done
 * when they stop, so the event queue closes after the second one. Closing the control queue stops
 * the writer and, at its next ping, the ping loop.
 */
#include "screen/view/tasks.h"

#include <chrono>
#include <limits>

#include "base/json/reader.h"
#include "base/log.h"
#include "screen/relay/timings.h"
#include "screen/wire/frame.h"

namespace screen::view {
namespace {

std::shared_ptr<spdlog::logger> task_logger() {
  static const auto l = base::log::get("vokra_share::view");
  return l;
}

// A clock set before the epoch counts as 0 instead of a negative value.
std::uint64_t wall_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Invalid sequences each become U+FFFD.
std::string lossy_utf8(const std::string& s) {
  if (json::is_valid_utf8(s)) return s;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4, anything else 0. For the cut-off "\xE2\x82", the first byte needs 3 but only
    // 2 remain, so it becomes U+FFFD; the next is a continuation byte with length 0 and becomes a
    // second U+FFFD.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= s.size() && json::is_valid_utf8(std::string_view(s).substr(i, n))) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> pong_offset(std::uint64_t s, std::uint64_t t, std::uint64_t now) {
  // In 128 bits t + now cannot overflow; the division rounds toward zero. Example: s = 1000, t =
  // 100, now = 301 gives mid 200 and offset 800.
  const __int128 mid = (static_cast<__int128>(t) + static_cast<__int128>(now)) / 2;
  const __int128 off = static_cast<__int128>(s) - mid;
  // Only reachable for extreme inputs, such as s = 0 with t and now near 2^64, where the offset is
  // about −2^64.
  if (off < std::numeric_limits<std::int64_t>::min() || off > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(off);
}

asio::awaitable<void> write_control(std::shared_ptr<ControlQueue> control, quic::SendStream out) {
  for (;;) {
    auto msg = co_await control->receive();
    if (!msg) break;
    const bool bye = std::holds_alternative<wire::ViewerMsg::Bye>(msg->msg);
    // A Bye is the last frame written: the loop stops right after it, as it does when a write
    // fails.
    if (!co_await wire::write_frame(out, *msg) || bye) break;
  }
  // Later messages, the pings' included, are dropped from here on.
  control->close();
  (void)co_await out.finish();
}

asio::awaitable<void> ping_loop(std::shared_ptr<ControlQueue> control) {
  // The first five pings go 150 ms apart and the rest every 2 s; a ping the closed queue refuses
  // ends the loop.
  for (int sent = 0;; ++sent) {
    wire::ViewerMsg ping{wire::ViewerMsg::Ping{wall_us()}};
    if (!control->try_send(std::move(ping))) co_return;
    co_await relay::sleep_for(sent < 5 ? std::chrono::milliseconds(150) : std::chrono::milliseconds(2000));
  }
}

asio::awaitable<void> read_control(quic::RecvStream in, std::shared_ptr<std::atomic<std::int64_t>> offset,
                                   std::shared_ptr<Readers> readers) {
  // The offset comes from the pong with the smallest round trip so far; an equal round trip
  // replaces it. With round trips of 40, 60 and 30 µs, the first and third are stored and the
  // second is skipped.
  std::optional<std::uint64_t> best_rtt;
  for (;;) {
    auto got = co_await wire::read_frame<wire::HostMsg>(in);
    if (!got || !*got) break;
    const auto& msg = (*got)->msg;
    if (const auto* p = std::get_if<wire::HostMsg::Pong>(&msg)) {
      const std::uint64_t now = wall_us();
      // A send time later than the current clock counts as a round trip of 0 instead of wrapping
      // around.
      const std::uint64_t rtt = p->t > now ? 0 : now - p->t;
      if (best_rtt && rtt > *best_rtt) continue;
      // The best round trip is updated only when the offset fits in 64 bits, so an unusable pong
      // cannot block later ones.
      if (auto off = pong_offset(p->s, p->t, now)) {
        best_rtt = rtt;
        offset->store(*off);
      }
    } else if (const auto* paused = std::get_if<wire::HostMsg::Paused>(&msg)) {
      LinkEvent ev{LinkEvent::Paused{paused->on}};
      (void)co_await readers->events->async_send(std::move(ev));
    } else if (std::holds_alternative<wire::HostMsg::Ended>(msg)) {
      LinkEvent ev{LinkEvent::Ended{}};
      (void)co_await readers->events->async_send(std::move(ev));
      // Ended also stops reading the control stream.
      break;
    }
  }
  readers->done();
}

asio::awaitable<void> read_packets(std::shared_ptr<quic::Connection> conn, std::shared_ptr<Readers> readers) {
  for (;;) {
    // Each unidirectional stream carries one packet; when no stream can be accepted the connection
    // is over, and a Closed event is the last this reader sends.
    auto stream = co_await conn->accept_uni();
    if (!stream) {
      const auto info = conn->close_info();
      std::string reason = stream.error().display();
      // When the host closed the connection at the application level, its reason, made valid
      // UTF-8, replaces the stream error's text.
      if (info && info->by_peer && info->kind == quic::CloseInfo::Kind::application) reason = lossy_utf8(info->reason);
      LinkEvent ev{LinkEvent::Closed{std::move(reason)}};
      (void)co_await readers->events->async_send(std::move(ev));
      break;
    }
    // A stream that cannot be read within wire::kMaxPacket, or does not parse, drops only that
    // packet, logged at debug level.
    auto bytes = co_await stream->read_to_end(wire::kMaxPacket);
    if (!bytes) {
      task_logger()->debug("fotograma roto: {}", bytes.error().display());
      continue;
    }
    auto packet = wire::read_packet(*bytes);
    if (!packet) {
      task_logger()->debug("fotograma roto: {}", packet.error().display());
      continue;
    }
    LinkEvent ev{LinkEvent::Packet{std::move(*packet)}};
    // A refused send means the event queue was closed, so the reader stops.
    if (!co_await readers->events->async_send(std::move(ev))) break;
  }
  readers->done();
}

}  // namespace screen::view
