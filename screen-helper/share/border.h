// The border window that frames a shared monitor. It runs on a thread of its own and ends with
// the process; the share loop only starts it.
#pragma once

#include "base/result.h"
#include "screen-helper/capture/frame.h"

namespace share {

// Starts the border around `area`. This build has no border window: it always fails, and the
// share goes on without one.
base::Result<void> start_border_window(const capture::ScreenRect& area);

}  // namespace share
