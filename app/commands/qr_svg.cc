/*
 * Encodes a text as a QR symbol with libqrencode and draws it as an SVG: a white square and one
 * black path of square modules, with a four-module quiet zone. Level M is tried first. From
 * version 17 up it is re-encoded at level L, which is kept only if that encoding succeeds.
 */
#include "app/commands/qr_svg.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace commands {
namespace {

constexpr int kQuietModules = 4;
constexpr int kImageGoal = 440;
constexpr int kMinModule = 2;
constexpr int kLevelLFrom = 17;

struct FreeQr {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using Qr = std::unique_ptr<QRcode, FreeQr>;

Qr encode(const std::string& text, QRecLevel level) {
  // Both text encoders refuse empty data; an input without segments is a valid version 1.
  if (text.empty()) {
    QRinput* input = QRinput_new2(0, level);
    if (input == nullptr) return nullptr;
    Qr out(QRcode_encodeInput(input));
    QRinput_free(input);
    return out;
  }
  // The string encoder stops at the first NUL; a text holding one goes whole, as 8-bit data.
  if (text.find('\0') != std::string::npos) {
    return Qr(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                0, level));
  }
  return Qr(QRcode_encodeString(text.c_str(), 0, level, QR_MODE_8, 1));
}

void append_int(std::string& out, int v) { out += std::to_string(v); }

}  // namespace

base::Result<std::string> qr_svg(std::string_view text) {
  const std::string owned(text);
  Qr qr = encode(owned, QR_ECLEVEL_M);
  if (!qr) return base::fail(base::Error(std::string(kQrTooLarge)));
  if (qr->version >= kLevelLFrom) {
    if (Qr low = encode(owned, QR_ECLEVEL_L)) qr = std::move(low);
  }
  const int n = qr->width;
  // Module size example: width 25 gives 25 + 8 = 33 modules across and 440 / 33 = 13, so the image
  // is 429 px wide.
  const int s = std::max(kMinModule, kImageGoal / (n + 2 * kQuietModules));
  const std::string w = std::to_string(s * (n + 2 * kQuietModules));
  const std::string side = std::to_string(s);

  std::string out;
  out.reserve(256 + static_cast<std::size_t>(n) * n * 12);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + w + "\" height=\"" + w +
         "\" viewBox=\"0 0 " + w + " " + w + "\" shape-rendering=\"crispEdges\">";
  out += "<rect width=\"" + w + "\" height=\"" + w + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      // libqrencode marks a dark module by the lowest bit of its byte.
      if ((qr->data[row * n + col] & 1) == 0) continue;
      out += 'M';
      append_int(out, s * (col + kQuietModules));
      out += ',';
      append_int(out, s * (row + kQuietModules));
      // Each dark module is a closed square subpath. Example: with s = 13, row 0, col 0 gives
      // M52,52h13v13h-13z.
      out += 'h' + side + 'v' + side + "h-" + side + 'z';
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace commands
