// libavcodec's and libavutil's messages go to the logger "libavcodec" instead of straight to
// standard error, so that VOKRA_SCREEN_LOG filters them like the helper's own.
#pragma once

#include "base/error.h"

namespace codec {

// libavutil's text for one of its error codes.
base::Error av_error_text(int code);

// Installs the route once per process; every later call does nothing. Thread-safe.
void route_av_log();

}  // namespace codec
