/*
 * Opens one started stream on a device in a fixed order: check the direction, read the device's
 * default configuration, make the data callback for its format, check the rate, build, start. The
 * format is checked before the rate, so a device reporting both I24 and rate 0 gets the format
 * error. A `StreamShared` made for each stream connects the callbacks to the returned handle
 * through its queue, its failed flag and, for output, its maximum frame count.
 */
#include "screen-helper/call/audio_streams.h"

#include <string>

namespace call::audio {
namespace {

// The error text carries the format's name, for example "formato de muestra no admitido: I24".
base::Error unsupported(SampleFormat format) {
  return base::Error("formato de muestra no admitido: " + std::string(format_name(format)));
}

// The rate divides the resamplers' steps and the speaker's queue target downstream.
base::Result<void> check_rate(const StreamConfig& config) {
  if (config.rate == 0) return base::fail(base::Error("frecuencia de muestreo no válida: 0"));
  return {};
}

}  // namespace

base::Result<InputStream> open_input_stream(Device& device) {
  if (!device.can_capture()) return base::fail(base::Error("Device does not support input"));
  auto config = device.default_input_config();
  if (!config) return base::fail(std::move(config).error());
  // The callbacks and the returned `InputStream` take their queue and failed flag from this one
  // object, so the caller reads what the device thread writes.
  StreamShared shared;
  auto data = input_callback(config->format, shared, config->channels, config->rate);
  // An empty callback means the format has no conversion.
  if (!data) return base::fail(unsupported(config->format));
  if (auto ok = check_rate(*config); !ok) return base::fail(std::move(ok).error());

  auto stream = device.build_input_stream(*config, std::move(*data), error_callback(shared));
  if (!stream) return base::fail(std::move(stream).error());
  // On a failed start, returning drops the built stream, so it is released before the error
  // reaches the caller.
  if (auto started = (*stream)->start(); !started) return base::fail(std::move(started).error());
  // The rate is the device's own; the stream is never asked for a different one.
  return InputStream{std::move(*stream), shared.queue, shared.failed, config->rate};
}

base::Result<OutputStream> open_output_stream(Device& device) {
  if (!device.can_play()) return base::fail(base::Error("Device does not support output"));
  auto config = device.default_output_config();
  if (!config) return base::fail(std::move(config).error());
  StreamShared shared;
  auto data = output_callback(config->format, shared, config->channels);
  if (!data) return base::fail(unsupported(config->format));
  if (auto ok = check_rate(*config); !ok) return base::fail(std::move(ok).error());

  auto stream = device.build_output_stream(*config, std::move(*data), error_callback(shared));
  if (!stream) return base::fail(std::move(stream).error());
  if (auto started = (*stream)->start(); !started) return base::fail(std::move(started).error());
  // Only output streams expose the maximum frame count, which the output callback updates on each
  // buffer.
  return OutputStream{std::move(*stream), shared.queue, shared.failed, shared.max_frames,
                      config->rate};
}

}  // namespace call::audio
