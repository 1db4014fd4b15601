// The sound device layer under the call engine: a host lists its capture and playback
// devices and its defaults; a device reports its default stream configuration per direction
// and builds streams on it. A stream calls its data callback with each device buffer
// (interleaved samples of the device's format) on the layer's own thread, and its error
// callback with the errors of a running stream. A stream runs from start() until it is
// released. Device ids are "HOST:ID"; this platform's host is "pulse" (pulse.h).
// Hosts and devices are thread-safe; a stream is started and released by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace call::audio {

// Every sample format a device can report. Seven are handled by the callbacks
// (audio_callbacks.h); the others are refused when a stream would be opened.
enum class SampleFormat : std::uint8_t {
  I8, U8, I16, U16, I24, U24, I32, U32, I64, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};
// "I8", "U8", "I16", ..., "F64", "DsdU8": the name the unsupported-format error shows.
std::string_view format_name(SampleFormat format);
// Bytes of one sample as the callbacks see it (the handled formats only; 0 otherwise).
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

struct StreamError {
  enum Kind {
    Rerouted,        // the system moved the stream to another device
    RealtimeDenied,  // real-time scheduling was refused for the layer's thread
    Xrun,            // a buffer underrun or overrun
    Other,           // the stream cannot go on
  };
  Kind kind = Other;
  std::string text;
};

using InputCallback = std::function<void(std::span<const std::byte>)>;
using OutputCallback = std::function<void(std::span<std::byte>)>;  // fill it all
using ErrorCallback = std::function<void(const StreamError&)>;

class Stream {
 public:
  virtual ~Stream() = default;  // stops the stream; no callback runs after it returns
  // Fails with "Stream command channel closed" when the request cannot reach the stream.
  virtual base::Result<void> start() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual const std::string& id() const = 0;    // "HOST:ID"
  virtual const std::string& name() const = 0;  // for people
  virtual bool can_capture() const = 0;
  virtual bool can_play() const = 0;
  virtual base::Result<StreamConfig> default_input_config() const = 0;
  virtual base::Result<StreamConfig> default_output_config() const = 0;
  // The device's own configuration and the layer's default buffer size.
  virtual base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                                   InputCallback data,
                                                                   ErrorCallback error) = 0;
  virtual base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                                    OutputCallback data,
                                                                    ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<DevicePtr> input_devices() = 0;
  virtual std::vector<DevicePtr> output_devices() = 0;
  virtual DevicePtr default_input_device() = 0;   // null when there is none
  virtual DevicePtr default_output_device() = 0;
  // The device whose id() is `id`, in either list; null when there is none.
  virtual DevicePtr device(std::string_view id) = 0;
};

struct DeviceId {
  std::string host;
  std::string id;  // the host's own part
};
// Splits "HOST:ID" at the first colon. Fails with "falta «:»", or with "servicio de audio
// desconocido: HOST" for a host this platform does not have.
base::Result<DeviceId> parse_device_id(std::string_view text);

}  // namespace call::audio
