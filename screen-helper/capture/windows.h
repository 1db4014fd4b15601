// The desktop's capture sources: a monitor or a window named by its id ("monitor:N",
// "window:N"). This build has no desktop capture yet: every id is refused.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "screen-helper/capture/frame.h"

namespace capture::windows {

// The source `id` names; fails with "fuente desconocida: " + id when there is none.
base::Result<std::unique_ptr<CaptureSource>> resolve_source(std::string_view id);

}  // namespace capture::windows
