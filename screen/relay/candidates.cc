/*
 * Turns a peer's announced address texts into a deduplicated IPv4 list worth dialling directly. It
 * also sends the 9-byte punch datagram to that list in passes every kPunchInterval until a
 * deadline, checking for an abort before each send.
 */
#include "screen/relay/candidates.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "screen/settings/internet_config.h"

namespace screen::relay {

std::vector<udp::endpoint> peer_candidates(const proto::Cands& cands) {
  std::vector<std::string> texts;
  const auto take = [&](const std::vector<std::string>& list) {
    // Takes at most kMaxEachList texts from each list; a list of 12 contributes only its first 8.
    texts.insert(texts.end(), list.begin(), list.begin() + std::min(list.size(), kMaxEachList));
  };
  take(cands.srflx);
  take(cands.local);
  std::vector<udp::endpoint> out;
  for (const auto& e : screen::parse_addrs(texts)) {
    if (!e.address().is_v4() || e.port() == 0) continue;
    const auto a = e.address().to_v4();
    const auto first = a.to_bytes()[0];
    if (a.is_unspecified() || first == 127) continue;
    if (first >= 240 && a != asio::ip::address_v4::broadcast()) continue;
    // The linear search keeps the first occurrence in input order. The list holds at most 16
    // entries.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

std::array<std::uint8_t, 9> punch_datagram(std::uint64_t nonce) {
  std::array<std::uint8_t, 9> d{kPunchByte};
  // Shifts 56, 48 … 0 put the most significant byte first: nonce 0x0102030405060708 gives 22 01 02
  // 03 04 05 06 07 08.
  for (int i = 0; i < 8; ++i) d[1 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  return d;
}

asio::awaitable<void> punch(std::vector<udp::endpoint> addrs, std::chrono::milliseconds duration,
                            std::shared_ptr<mux::Mux> mux, std::uint64_t nonce) {
  if (addrs.empty()) co_return;
  const auto datagram = punch_datagram(nonce);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The deadline is only checked between passes. A pass that starts just before it still finishes,
  // and its 100 ms pause is still waited out.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& a : addrs) {
      // A send on a writable socket completes without a wait, so an abort is looked for here.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      (void)co_await mux::send_to(*mux, datagram, a);
    }
    pause.expires_after(kPunchInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

}  // namespace screen::relay
