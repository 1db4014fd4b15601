// The microphone's echo canceller: removes the speaker's output (the far end, handed in with
// render()) from 48 kHz mono capture blocks of 480 samples and cleans them up (high-pass,
// echo cancellation, optional noise suppression, adaptive digital gain). Whenever the
// component cannot deliver, the capture block passes through unchanged.
// The component is made by a factory, the WebRTC audio processing module unless a test gives
// its own. Single-threaded: owned by the audio thread, which alternates both directions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/result.h"

namespace media_audio {

enum class NsMode : std::uint8_t { Off = 0, Low = 1, High = 2 };

// One configured canceller for one noise-suppression mode. Each block, in either direction,
// carries the next number of the canceller's shared counter. A false return means the block
// produced no output (capture) or was refused (far end).
class AecComponent {
 public:
  virtual ~AecComponent() = default;
  virtual bool process(std::uint64_t frame, const float* in, float* out) = 0;
  virtual bool render(std::uint64_t frame, const float* far) = 0;
};

using AecFactory = std::function<base::Result<std::unique_ptr<AecComponent>>(NsMode)>;

// The WebRTC audio processing module configured for `mode`.
base::Result<std::unique_ptr<AecComponent>> make_webrtc_component(NsMode mode);

class EchoCanceller {
 public:
  static constexpr std::size_t kBlock = 480;

  // Fails with "cancelador de eco: " and the component's own description.
  static base::Result<EchoCanceller> create(NsMode mode, AecFactory factory = make_webrtc_component);
  // A canceller without a component: capture passes through, the far end is dropped and mode
  // changes are only recorded. What the engine runs with when creation failed.
  static EchoCanceller without_component(NsMode mode, AecFactory factory = make_webrtc_component);

  // The current mode changes nothing. Otherwise a whole new component is built for `mode`; when
  // that fails its error is returned and the old component keeps working in the old mode.
  base::Result<void> set_mode(NsMode mode);
  // The first 480 samples of `in` processed into the first 480 of `out`.
  void process(std::span<const float> in, std::span<float> out);
  // The block just sent to the speaker, as echo reference; errors are ignored.
  void render(std::span<const float> far);

  NsMode mode() const { return mode_; }
  bool has_component() const { return component_ != nullptr; }

 private:
  EchoCanceller(NsMode mode, AecFactory factory, std::unique_ptr<AecComponent> component);

  AecFactory factory_;
  std::unique_ptr<AecComponent> component_;
  std::uint64_t frames_ = 0;
  NsMode mode_;
};

}  // namespace media_audio
