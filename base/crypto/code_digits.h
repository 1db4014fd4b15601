// The digits of an invite code as the user typed or pasted it: "1234-5678" and "1234 5678" are
// the code 12345678. Only ASCII "0" to "9" count; everything else is dropped.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

inline std::string code_digits(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

}  // namespace crypto
