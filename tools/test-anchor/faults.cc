/*
 * Keeps the set of faults that are on: a map from name to an optional value, where being in the
 * map means on. known() checks names against the fixed table, while set() accepts any name. text()
 * and number() read the value back.
 */
#include "tools/test-anchor/faults.h"

#include <array>
#include <charconv>

namespace test_anchor {

namespace {
// The command handler checks a name against this table before calling set().
constexpr std::array<std::string_view, 23> kFaults = {
    "silent-after-hello", "close-after-hello", "welcome-other-space", "other-key",
    "need-pair-known",    "reject-events",     "push-silent",         "blob-err",
    "blob-silent",        "blob-extra-byte",   "blob-corrupt",        "pong-skew",
    "pair-bad-mac",       "pair-bad-directory", "invite-error",       "invite-silent",
    "odd-json",           "invites-list-silent", "rename-ai-error",   "remove-person-error",
    "rename-ai-silent",   "remove-person-silent", "blob-hang"};
}

bool Faults::known(std::string_view name) {
  if (name.empty()) return false;
  for (auto f : kFaults)
    if (f == name) return true;
  return false;
}

// Turning a fault on again replaces its value, even with none.
void Faults::set(const std::string& name, bool on, std::optional<std::string> value) {
  if (on) {
    active_[name] = std::move(value);
  } else {
    active_.erase(name);
  }
}

std::string Faults::text(std::string_view name) const {
  auto it = active_.find(std::string(name));
  return it == active_.end() || !it->second ? std::string() : *it->second;
}

// The whole value must parse as a signed decimal: "5000" gives 5000, while "50ms", "" or an
// out-of-range number give 0.
std::int64_t Faults::number(std::string_view name) const {
  auto it = active_.find(std::string(name));
  if (it == active_.end() || !it->second) return 0;
  std::int64_t v = 0;
  const auto& s = *it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace test_anchor
