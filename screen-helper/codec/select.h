// Opening an H.264 encoder or decoder: the implementations are tried in a fixed order and the
// reason each one failed is collected, so that the final error says why none opened. Also the
// `probe` sub-command, which reports what opens on this machine. Every call tries the whole
// chain again; calls may run on several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "screen-helper/codec/codec.h"

namespace codec {

// The implementations the chains try, replaceable in tests.
struct Openers {
  using OpenEncoder = std::function<base::Result<std::unique_ptr<Encoder>>(const EncodeParams&)>;
  using OpenDecoder = std::function<base::Result<std::unique_ptr<Decoder>>()>;
  OpenEncoder hardware;   // the system's hardware path
  OpenEncoder openh264;
  OpenEncoder software;   // the system's software path
  OpenDecoder system_decoder;
  OpenDecoder openh264_decoder;

  static Openers real();
};

// Hardware (only with `prefer_hardware`), then OpenH264, then the software path. Fails with
// "no hay codificador H.264: " and the failures, each "NAME: " + its whole text, joined by "; ".
base::Result<std::unique_ptr<Encoder>> open_encoder(const EncodeParams& params);
base::Result<std::unique_ptr<Encoder>> open_encoder_with(const Openers& openers, const EncodeParams& params);

// The system decoder, then OpenH264: "no hay decodificador H.264: MF: …; openh264: …".
base::Result<std::unique_ptr<Decoder>> open_decoder();
base::Result<std::unique_ptr<Decoder>> open_decoder_with(const Openers& openers);

// The probe's line, "\n" included: {"decoder":NAME|null,"encoder":NAME|null,"error":TEXT|null}
// for a 320×240, 30 fps, 500 kbit/s screen encoder that prefers hardware. A decoder failure
// shows only as a null name.
std::string probe_line(const Openers& openers);
// The sub-command: writes probe_line to standard output; succeeds whatever opened.
base::Result<void> probe();

}  // namespace codec
