// The devices event: built from a host of the test's own, and sent by the program over a
// private PulseAudio server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "screen-helper/call/devices.h"
#include "screen-helper/testing/helper_process.h"
#include "screen-helper/testing/pulse_server.h"

namespace call::devices_test {
namespace {

using namespace std::chrono_literals;
using helper_testing::HelperProcess;
using Clock = std::chrono::steady_clock;

// A device of which devices_event uses only id and name; every config or stream request fails.
struct Listed : audio::Device {
  Listed(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  const std::string& id() const override { return id_; }
  const std::string& name() const override { return name_; }
  bool can_capture() const override { return true; }
  bool can_play() const override { return true; }
  base::Result<audio::StreamConfig> default_input_config() const override { return base::fail(base::Error("-")); }
  base::Result<audio::StreamConfig> default_output_config() const override { return base::fail(base::Error("-")); }
  base::Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::StreamConfig&, audio::InputCallback,
                                                                  audio::ErrorCallback) override {
    return base::fail(base::Error("-"));
  }
  base::Result<std::unique_ptr<audio::Stream>> build_output_stream(const audio::StreamConfig&, audio::OutputCallback,
                                                                   audio::ErrorCallback) override {
    return base::fail(base::Error("-"));
  }
  std::string id_, name_;
};

// Serves fixed lists; the default and lookup queries return no device, so only the two lists
// matter.
struct ListHost : audio::Host {
  std::vector<audio::DevicePtr> inputs, outputs;
  std::vector<audio::DevicePtr> input_devices() override { return inputs; }
  std::vector<audio::DevicePtr> output_devices() override { return outputs; }
  audio::DevicePtr default_input_device() override { return nullptr; }
  audio::DevicePtr default_output_device() override { return nullptr; }
  audio::DevicePtr device(std::string_view) override { return nullptr; }
};

TEST(DevicesEventTest, ListsFilterAndSelection) {
  ListHost host;
  host.inputs = {std::make_shared<Listed>("pulse:mic_a", "Micro A"),
                 std::make_shared<Listed>("pulse:nameless", ""),
                 std::make_shared<Listed>("", "sin id"),
                 std::make_shared<Listed>("pulse:spk.monitor_sink", "Monitor")};
  host.outputs = {std::make_shared<Listed>("pulse:spk", "Altavoz"),
                  std::make_shared<Listed>("pulse:vokra_null", "Nuestro")};
  CallShared shared;
  // Default CallShared: the input without id is dropped, the nameless one is named by its id, the
  // monitor input and the pulse:vokra_null output are filtered out, and mic and spk read "default"
  // while cam reads empty. Keys come out in alphabetical order.
  EXPECT_EQ(devices_event(shared, host).to_string(),
            R"({"cam":"","cams":[],"ev":"devices","mic":"default","mics":[{"id":"pulse:mic_a","name":"Micro A"},)"
            R"({"id":"pulse:nameless","name":"pulse:nameless"}],"spk":"default","spks":[{"id":"pulse:spk","name":"Altavoz"}]})");

  shared.fake = true;
  shared.no_audio_device = true;
  {
    std::lock_guard lock(shared.cam.mutex);
    shared.cam.value = "fake";
  }
  // With fake and no_audio_device the host lists are skipped, mics is just the fake microphone,
  // spks stays empty, and mic and spk read empty for lack of a fallback; cam shows the stored
  // "fake".
  EXPECT_EQ(devices_event(shared, host).to_string(),
            R"({"cam":"fake","cams":[{"id":"fake","name":"Cámara de prueba"}],"ev":"devices","mic":"",)"
            R"("mics":[{"id":"fake","name":"Micro de prueba"}],"spk":"","spks":[]})");
  {
    std::lock_guard lock(shared.mic.mutex);
    shared.mic.value = "pulse:mic_a";
  }
  // A stored id wins over the fallback; an empty one gives the fallback, or the empty text without
  // one.
  EXPECT_EQ(selected_device(shared.mic, "default"), "pulse:mic_a");
  EXPECT_EQ(selected_device(shared.spk, "default"), "default");
  EXPECT_EQ(selected_device(shared.spk, std::nullopt), "");
}

std::string text_of(const helper_testing::TestRecord& r) { return std::string(r.payload.begin(), r.payload.end()); }

// Events until one holds `part`; nothing at the deadline.
std::optional<std::string> event_with(HelperProcess& h, const std::string& part, std::vector<std::string>& seen,
                                      Clock::duration within = 3s) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    // Each read waits only the time left to the shared deadline; a read that yields nothing ends
    // the search.
    auto r = h.read_record(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!r) return std::nullopt;
    // Only kind-2 records are events; every one seen is kept in `seen` for later checks.
    if (r->kind != 2) continue;
    seen.push_back(text_of(*r));
    if (seen.back().find(part) != std::string::npos) return seen.back();
  }
  return std::nullopt;
}

