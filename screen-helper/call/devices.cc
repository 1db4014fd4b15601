#include "screen-helper/call/devices.h"

#include <chrono>
#include <thread>

namespace call {

void send_devices(CallShared&) {}

void devices_thread(std::shared_ptr<CallShared> shared) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_devices(*shared);
}

}  // namespace call
