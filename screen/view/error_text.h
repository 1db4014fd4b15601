// The peer checks of the viewer and call flows as the text their callers pass on.
#pragma once

#include "base/result.h"

namespace screen {

// A success unchanged; a failure as "denied:" and its full text.
base::Result<void> error_text(base::Result<void> result);
base::Result<void> error_text_2(base::Result<void> result);

}  // namespace screen
