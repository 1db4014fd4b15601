/*
 * Passes a success through unchanged and turns a failure into one whose text starts with
 * "denied:", keeping its kind; error_text_2 only forwards to error_text.
 */
#include "screen/view/error_text.h"

namespace screen {

base::Result<void> error_text(base::Result<void> result) {
  if (result) return result;
  return base::fail(base::Error("denied:" + result.error().display(), result.error().kind()));
}

base::Result<void> error_text_2(base::Result<void> result) { return error_text(std::move(result)); }

}  // namespace screen
