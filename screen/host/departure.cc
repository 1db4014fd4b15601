/*
 * Builds the host's departure log line and the short forms it uses: UTF-8-aware shortening of
 * device keys and person names, a duration formatter, and round-trip readings from a QUIC
 * connection. char_length and first_chars count characters, not bytes, so a cut never splits a
 * multi-byte character. log_departure reads the entry's latency and frame rate under their locks,
 * latency lock first, and reads the connection's stats once.
 */
#include "screen/host/departure.h"

#include <spdlog/fmt/fmt.h>

#include "screen/host/host.h"
#include "screen/settings/internet_config.h"

namespace screen::host {

namespace {

// Bytes of the UTF-8 character starting at `s[0]` (1 for a stray byte).
std::size_t char_length(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  // The lead byte decides the length. Below 0x80 it is one byte, from 0xC0 two, from 0xE0 three,
  // and from 0xF0 four. A continuation byte (0x80–0xBF) counts as one, so the scan always moves
  // forward.
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // Clamped so that a truncated sequence at the end never steps past the view.
  return std::min(n, s.size());
}

// The prefix of `s` holding its first `count` characters.
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t at = 0;
  // Stops early when `s` runs out, so a short text comes back whole: first_chars("abc", 8) is
  // "abc".
  for (std::size_t i = 0; i < count && at < s.size(); ++i) at += char_length(s.substr(at));
  return s.substr(0, at);
}

}  // namespace

std::string short_device(std::string_view device) {
  return std::string(first_chars(device, 8)) + "…";
}

std::string short_person(std::string_view person) {
  while (const std::size_t n = space_at_front(person)) person.remove_prefix(n);
  std::size_t end = 0;
  while (end < person.size() && space_at_front(person.substr(end)) == 0) {
    end += char_length(person.substr(end));
  }
  const std::string_view word = person.substr(0, end);
  if (word.empty()) return "?";
  const std::string_view head = first_chars(word, 6);
  // `more` is also set by text after the first word: "Ana María" gives "Ana…", while "Ana" gives
  // "Ana".
  const bool more = head.size() < word.size() || end < person.size();
  return std::string(head) + (more ? "…" : "");
}

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative span, such as one from a clock read earlier than the join, shows as 0.0s.
  if (d.count() < 0) d = {};
  const auto secs = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(d).count());
  const auto nanos = static_cast<std::uint64_t>((d - std::chrono::seconds(secs)).count());
  if (secs < 60) return fmt::format("{:.1f}s", static_cast<double>(secs) + nanos / 1e9);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  // Example: 3725 s gives 3725/3600 = 1 hour, 3725/60 % 60 = 2 minutes and 3725 % 60 = 5 seconds,
  // so "1h02m05s".
  return fmt::format("{}h{:02}m{:02}s", secs / 3600, secs / 60 % 60, secs % 60);
}

std::uint64_t rtt_us(const quic::Connection& c) {
  const auto ns = c.stats().rtt.count();
  // A negative reading becomes 0 instead of wrapping in the unsigned cast.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000;
}

double rtt_ms(const quic::Connection& c) { return static_cast<double>(c.stats().rtt.count()) / 1e6; }

void log_departure(ViewerEntry& entry, std::string_view text) {
  std::optional<double> latency;
  double fps = 0;
  {
    // The latency lock comes before the frame-rate lock, the same order viewers() uses.
    std::lock_guard lat(entry.latency_mu);
    latency = entry.latency_ms;
    std::lock_guard f(entry.fps_mu);
    fps = entry.fps;
  }
  const auto stats = entry.connection->stats();
  logger()->info(
      "pantalla: sale espectador #{} (aparato {}, persona {}): {}; estuvo {}, rtt {:.1f} ms, "
      "latencia {}, {:.0f} fps, {} fotogramas saltados, pérdidas QUIC {}/{} paquetes, último {} "
      "kbit/s",
      entry.id, short_device(entry.device), short_person(entry.person), text,
      format_duration(Clock::now() - entry.joined_at), static_cast<double>(stats.rtt.count()) / 1e6,
      latency ? fmt::format("{:.0f} ms", *latency) : std::string("?"), fps, entry.dropped.load(),
      stats.packets_lost, stats.packets_sent, entry.kbps.load());
}

}  // namespace screen::host
