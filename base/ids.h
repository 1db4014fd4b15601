// Identifiers of spaces, persons, channels and messages.
#pragma once

#include <string>

namespace base {

// A new random id: 8 random bytes written as 16 lower-case hexadecimal digits.
std::string new_id();

}  // namespace base
