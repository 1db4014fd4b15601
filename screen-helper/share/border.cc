#include "screen-helper/share/border.h"

namespace share {

base::Result<void> start_border_window(const capture::ScreenRect&) {
  return base::fail(base::Error("sin soporte todavía: ventana de borde"));
}

}  // namespace share
