/*
 * Builds two derived views of the avatar records. One is a data URL for an avatar, given only for
 * four listed image types with plain Base64 data. The other is the byte string a signed set's
 * signature covers.
 */
#include "core/model/avatars.h"

#include <array>

#include "core/model/write_to.h"

namespace model {

VOKRA_RECORD_FORMS(Avatar)
VOKRA_RECORD_FORMS(AvatarSet)
VOKRA_RECORD_FORMS(SignedAvatars)

namespace {

bool shown_image_type(std::string_view mime) {
  // Exact, case-sensitive match, so "IMAGE/PNG" or "image/png;x=y" are refused.
  constexpr std::array<std::string_view, 4> kTypes = {"image/png", "image/jpeg", "image/webp",
                                                      "image/gif"};
  for (std::string_view t : kTypes) {
    if (mime == t) return true;
  }
  return false;
}

// [A-Za-z0-9+/]+={0,2}: nothing that could end the URL or its attribute.
bool plain_base64(std::string_view data) {
  std::size_t end = data.size();
  // Strips at most two '='. In "AA===" the third stays and fails the alphabet check below.
  for (int i = 0; i < 2 && end > 0 && data[end - 1] == '='; ++i) --end;
  // Empty data, or padding alone such as "=", is refused.
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = data[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Avatar::data_url() const {
  if (!shown_image_type(mime) || !plain_base64(data)) return std::nullopt;
  return "data:" + mime + ";base64," + data;
}

std::string SignedAvatars::signed_bytes() const {
  std::string out = "vokra avatars|";
  // Appends our writing of the body after the label, never the received text.
  body.serialize(out);
  return out;
}

}  // namespace model
