/*
 * Implements LineSplitter: a partial line waits in pending_ across feeds, and skipping_ marks a
 * line that went past kMaxViewLine until its line feed.
 */
#include "app/screen/view_lines.h"

#include <utility>

namespace screen {

bool LineSplitter::feed(std::string_view bytes, const std::function<bool(std::string)>& line) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // The bytes kept so far and this piece count together, so a 65537-byte line trips the limit
    // even when it arrives over several reads.
    if (!skipping_ && pending_.size() + piece.size() > kMaxViewLine) {
      pending_.clear();
      skipping_ = true;
    }
    if (!skipping_) pending_.append(piece);
    if (nl == std::string_view::npos) return true;
    bytes.remove_prefix(nl + 1);
    // An overlong line ends here without a callback.
    if (std::exchange(skipping_, false)) continue;
    std::string whole = std::exchange(pending_, {});
    if (!whole.empty() && whole.back() == '\r') whole.pop_back();
    if (!line(std::move(whole))) return false;
  }
  return true;
}

std::optional<std::string> LineSplitter::rest() {
  if (skipping_ || pending_.empty()) return std::nullopt;
  std::string whole = std::exchange(pending_, {});
  // pending_ is not empty here, so back() is valid.
  if (whole.back() == '\r') whole.pop_back();
  return whole;
}

}  // namespace screen
