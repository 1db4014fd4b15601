/*
 * Tests the codec selection chains with Openers whose functions are lambdas that fail with a fixed
 * text, count their calls, or return stub encoders and decoders with chosen names. The cases cover
 * the order in which encoders are tried, skipping hardware unless preferred, the joined failure
 * text, silence when an encoder opens, the decoder chain and the probe line.
 */
#include "screen-helper/codec/select.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/log.h"

namespace codec_select_test {

using codec::Decoder;
using codec::EncodeParams;
using codec::Encoder;
using codec::Openers;

class NamedEncoder final : public Encoder {
 public:
  explicit NamedEncoder(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool is_hardware() const override { return false; }
  base::Result<std::optional<codec::EncodedFrame>> encode(const codec::VideoImage&, bool) override {
    return std::nullopt;
  }
  void set_bitrate(std::uint32_t) override {}

 private:
  std::string name_;
};

// Stub decoder whose fixed name lets the probe line show that the system decoder opened.
class NamedDecoder final : public Decoder {
 public:
  std::string name() const override { return "mf-h264"; }
  base::Result<std::optional<codec::DecodedPicture>> decode(std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
};

// Always fails with `text`, bumping *calls first when given, so a test can tell whether the chain
// tried this opener.
Openers::OpenEncoder failing(std::string text, int* calls = nullptr) {
  return [text, calls](const EncodeParams&) -> base::Result<std::unique_ptr<Encoder>> {
    if (calls) ++*calls;
    return base::fail(base::Error(text));
  };
}
Openers::OpenEncoder opening(std::string name) {
  return [name](const EncodeParams&) -> base::Result<std::unique_ptr<Encoder>> {
    return std::unique_ptr<Encoder>(new NamedEncoder(name));
  };
}
Openers::OpenDecoder failing_decoder(std::string text) {
  return [text]() -> base::Result<std::unique_ptr<Decoder>> { return base::fail(base::Error(text)); };
}

// Every encoder opener fails with its own letter, but the system decoder opens, so encoder chains
// fail while the decoder chain succeeds.
Openers all_failing() {
  Openers o;
  o.hardware = failing("A");
  o.openh264 = failing("B");
  o.software = failing("C");
  o.system_decoder = [] { return base::Result<std::unique_ptr<Decoder>>(std::unique_ptr<Decoder>(new NamedDecoder)); };
  o.openh264_decoder = failing_decoder("E");
  return o;
}

// A 320 × 240 request with only the hardware preference varied; fps and kbps stay 0.
EncodeParams hw(bool prefer) {
  EncodeParams p;
  p.width = 320;
  p.height = 240;
  p.prefer_hardware = prefer;
  return p;
}

TEST(CodecSelect, EncoderChainCollectsEveryFailure) {
  auto e = codec::open_encoder_with(all_failing(), hw(true));
  ASSERT_FALSE(e);
  // Failures are joined with "; " in the order tried, each under its opener's label.
  EXPECT_EQ(e.error().display(), "no hay codificador H.264: MF hardware: A; openh264: B; MF software: C");

  int hardware_calls = 0;
  Openers o = all_failing();
  o.hardware = failing("A", &hardware_calls);
  // Without prefer_hardware the hardware opener is never called and its label is absent from the
  // text.
  auto no_hw = codec::open_encoder_with(o, hw(false));
  ASSERT_FALSE(no_hw);
  EXPECT_EQ(no_hw.error().display(), "no hay codificador H.264: openh264: B; MF software: C");
  EXPECT_EQ(hardware_calls, 0);
}

TEST(CodecSelect, FailuresCarryTheirWholeText) {
  Openers o = all_failing();
  o.openh264 = [](const EncodeParams&) -> base::Result<std::unique_ptr<Encoder>> {
    return base::fail(base::Error("/x/libopenh264.so").with_cause(base::Error("no such file")));
  };
  auto e = codec::open_encoder_with(o, hw(false));
  ASSERT_FALSE(e);
  // A failure's cause stays in the joined text after its own message, separated by ": ".
  EXPECT_EQ(e.error().display(), "no hay codificador H.264: openh264: /x/libopenh264.so: no such file; MF software: C");
}

TEST(CodecSelect, FirstEncoderThatOpensWins) {
  Openers o = all_failing();
  int software_calls = 0;
  o.openh264 = opening("openh264");
  o.software = failing("C", &software_calls);
  // The failures before the winner are nobody's business: nothing is printed, at any level.
  base::log::init("trace");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // With logging at trace and both streams captured, the hardware failure before openh264 opened
  // leaves no output.
  auto e = codec::open_encoder_with(o, hw(true));
  std::fflush(nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  base::log::init("info");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->name(), "openh264");
  // The chain stops at the first opener that succeeds, so the software opener is never reached.
  EXPECT_EQ(software_calls, 0);

  o.hardware = opening("mf-qsv");
  EXPECT_EQ((*codec::open_encoder_with(o, hw(true)))->name(), "mf-qsv");
}

TEST(CodecSelect, DecoderChain) {
  Openers o = all_failing();
  o.system_decoder = failing_decoder("D");
  auto d = codec::open_decoder_with(o);
  ASSERT_FALSE(d);
  // The system decoder is labelled MF and tried before openh264.
  EXPECT_EQ(d.error().display(), "no hay decodificador H.264: MF: D; openh264: E");
}

TEST(CodecSelect, ProbeLine) {
  // One JSON line: the names that opened, or null, and the encoder chain's error text.
  EXPECT_EQ(codec::probe_line(all_failing()),
            "{\"decoder\":\"mf-h264\",\"encoder\":null,\"error\":\"no hay codificador H.264: MF hardware: A; "
            "openh264: B; MF software: C\"}\n");
  Openers o = all_failing();
  o.openh264 = opening("openh264");
  o.system_decoder = failing_decoder("D");
  EXPECT_EQ(codec::probe_line(o), "{\"decoder\":null,\"encoder\":\"openh264\",\"error\":null}\n");

  // The probe's own parameters.
  EncodeParams seen;
  // Records the parameters the probe passes, to check its 320 × 240, 30 fps, 500 kbps request
  // preferring hardware.
  o.hardware = [&seen](const EncodeParams& p) -> base::Result<std::unique_ptr<Encoder>> {
    seen = p;
    return base::fail(base::Error("A"));
  };
  codec::probe_line(o);
  EXPECT_EQ(seen.width, 320u);
  EXPECT_EQ(seen.height, 240u);
  EXPECT_EQ(seen.fps, 30u);
  EXPECT_EQ(seen.kbps, 500u);
  EXPECT_TRUE(seen.prefer_hardware);
  EXPECT_FALSE(seen.camera);
}

TEST(CodecSelect, ProbeTextIsEscaped) {
  Openers o = all_failing();
  o.software = failing("a \"quoted\"\npath");
  const std::string line = codec::probe_line(o);
  // Quotes and newlines in an error are escaped as in JSON strings.
  EXPECT_NE(line.find("MF software: a \\\"quoted\\\"\\npath\"}"), std::string::npos) << line;
}

}  // namespace codec_select_test
