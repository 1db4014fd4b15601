/*
 * Builds and sends the "devices" event: the camera list from camera::list, microphone and speaker
 * lists from an audio host filtered through audio_device_entry and audio::keep_device, and the ids
 * currently chosen, read from CallShared under their locks. A fake call replaces the microphone
 * list with the single fake entry, and without audio devices the microphone and speaker selections
 * fall back to the empty text instead of "default". devices_thread sends the first event after a
 * fixed delay.
 */
#include "screen-helper/call/devices.h"

#include <chrono>
#include <thread>

#include "screen-helper/call/audio_lookup.h"
#include "screen-helper/call/camera.h"
#include "screen-helper/call/out.h"
#include "screen-helper/call/pulse.h"

namespace call {
namespace {

json::Value entry(std::string id, std::string name) {
  json::Value e = json::Value::object();
  e.set("id", std::move(id));
  e.set("name", std::move(name));
  return e;
}

json::Value audio_list(const std::vector<audio::DevicePtr>& devices, bool input) {
  json::Value list = json::Value::array();
  for (const auto& device : devices) {
    if (!device) continue;
    auto e = audio_device_entry(*device);
    // An entry is kept only when it has an id and keep_device accepts it for this direction; the
    // test shows a monitor source dropped from the inputs.
    if (!e || !audio::keep_device(device->id(), device->name(), input)) continue;
    list.push_back(std::move(*e));
  }
  return list;
}

}  // namespace

std::string selected_device(Locked<std::string>& text, std::optional<std::string> fallback) {
  {
    std::lock_guard lock(text.mutex);
    // Returns a copy while the lock is held, so the fallback path runs unlocked.
    if (!text.value.empty()) return text.value;
  }
  return fallback.value_or("");
}

std::optional<json::Value> audio_device_entry(const audio::Device& device) {
  if (device.id().empty()) return std::nullopt;
  // A device with an id but an empty name is listed under its id.
  return entry(device.id(), device.name().empty() ? device.id() : device.name());
}

json::Value devices_event(CallShared& shared, audio::Host& host) {
  json::Value cams = json::Value::array();
  for (auto& camera : camera::list(shared.fake)) cams.push_back(entry(camera.id, camera.name));
  json::Value mics = json::Value::array();
  json::Value spks = json::Value::array();
  std::optional<std::string> fallback;
  if (!shared.no_audio_device) {
    mics = audio_list(host.input_devices(), true);
    spks = audio_list(host.output_devices(), false);
    // "default" is reported only when audio devices are in use; with no_audio_device the
    // selections read empty unless set.
    fallback = "default";
  }
  if (shared.fake) {
    // Replaces rather than appends: a fake call lists only the fake microphone, even when host
    // devices were found.
    mics = json::Value::array();
    mics.push_back(entry(camera::kFakeId, kFakeMicName));
  }
  json::Value event = json::Value::object();
  event.set("ev", "devices");
  event.set("cams", std::move(cams));
  event.set("mics", std::move(mics));
  event.set("spks", std::move(spks));
  // The camera has no fallback, so it reads empty until one is selected.
  event.set("cam", selected_device(shared.cam, std::nullopt));
  event.set("mic", selected_device(shared.mic, fallback));
  event.set("spk", selected_device(shared.spk, fallback));
  return event;
}

void send_devices(CallShared& shared) { send_event(devices_event(shared, audio::pulse_host())); }

void devices_thread(std::shared_ptr<CallShared> shared) {
  // Holding the shared_ptr keeps CallShared alive across the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_devices(*shared);
}

}  // namespace call
