/*
 * Tests device lookup against `ListedHost`, which holds two microphones and one speaker and can
 * withhold its defaults, and checks the device filter against a table of ids and names. Each
 * lookup case compares either the found device's id or the error text in a single expectation.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "screen-helper/call/audio_lookup.h"

namespace call::audio {
namespace {

// Its name is its id, and it builds no streams, because lookup only returns devices and never
// opens one.
class ListedDevice : public Device {
 public:
  ListedDevice(std::string id, bool source) : id_(std::move(id)), source_(source) {}
  const std::string& id() const override { return id_; }
  const std::string& name() const override { return id_; }
  bool can_capture() const override { return source_; }
  bool can_play() const override { return !source_; }
  base::Result<StreamConfig> default_input_config() const override { return StreamConfig{}; }
  base::Result<StreamConfig> default_output_config() const override { return StreamConfig{}; }
  base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig&, InputCallback,
                                                           ErrorCallback) override {
    return base::fail(base::Error("no"));
  }
  base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig&, OutputCallback,
                                                            ErrorCallback) override {
    return base::fail(base::Error("no"));
  }

 private:
  std::string id_;
  bool source_;
};

class ListedHost : public Host {
 public:
  // The first entry of each list is what the default getters return.
  std::vector<DevicePtr> inputs{std::make_shared<ListedDevice>("pulse:mic", true),
                                std::make_shared<ListedDevice>("pulse:other_mic", true)};
  std::vector<DevicePtr> outputs{std::make_shared<ListedDevice>("pulse:spk", false)};
  // When false, both default getters return null, which lets the cases test the missing-default
  // errors.
  bool defaults = true;

  std::vector<DevicePtr> input_devices() override { return inputs; }
  std::vector<DevicePtr> output_devices() override { return outputs; }
  DevicePtr default_input_device() override { return defaults ? inputs[0] : nullptr; }
  DevicePtr default_output_device() override { return defaults ? outputs[0] : nullptr; }
  // Searches the inputs, then the outputs, and returns null when no device has that exact id.
  DevicePtr device(std::string_view id) override {
    for (auto* list : {&inputs, &outputs}) {
      for (auto& d : *list) {
        if (d->id() == id) return d;
      }
    }
    return nullptr;
  }
};

struct FindCase {
  std::string name;
  std::optional<std::string> id;
  Direction direction;
  bool defaults;
  std::string found;  // the device's id, or the error text
};
class FindDevice : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindDevice, FindsOrFails) {
  const FindCase& c = GetParam();
  ListedHost host;
  host.defaults = c.defaults;
  std::optional<std::string_view> id;
  // The view points into the case's own string, which outlives the call.
  if (c.id) id = *c.id;
  auto d = find_device(host, id, c.direction);
  // One comparison covers both outcomes: the device id on success, or the error text on failure.
  EXPECT_EQ(d ? (*d)->id() : d.error().display(), c.found);
}

constexpr auto kIn = Direction::Input;
constexpr auto kOut = Direction::Output;

// OtherCaseIsAnId: "Default" has no colon, so parsing fails. ExplicitIdNeverFallsBack: even with
// defaults withheld, a missing id reports "no existe", never "no hay micrófono". UnknownHost:
// "alsa" parses but is not a host of this platform.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindDevice,
    ::testing::Values(
        FindCase{"AbsentIsDefaultMic", std::nullopt, kIn, true, "pulse:mic"},
        FindCase{"EmptyIsDefaultSpeaker", "", kOut, true, "pulse:spk"},
        FindCase{"DefaultWord", "default", kIn, true, "pulse:mic"},
        FindCase{"ById", "pulse:other_mic", kIn, true, "pulse:other_mic"},
        FindCase{"OtherCaseIsAnId", "Default", kIn, true, "id «Default»: falta «:»"},
        FindCase{"UnknownDevice", "pulse:nope", kOut, true, "no existe el dispositivo «pulse:nope»"},
        FindCase{"UnknownHost", "alsa:x", kIn, true,
                 "id «alsa:x»: servicio de audio desconocido: alsa"},
        FindCase{"ExplicitIdNeverFallsBack", "pulse:gone", kIn, false,
                 "no existe el dispositivo «pulse:gone»"},
        FindCase{"NoMicrophone", std::nullopt, kIn, false, "no hay micrófono"},
        FindCase{"NoSpeaker", "default", kOut, false, "no hay altavoz"}),
    [](const auto& info) { return info.param.name; });

// `in_inputs` and `in_outputs` give the expected result of `keep_device` for the microphone list
// and the speaker list.
struct KeepCase {
  std::string id, name;
  bool in_inputs, in_outputs;
};
class KeepDevice : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepDevice, Filters) {
  const KeepCase& c = GetParam();
  EXPECT_EQ(keep_device(c.id, c.name, true), c.in_inputs) << c.id << " as a microphone";
  EXPECT_EQ(keep_device(c.id, c.name, false), c.in_outputs) << c.id << " as a speaker";
}

// "pulse:alsa_card.1" goes because its name is "unknown". "pulse:test_mic.monitor" holds none of
// the direction words, so it stays in both lists. The last two ids have no filtered prefix, so
// they are kept even with the name "unknown" or the id "output_default".
INSTANTIATE_TEST_SUITE_P(
    Table, KeepDevice,
    ::testing::Values(
        KeepCase{"pipewire:output_default", "Default", false, false},
        KeepCase{"pulse:input_default", "Default", false, false},
        KeepCase{"pipewire:sink_default", "Default", false, false},
        KeepCase{"pulse:alsa_card.1", "unknown", false, false},
        KeepCase{"pipewire:vokra_loopback", "Vokra", false, false},
        KeepCase{"pulse:alsa_output.pci.analog-stereo.monitor", "Monitor", false, true},
        KeepCase{"pipewire:null_sink", "Null", false, true},
        KeepCase{"pulse:alsa_input.usb.mono", "USB mic", true, false},
        KeepCase{"pipewire:bluez_source.headset", "Headset", true, false},
        KeepCase{"pulse:test_mic.monitor", "Monitor of test_mic", true, true},
        KeepCase{"alsa:x", "unknown", true, true},
        KeepCase{"alsa:output_default", "x", true, true}));

}  // namespace
}  // namespace call::audio
