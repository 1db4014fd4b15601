// The reading errors that records raise, with the wording every reader shares:
//   invalid type: integer `5`, expected a string
//   invalid value: integer `300`, expected u8
//   invalid length 4, expected struct SpaceInfo with 5 elements
//   missing field `name` / duplicate field `id`
//   unknown variant `owner`, expected one of `admin`, `member`, `ia`
// They carry no position; the text reader adds the position where it detects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/number.h"

namespace json {

// What was found where something else was expected.
struct Found {
  enum class Tag : std::uint8_t { null, boolean, number, string, sequence, map };
  Tag tag = Tag::null;
  bool boolean = false;
  Number number;
  std::string_view string;

  static Found null() { return {}; }
  static Found of_bool(bool b) { Found f; f.tag = Tag::boolean; f.boolean = b; return f; }
  static Found of_number(Number n) { Found f; f.tag = Tag::number; f.number = n; return f; }
  static Found of_string(std::string_view s) { Found f; f.tag = Tag::string; f.string = s; return f; }
  static Found sequence() { Found f; f.tag = Tag::sequence; return f; }
  static Found map() { Found f; f.tag = Tag::map; return f; }
};

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"a\"",
// "sequence", "map".
std::string describe(const Found& found);

base::Error reading_error(std::string message);
base::Error invalid_type(const Found& found, std::string_view expected);
base::Error invalid_value(const Found& found, std::string_view expected);
base::Error invalid_length(std::size_t length, std::string_view expected);
base::Error missing_field(std::string_view key);
base::Error duplicate_field(std::string_view key);
base::Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// "struct Name" and "struct Name with N elements" ("1 element").
std::string record_text(std::string_view name);
std::string array_form_text(std::string_view name, std::size_t fields);
// "N elements in sequence" ("1 element in sequence"): extra elements in the buffered form.
std::string elements_in_sequence(std::size_t n);

}  // namespace json
