// The desktop shell's handle of the running application, and the slot that holds it once the
// shell is up. Code that runs outside the shell's callbacks (the update service, the tray
// text) reaches the application through a slot; an empty slot means no shell yet.
#pragma once

#include <memory>

#include "base/sync/lock_rank.h"

namespace shell {

class AppHandle;

using AppHandleSlot = base::sync::Guarded<std::shared_ptr<AppHandle>>;

inline std::shared_ptr<AppHandleSlot> new_app_handle_slot() {
  return std::make_shared<AppHandleSlot>(base::sync::Rank::leaf);
}

}  // namespace shell
