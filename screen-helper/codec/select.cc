/*
 * Opens an H.264 encoder or decoder by trying a chain of opener functions in a fixed order and
 * returning the first success, or a single error that joins each step's failure text. The opener
 * functions come in an Openers value. open_encoder and open_decoder run the chains with the real
 * implementations, while the _with forms accept any set. probe_line runs both chains once with
 * fixed screen settings and turns the resulting names into one JSON line, which probe prints.
 */
#include "screen-helper/codec/select.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "screen-helper/codec/mf_decoder.h"
#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/oh264.h"

namespace codec {
namespace {

// Puts "; " between parts and nothing after the last one. For example, head "x: " with {"a", "b"}
// gives "x: a; b", and no parts gives head alone.
std::string joined(std::string_view head, const std::vector<std::string>& parts) {
  std::string s(head);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s += "; ";
    s += parts[i];
  }
  return s;
}

}  // namespace

Openers Openers::real() {
  Openers o;
  o.hardware = [](const EncodeParams& p) { return mf::open_encoder(p, /*software=*/false); };
  o.openh264 = [](const EncodeParams& p) { return oh264::open_encoder(p); };
  o.software = [](const EncodeParams& p) { return mf::open_encoder(p, /*software=*/true); };
  o.system_decoder = [] { return mf::open_decoder(); };
  o.openh264_decoder = [] { return oh264::open_decoder(); };
  return o;
}

base::Result<std::unique_ptr<Encoder>> open_encoder_with(const Openers& openers, const EncodeParams& params) {
  std::vector<std::string> failures;
  // A failure comes back as nullptr after its label and error text are recorded, so each later
  // step runs only when every step before it failed.
  const auto attempt = [&](const Openers::OpenEncoder& open, std::string_view label) -> std::unique_ptr<Encoder> {
    auto e = open(params);
    if (e) return std::move(*e);
    failures.push_back(std::string(label) + e.error().display());
    return nullptr;
  };
  // Without prefer_hardware the hardware opener is never called and leaves no entry in the joined
  // message.
  if (params.prefer_hardware) {
    if (auto e = attempt(openers.hardware, "MF hardware: ")) return e;
  }
  if (auto e = attempt(openers.openh264, "openh264: ")) return e;
  if (auto e = attempt(openers.software, "MF software: ")) return e;
  return base::fail(base::Error(joined("no hay codificador H.264: ", failures)));
}

base::Result<std::unique_ptr<Encoder>> open_encoder(const EncodeParams& params) {
  return open_encoder_with(Openers::real(), params);
}

base::Result<std::unique_ptr<Decoder>> open_decoder_with(const Openers& openers) {
  std::vector<std::string> failures;
  auto system = openers.system_decoder();
  if (system) return std::move(*system);
  failures.push_back("MF: " + system.error().display());
  auto oh = openers.openh264_decoder();
  if (oh) return std::move(*oh);
  failures.push_back("openh264: " + oh.error().display());
  return base::fail(base::Error(joined("no hay decodificador H.264: ", failures)));
}

base::Result<std::unique_ptr<Decoder>> open_decoder() { return open_decoder_with(Openers::real()); }

std::string probe_line(const Openers& openers) {
  EncodeParams params;
  params.width = 320;
  params.height = 240;
  params.fps = 30;
  params.kbps = 500;
  params.prefer_hardware = true;
  params.camera = false;
  auto encoder = open_encoder_with(openers, params);
  auto decoder = open_decoder_with(openers);
  json::Value line = json::Value::object();
  line.set("decoder", decoder ? json::Value((*decoder)->name()) : json::Value(nullptr));
  line.set("encoder", encoder ? json::Value((*encoder)->name()) : json::Value(nullptr));
  line.set("error", encoder ? json::Value(nullptr) : json::Value(encoder.error().display()));
  return line.to_string() + "\n";
}

base::Result<void> probe() {
  const std::string line = probe_line(Openers::real());
  // The flush pushes the whole line out at once, so a process reading standard output sees it even
  // if nothing else is printed.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace codec
