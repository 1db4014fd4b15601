/*
 * Builds the two JSON messages from plain copies of the shared figures and runs the loop that
 * sends them. Each pass of stats_thread sleeps one tick, copies the levels under their mutex and
 * broadcasts them on the tile socket. On every kStatsEveryTicks-th tick it also copies the encoder
 * figures and the per-peer audio figures, each under its own mutex, and sends the stats event.
 * Locks are held only while copying, never while serializing or sending.
 */
#include "screen-helper/call/stats.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "screen-helper/call/out.h"

namespace call {
namespace {

// std::round rounds halves away from zero.
json::Value rounded(double v, double scale) {
  // Example: an fps of 29.95 with scale 10 gives 299.5, which rounds to 300 and ends as 30.0.
  if (!std::isfinite(v)) return nullptr;
  return std::round(v * scale) / scale;
}

json::Value rounded_level(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The arithmetic is done in float, so 0.756f times 100 rounds to 76, and 76/100 as a float
  // widens to 0.7599999904632568 rather than 0.76.
  const float r = std::round(v * 100.0f) / 100.0f;
  return static_cast<double>(r);
}

template <class Map, class F>
json::Value by_peer(const Map& map, F value) {
  json::Value out = json::Value::object();
  // Keys become decimal text, and the output order is the object's rather than the map's: 2, 9, 10
  // in the map print as "10","2","9".
  for (const auto& [key, v] : map) out.set(std::to_string(key), value(v));
  return out;
}

}  // namespace

std::string levels_text(const std::map<std::uint16_t, float>& levels) {
  json::Value text = json::Value::object();
  text.set("t", "lvl");
  text.set("v", by_peer(levels, rounded_level));
  return text.to_string();
}

json::Value stats_event(const VideoShared::EncoderStats& enc,
                        const std::map<std::uint16_t, CallShared::AudioStats>& audio) {
  json::Value e = json::Value::object();
  e.set("fps", rounded(enc.fps, 10));
  e.set("kbps", enc.kbps);
  e.set("w", enc.w);
  e.set("h", enc.h);
  json::Value a = json::Value::object();
  a.set("jitter_ms", by_peer(audio, [](const auto& s) { return rounded(s.jitter_ms, 10); }));
  a.set("loss", by_peer(audio, [](const auto& s) { return rounded(s.loss, 1000); }));
  json::Value event = json::Value::object();
  event.set("ev", "stats");
  event.set("enc", std::move(e));
  event.set("audio", std::move(a));
  return event;
}

void stats_thread(std::shared_ptr<CallShared> shared, ws::TileServerPtr ws,
                  std::shared_ptr<VideoShared> video) {
  // Ticks start at 1, so the first stats event goes out on tick 20, about 2 s after start rather
  // than at once.
  for (std::uint64_t tick = 1;; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStatsTickMillis));
    std::map<std::uint16_t, float> levels;
    {
      std::lock_guard lock(shared->levels.mutex);
      levels = shared->levels.value;
    }
    ws::broadcast_text(*ws, levels_text(levels));
    if (tick % kStatsEveryTicks != 0) continue;
    VideoShared::EncoderStats enc;
    {
      std::lock_guard lock(video->stats.mutex);
      enc = video->stats.value;
    }
    std::map<std::uint16_t, CallShared::AudioStats> audio;
    {
      std::lock_guard lock(shared->stats.mutex);
      audio = shared->stats.value;
    }
    send_event(stats_event(enc, audio));
  }
}

}  // namespace call
