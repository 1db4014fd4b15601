/*
 * Builds the WebRTC audio processing module as the echo canceller's component, and implements
 * EchoCanceller around whatever component a factory gives. make_webrtc_component creates the
 * module with the extended filter and delay-agnostic mode, applies the filter, echo, noise and
 * gain settings, and wraps it in WebrtcComponent, which hands one 480-sample mono block per call
 * to the module's capture or reverse stream. EchoCanceller keeps the factory so set_mode can build
 * a replacement, numbers blocks of both directions with one counter, and copies capture through
 * when there is no component or a block fails.
 */
#include "media-audio/aec.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <string>

namespace media_audio {
namespace {

// Both directions run at this rate with one channel; a 10 ms block at 48 kHz is the 480 samples of
// EchoCanceller::kBlock.
constexpr int kRate = 48000;

// The module's error codes carry no text of their own.
std::string apm_error_text(int code) {
  // Any code not listed is shown as "error " followed by its decimal value.
  switch (code) {
    case webrtc::AudioProcessing::kCreationFailedError: return "no se pudo crear el módulo";
    case webrtc::AudioProcessing::kUnsupportedComponentError: return "componente no admitido";
    case webrtc::AudioProcessing::kUnsupportedFunctionError: return "función no admitida";
    case webrtc::AudioProcessing::kBadParameterError: return "parámetro no válido";
    case webrtc::AudioProcessing::kBadSampleRateError: return "frecuencia no válida";
    case webrtc::AudioProcessing::kBadNumberChannelsError: return "número de canales no válido";
    default: return "error " + std::to_string(code);
  }
}

class WebrtcComponent final : public AecComponent {
 public:
  // apm_ is a unique_ptr, so the module released in make_webrtc_component is deleted with this
  // component.
  explicit WebrtcComponent(webrtc::AudioProcessing* apm) : apm_(apm) {}

  bool process(std::uint64_t, const float* in, float* out) override {
    // The engine knows no device delay; the module estimates it (delay-agnostic mode). Without
    // a delay given before each block the module reports a missing stream parameter.
    apm_->set_stream_delay_ms(0);
    const float* src[] = {in};
    float* dst[] = {out};
    // Input and output share one config, so out receives as many samples as in holds; any code
    // other than kNoError returns false, and EchoCanceller::process then copies the block through.
    return apm_->ProcessStream(src, config_, config_, dst) == webrtc::AudioProcessing::kNoError;
  }

  bool render(std::uint64_t, const float* far) override {
    const float* src[] = {far};
    // The reverse stream's output is not used; scratch_, one block long, only gives the module
    // somewhere to write.
    float* dst[] = {scratch_};
    return apm_->ProcessReverseStream(src, config_, config_, dst) ==
           webrtc::AudioProcessing::kNoError;
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_{kRate, 1};
  float scratch_[EchoCanceller::kBlock] = {};
};

}  // namespace

base::Result<std::unique_ptr<AecComponent>> make_webrtc_component(NsMode mode) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  // A null module gets a fixed text, not one from apm_error_text.
  if (!apm) return base::fail(base::Error("no se pudo crear el módulo de audio"));

  const bool ns = mode != NsMode::Off;
  // Only High picks the very high level, so Off also sets the moderate level before the next step
  // disables suppression.
  const auto ns_level = mode == NsMode::High ? webrtc::NoiseSuppression::kVeryHigh
                                             : webrtc::NoiseSuppression::kModerate;
  struct Step {
    const char* what;
    int code;
  };
  // Evaluated in order, so the first failing setting names itself.
  for (const Step& s : {
           // Several steps share a name, so an error tells which area failed, not which call.
           Step{"filtro de paso alto", apm->high_pass_filter()->Enable(true)},
           Step{"cancelación de eco", apm->echo_cancellation()->Enable(true)},
           Step{"supresión de ruido", apm->noise_suppression()->set_level(ns_level)},
           Step{"supresión de ruido", apm->noise_suppression()->Enable(ns)},
           Step{"control de ganancia",
                apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital)},
           Step{"control de ganancia", apm->gain_control()->set_compression_gain_db(15)},
           Step{"control de ganancia", apm->gain_control()->set_target_level_dbfs(3)},
           Step{"control de ganancia", apm->gain_control()->enable_limiter(true)},
           Step{"control de ganancia", apm->gain_control()->Enable(true)},
       }) {
    // Every call in the list has already run when the list was built; the loop only reports the
    // first code other than kNoError, in list order.
    if (s.code != webrtc::AudioProcessing::kNoError) {
      return base::fail(base::Error(std::string(s.what) + ": " + apm_error_text(s.code)));
    }
  }
  // release hands the module over to WebrtcComponent's own unique_ptr.
  return std::unique_ptr<AecComponent>(new WebrtcComponent(apm.release()));
}

EchoCanceller::EchoCanceller(NsMode mode, AecFactory factory,
                             std::unique_ptr<AecComponent> component)
    : factory_(std::move(factory)), component_(std::move(component)), mode_(mode) {}

// The factory is called once here and kept for set_mode; a factory error "sin memoria" comes back
// as "cancelador de eco: sin memoria".
base::Result<EchoCanceller> EchoCanceller::create(NsMode mode, AecFactory factory) {
  auto component = factory(mode);
  if (!component) {
    return base::fail(base::Error("cancelador de eco: " + component.error().display()));
  }
  return EchoCanceller(mode, std::move(factory), std::move(*component));
}

// The factory is stored, but set_mode never calls it while component_ is null.
EchoCanceller EchoCanceller::without_component(NsMode mode, AecFactory factory) {
  return EchoCanceller(mode, std::move(factory), nullptr);
}

base::Result<void> EchoCanceller::set_mode(NsMode mode) {
  // Low to Low builds nothing; Low to High calls the factory, unless there is no component, in
  // which case only mode_ changes.
  if (!component_ || mode == mode_) {
    mode_ = mode;
    return {};
  }
  // component_ and mode_ stay as they were until the new component exists, so a failed build
  // leaves the old mode working.
  auto component = factory_(mode);
  if (!component) {
    return base::fail(base::Error("cancelador de eco: " + component.error().display()));
  }
  // The old component is destroyed here; frames_ is not reset and keeps counting across
  // components.
  component_ = std::move(*component);
  mode_ = mode;
  return {};
}

void EchoCanceller::process(std::span<const float> in, std::span<float> out) {
  // frames_ advances only when a component exists, and a false return falls through to the copy;
  // both spans need at least kBlock samples.
  if (component_ && component_->process(frames_++, in.data(), out.data())) return;
  std::copy_n(in.begin(), kBlock, out.begin());
}

void EchoCanceller::render(std::span<const float> far) {
  // render shares frames_ with process, so alternating calls number them render 0, process 1,
  // render 2, and so on.
  if (component_) component_->render(frames_++, far.data());
}

}  // namespace media_audio