json::Value parse(const std::string& text) {
  // Dereferences without checking, so the text must be valid JSON.
  return *json::Value::from_slice(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) {
    // Every listed entry must also carry a non-empty name.
    EXPECT_FALSE(e.find("name")->as_string().empty());
    out.emplace_back(e.find("id")->as_string());
  }
  return out;
}

TEST(CallDevicesTest, FirstListOfATestCall) {
  HelperProcess h({"call", "--fake", "--no-audio-device"}, {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}});
  std::vector<std::string> seen;
  // Startup gets a longer limit, while the devices event must follow "ready" within a second.
  ASSERT_TRUE(event_with(h, R"("ev":"ready")", seen, 8s));
  const auto ready_at = Clock::now();
  auto devices = event_with(h, R"("ev":"devices")", seen, 1s);
  ASSERT_TRUE(devices);
  EXPECT_LT(Clock::now() - ready_at, 1s);
  // mic reads "fake" though no_audio_device leaves no fallback, so the running program has stored
  // the fake id in shared.mic.
  EXPECT_EQ(*devices, R"({"cam":"fake","cams":[{"id":"fake","name":"Cámara de prueba"}],"ev":"devices",)"
                      R"("mic":"fake","mics":[{"id":"fake","name":"Micro de prueba"}],"spk":"","spks":[]})");
}

TEST(CallDevicesTest, SoundDevicesOfAPrivateServer) {
  helper_testing::PulseServer server;
  const HelperProcess::Env env = {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}, {"PULSE_SERVER", server.address()}};
  {
    HelperProcess h({"call", "--fake"}, env);
    std::vector<std::string> seen;
    auto devices = event_with(h, R"("ev":"devices")", seen, 8s);
    ASSERT_TRUE(devices);
    const auto v = parse(*devices);
    // With --fake the speakers still come from the private server, while the microphones are just
    // the fake one.
    const auto spks = ids(*v.find("spks"));
    EXPECT_NE(std::find(spks.begin(), spks.end(), "pulse:test_spk"), spks.end());
    EXPECT_NE(std::find(spks.begin(), spks.end(), "pulse:test_mic"), spks.end());
    EXPECT_EQ(ids(*v.find("mics")), std::vector<std::string>{"fake"});
    EXPECT_EQ(v.find("spk")->as_string(), "default");
  }
  HelperProcess h({"call"}, env);
  std::vector<std::string> seen;
  auto devices = event_with(h, R"("ev":"devices")", seen, 8s);
  ASSERT_TRUE(devices);
  const auto v = parse(*devices);
  const auto mics = ids(*v.find("mics"));
  // Without --fake the server's monitor sources appear among the microphones.
  EXPECT_NE(std::find(mics.begin(), mics.end(), "pulse:test_mic.monitor"), mics.end());
  EXPECT_NE(std::find(mics.begin(), mics.end(), "pulse:test_spk.monitor"), mics.end());
  EXPECT_TRUE(v.find("cams")->as_array().empty());
  EXPECT_EQ(v.find("cam")->as_string(), "");
  // With no real camera the list is empty, nothing is selected, and an error event for the camera
  // was seen earlier.
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"ev":"error","msg":"no hay cámara","what":"cam"})"), seen.end());

  const std::string pick = R"({"cmd":"device","kind":"mic","id":"pulse:test_spk.monitor"})";
  ASSERT_TRUE(h.write_record(2, std::vector<std::uint8_t>(pick.begin(), pick.end())));
  // Selecting a microphone leads to a later devices event that shows the new selection.
  EXPECT_TRUE(event_with(h, R"("mic":"pulse:test_spk.monitor")", seen));
}

}  // namespace
}  // namespace call::devices_test
