// The texts of the host's log lines about viewers: the departure line and its short forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/quic/connection.h"

namespace screen::host {

struct ViewerEntry;

// "pantalla: sale espectador #N (aparato D, persona P): TEXT; estuvo …, rtt …, latencia …, …"
void log_departure(ViewerEntry& entry, std::string_view text);

// The first 8 characters and "…", also for a shorter text.
std::string short_device(std::string_view device);
// The first word's first 6 characters, with "…" when the word is longer or another follows;
// "?" without a word.
std::string short_person(std::string_view person);
// 7.5s, 2m05s, 1h02m05s.
std::string format_duration(std::chrono::nanoseconds d);

// The connection's current round-trip time.
std::uint64_t rtt_us(const quic::Connection& c);
double rtt_ms(const quic::Connection& c);

}  // namespace screen::host
