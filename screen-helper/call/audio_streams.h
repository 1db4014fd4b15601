// Opening one call stream on a device that was found: the device's own default configuration
// (never 48 kHz or mono on request), the callback for its sample format, started at once. The
// audio thread installs the result as its microphone or speaker and converts rates itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "screen-helper/call/audio_callbacks.h"
#include "screen-helper/call/audio_device.h"

namespace call::audio {

struct InputStream {
  std::unique_ptr<Stream> stream;  // released = stopped
  std::shared_ptr<SampleQueue> queue;  // mono samples at `rate`, at most one second of them
  std::shared_ptr<std::atomic<bool>> failed;
  std::uint32_t rate = 0;
};

struct OutputStream {
  std::unique_ptr<Stream> stream;
  std::shared_ptr<SampleQueue> queue;  // drained by the device
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<std::atomic<std::uint64_t>> max_frames;
  std::uint32_t rate = 0;
};

// Fail with "Device does not support input" / "... output", "formato de muestra no admitido: "
// and the format's name, "frecuencia de muestreo no válida: 0" for a device reporting no rate,
// or the layer's own error (building, starting: "Stream command channel closed").
base::Result<InputStream> open_input_stream(Device& device);
base::Result<OutputStream> open_output_stream(Device& device);

}  // namespace call::audio
