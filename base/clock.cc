#include "base/clock.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace base {

std::int64_t parse_skew(std::string_view text) {
  // from_chars accepts a "-" but not a "+"; the sign is taken here and the rest must be
  // digits only, so " 1", "12ms", "-" and "+-1" all give 0.
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  const std::string_view digits =
      !number.empty() && number.front() == '-' && number.size() == text.size() ? number.substr(1)
                                                                              : number;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;  // out of range
  return value;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const std::int64_t ms = since_epoch.count() < 0 ? 0 : duration_cast<milliseconds>(since_epoch).count();
  const std::int64_t skew = store::test_skew_ms();
  // A skew near the ends of the range must not overflow the sum.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(ms, skew, &sum)) {
    return skew > 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace base

namespace store {

std::int64_t test_skew_ms() {
  static const std::int64_t skew = [] {
    const char* value = std::getenv("VOKRA_TEST_SKEW_MS");
    return value == nullptr ? std::int64_t{0} : base::parse_skew(value);
  }();
  return skew;
}

}  // namespace store
