// The fault switches: ways the anchor misbehaves on purpose, so tests can see a device cope.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace test_anchor {

class Faults {
 public:
  static bool known(std::string_view name);
  // Turns a fault on (with an optional value, e.g. "5000" for pong-skew) or off.
  void set(const std::string& name, bool on, std::optional<std::string> value = std::nullopt);
  bool on(std::string_view name) const { return active_.contains(std::string(name)); }
  // The value as given; "" when the fault is off or has none.
  std::string text(std::string_view name) const;
  // The value as a signed integer; 0 when the fault is off or has none.
  std::int64_t number(std::string_view name) const;

 private:
  std::map<std::string, std::optional<std::string>> active_;
};

}  // namespace test_anchor
