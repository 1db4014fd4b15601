// The device lists of a call ("devices" event). The first list leaves 300 ms after start, so
// that the application has read "ready" first.
#pragma once

#include <memory>

#include "screen-helper/call/engine.h"

namespace call {

// Sends the devices event; until the device lists are built it sends nothing.
void send_devices(CallShared& shared);
// Waits 300 ms, then send_devices once.
void devices_thread(std::shared_ptr<CallShared> shared);

}  // namespace call
