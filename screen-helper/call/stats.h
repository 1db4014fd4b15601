// The levels clock "reloj": ten times a second the audio levels go to the front-end as the
// tile WebSocket text {"t":"lvl","v":{...}}, and every twentieth time the call's figures go to
// the application as the "stats" event. Members are peer ids in decimal, in byte order ("10"
// before "9"); levels are rounded to hundredths as 32-bit floats, jitter and frame rate to
// tenths, loss to thousandths, halves away from zero; a figure that is not finite is null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/json/value.h"
#include "screen-helper/call/engine.h"

namespace call {

inline constexpr int kStatsTickMillis = 100;
inline constexpr int kStatsEveryTicks = 20;

// {"t":"lvl","v":{...}}
std::string levels_text(const std::map<std::uint16_t, float>& levels);
// {"audio":{"jitter_ms":{...},"loss":{...}},"enc":{...},"ev":"stats"}
json::Value stats_event(const VideoShared::EncoderStats& enc,
                        const std::map<std::uint16_t, CallShared::AudioStats>& audio);

// The body of "reloj"; never returns.
[[noreturn]] void stats_thread(std::shared_ptr<CallShared> shared, ws::TileServerPtr ws,
                               std::shared_ptr<VideoShared> video);

}  // namespace call
