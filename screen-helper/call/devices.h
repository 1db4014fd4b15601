// The device lists of a call ("devices" event): the cameras, microphones and speakers there
// are, and the ones in use. Every event enumerates the devices anew. The first list leaves
// 300 ms after start, so that the application has read "ready" first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json/value.h"
#include "screen-helper/call/audio_device.h"
#include "screen-helper/call/engine.h"

namespace call {

inline constexpr const char* kFakeMicName = "Micro de prueba";

// {"cam","cams","ev":"devices","mic","mics","spk","spks"} from the lists of `host`.
json::Value devices_event(CallShared& shared, audio::Host& host);
// Sends the devices event, listing the process's sound devices.
void send_devices(CallShared& shared);
// Waits 300 ms, then send_devices once.
void devices_thread(std::shared_ptr<CallShared> shared);

// A copy of the text when it is not empty, else the fallback (or the empty text).
std::string selected_device(Locked<std::string>& text, std::optional<std::string> fallback);

// {"id","name"}: the device's name, or its id when it has none; nothing without an id.
std::optional<json::Value> audio_device_entry(const audio::Device& device);

}  // namespace call
