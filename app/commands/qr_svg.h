// The QR symbol of a text as an SVG document, for the join links the page shows as codes.
//
// The smallest symbol at error-correction level M; from version 17 on the text is encoded
// again at level L. Four light modules of quiet zone; each module a square of
// max(2, 440 / (N + 8)) pixels, N being the modules per side. One dark square per dark
// module, row by row: no runs are merged.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace commands {

inline constexpr std::string_view kQrTooLarge = "Input data too large";

// "Input data too large" when the text does not fit version 40 at level M.
base::Result<std::string> qr_svg(std::string_view text);

}  // namespace commands
