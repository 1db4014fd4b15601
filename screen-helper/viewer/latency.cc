/*
 * Measures what the viewer actually shows. track_frame runs after a redraw, counts each new
 * decoded frame once against the last one seen, and records its capture-to-now delay when a clock
 * offset is known. report_tick sends those samples at most once a second as a report line with the
 * frame rate, median and 95th percentile, then restarts the counts. The sample vector, frame count
 * and report time on ViewerApp are the state the two functions share.
 */
#include "screen-helper/viewer/latency.h"

#include <algorithm>
#include <cmath>

#include "screen-helper/pipe/clock.h"

namespace viewer {
namespace {

json::Value number_or_null(std::optional<double> v) {
  // NaN, infinities and missing values become JSON null instead of invalid numbers.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

void track_frame(ViewerApp& app) {
  const auto frame = app.shared->last_frame();
  // A frame equal to the last one seen is not counted again, so repeated redraws count it once.
  if (frame && frame != app.last_frame_seen) {
    app.last_frame_seen = frame;
    app.frames_shown += 1;
    if (app.clock_offset_us) {
      // Wrapping arithmetic: a wild offset gives a wild sample, never undefined behaviour.
      const auto now = static_cast<std::uint64_t>(helper_pipe::now_us());
      // Local microseconds plus the offset minus the capture time, then divided by 1000 for
      // milliseconds; a skewed offset can make samples negative, and they are kept as they are.
      const auto diff = static_cast<std::int64_t>(
          now + static_cast<std::uint64_t>(*app.clock_offset_us) - frame->capture_us);
      app.latency_samples.push_back(static_cast<double>(diff) / 1000.0);
    }
  }
  // "shown" is written on the first call, even before any frame has been decoded.
  if (!app.shown_sent) {
    app.shown_sent = true;
    emit_event(json::Value(json::Value::Object{{"ev", "shown"}}), *app.out);
  }
}

void report_tick(ViewerApp& app) {
  const auto now = app.now();
  const auto since = now - app.last_report_at;
  // Under a full second writes nothing and keeps the samples for later.
  if (since < std::chrono::seconds(1)) return;
  // The rate uses the real elapsed period: 30 frames over 1.5 s report 20.
  const double period = std::chrono::duration<double>(since).count();
  std::vector<double> samples = std::exchange(app.latency_samples, {});
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  std::optional<double> median, p95;
  if (n >= 1) {
    median = samples[median_index(n)];
    // Only set when there were samples, so the readout keeps the previous median through a quiet
    // second.
    app.last_latency_ms = median;
  }
  // The check covers n = 0, where index 0 is not below n.
  if (p95_index(n) < n) p95 = samples[p95_index(n)];
  json::Value report = json::Value::object();
  report.set("ev", "report");
  report.set("fps", number_or_null(app.frames_shown / period));
  report.set("lat_ms", number_or_null(median));
  report.set("lat_p95", number_or_null(p95));
  report.set("queue", app.shared->queue.load(std::memory_order_relaxed));
  // seq is 0 before any frame has been seen.
  report.set("seq", app.last_frame_seen ? app.last_frame_seen->seq : 0);
  emit_event(report, *app.out);
  // Count and time restart only once a report has been written.
  app.frames_shown = 0;
  app.last_report_at = now;
}

}  // namespace viewer
