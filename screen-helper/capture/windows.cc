#include "screen-helper/capture/windows.h"

#include <string>

namespace capture::windows {

base::Result<std::unique_ptr<CaptureSource>> resolve_source(std::string_view id) {
  return base::fail(base::Error("fuente desconocida: " + std::string(id)));
}

}  // namespace capture::windows
