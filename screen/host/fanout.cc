/*
 * Moves each encoded frame from the share pump into every viewer's bounded queue, and a sender
 * coroutine per viewer drains that queue. Once per tick, every viewer is re-rated. broadcast_frame
 * never blocks: a full or closed queue counts a drop, marks the viewer as needing a key frame, and
 * asks for one through request_key_frame, which rate-limits under key_mu. adapt_bitrate passes
 * each viewer's drops, round trip and queue depth through next_bitrate, then hands the lowest
 * result to announce, which decides whether it becomes a Bitrate event.
 */
#include "screen/host/fanout.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "screen/host/departure.h"

namespace screen::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr double kU32Max = 4294967295.0;
constexpr std::uint64_t kRttSlackUs = 40000;

// `percent` as a whole number, so that 3000 × 115 % is 3450 exactly and not 3449.999….
std::uint32_t scaled(std::uint32_t kbps, double percent) {
  // Clamped before the cast so that a product beyond the 32-bit range cannot overflow; for
  // example, 3000 × 70 / 100 is 2100.
  const double v = std::clamp(static_cast<double>(kbps) * percent / 100.0, 0.0, kU32Max);
  return static_cast<std::uint32_t>(std::trunc(v));
}

// Closes the queue however the sender ends, cancellation included, so that the fan-out counts
// drops for this viewer from then on.
struct CloseOnExit {
  std::shared_ptr<FrameQueue> q;
  ~CloseOnExit() { q->close(); }
};

}  // namespace

void broadcast_frame(Host& host, const base::MediaHeader& header, base::Bytes payload) {
  broadcast_frame(*host.record, header, std::move(payload));
}

void broadcast_frame(HostRecord& record, const base::MediaHeader& header, base::Bytes payload) {
  record.frames.fetch_add(1);
  const auto frame = wire::EncodedFrame::share(header, std::move(payload));
  bool wanted = false;
  // Works on a copy of the list, so frames are offered without holding viewers_mu.
  for (const auto& v : record.viewer_copy()) {
    if (v->needs_key) {
      // Until a key frame arrives, deltas are skipped without counting as drops.
      if (!header.key) continue;
      v->needs_key = false;
    }
    // A closed queue also fails here, so a viewer whose sender has ended keeps counting drops for
    // as long as it stays listed.
    if (!v->frames->try_send(frame)) {
      v->needs_key = true;
      v->drops_since_tick.fetch_add(1);
      v->dropped.fetch_add(1);
      wanted = true;
    }
  }
  // At most one request per frame, however many viewers dropped it.
  if (wanted) request_key_frame(record);
}

asio::awaitable<void> viewer_sender(std::shared_ptr<FrameQueue> frames,
                                    std::shared_ptr<quic::Connection> connection,
                                    Duration stall) {
  CloseOnExit closer{frames};
  for (;;) {
    auto frame = co_await frames->async_receive();
    if (!frame) co_return;
    // Races the write against the stall timer. The result's index tells which finished first, and
    // the other is cancelled.
    auto written = co_await (wire::write_packet(*connection, **frame) || sleep_for(stall));
    if (written.index() == 1) {
      logger()->info("espectador atascado: fuera");
      connection->close(kCloseStalled, "too_slow");
      co_return;
    }
    // A failed write ends the sender quietly; `closer` still closes the queue on the way out.
    if (!std::get<0>(written)) co_return;
  }
}

void request_key_frame(HostRecord& record) {
  const auto now = Clock::now();
  std::lock_guard lock(record.key_mu);
  if (record.last_key_request && now - *record.last_key_request < record.config.timings.key_spacing) {
    return;
  }
  record.last_key_request = now;
  record.put({HostEvent::KeyFrameNeeded{}});
}

BitrateStep next_bitrate(std::uint32_t kbps, std::uint32_t good_ticks, std::uint32_t drops,
                         std::uint64_t rtt_us, std::uint64_t min_rtt_us, std::size_t queued,
                         std::uint32_t min_kbps, std::uint32_t max_kbps) {
  // Example: a round trip of 50 000 µs with a best of 30 000 µs is good, since 50 000 ≤ 2·30 000 +
  // 40 000. At 3000 kbps with good_ticks 2 this gives 3450 kbps and 3 ticks. A bad tick from 3000
  // gives 2100, but never less than min_kbps.
  const bool good = drops == 0 && rtt_us <= 2 * min_rtt_us + kRttSlackUs && queued <= 1;
  if (!good) return {std::max(min_kbps, scaled(kbps, 70)), 0};
  if (good_ticks >= 2) return {std::min(max_kbps, scaled(kbps, 115)), good_ticks + 1};
  return {kbps, good_ticks + 1};
}

std::optional<std::uint32_t> announce(std::uint32_t lowest, std::uint32_t current) {
  const double diff = std::fabs(static_cast<double>(lowest) - static_cast<double>(current));
  // The difference is measured against the current rate, floored at 1 so that a current rate of 0
  // cannot divide by zero. Example: 2300 against 2600 is 300/2600 ≈ 11.5 % and is announced; 2500
  // is ≈ 3.8 % and is not.
  if (diff / std::max<double>(current, 1.0) > 0.08) return lowest;
  return std::nullopt;
}

void adapt_bitrate(HostRecord& record) {
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  for (const auto& v : record.viewer_copy()) {
    const std::uint32_t drops = v->drops_since_tick.exchange(0);
    const std::uint64_t r = rtt_us(*v->connection);
    // A reading of 0 is raised to 1, so the stored best never becomes 0.
    const std::uint64_t floor = std::max<std::uint64_t>(r, 1);
    std::uint64_t m = v->min_rtt_us.load();
    // Lowers the stored best with compare-exchange. On failure, `m` reloads the current value, and
    // the loop stops once that value is no greater than this reading.
    while (floor < m && !v->min_rtt_us.compare_exchange_weak(m, floor)) {
    }
    // Makes `m` include this tick's reading even when another thread won the race, as next_bitrate
    // expects.
    m = std::min(m, floor);
    const auto step = next_bitrate(v->kbps, v->good_ticks, drops, r, m, v->frames->queued(),
                                   record.config.min_kbps, record.config.max_kbps);
    v->good_ticks = step.good_ticks;
    v->kbps = step.kbps;
    lowest = std::min(lowest, step.kbps);
  }
  // With no viewers listed there is nothing to announce, and current_kbps keeps its value.
  if (lowest == std::numeric_limits<std::uint32_t>::max()) return;
  if (auto f = announce(lowest, record.current_kbps)) {
    record.current_kbps = *f;
    record.put({HostEvent::Bitrate{*f}});
  }
}

}  // namespace screen::host
