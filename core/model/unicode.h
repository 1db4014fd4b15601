// The Unicode passes that names and message texts go through: scalar values of UTF-8 text,
// the White_Space property, trimming and the full lower-case mapping. Ill-formed UTF-8
// counts as U+FFFD. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace text {

std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view cps);
bool is_white_space(char32_t c);
// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s);
// The full default lower-case mapping (root locale).
std::string lower(std::string_view s);
// The first `n` scalar values of `s`.
std::string_view first_scalars(std::string_view s, std::size_t n);
std::size_t count_scalars(std::string_view s);

}  // namespace text
