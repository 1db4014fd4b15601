#include "base/json/errors.h"

#include "base/json/writer.h"

namespace json {

std::string describe(const Found& found) {
  switch (found.tag) {
    case Found::Tag::null:
      return "null";
    case Found::Tag::boolean:
      return found.boolean ? "boolean `true`" : "boolean `false`";
    case Found::Tag::number: {
      std::string out = found.number.is_f64() ? "floating point `" : "integer `";
      append_number(out, found.number);
      out += '`';
      return out;
    }
    case Found::Tag::string: {
      std::string out = "string ";
      append_string(out, found.string);
      return out;
    }
    case Found::Tag::sequence:
      return "sequence";
    case Found::Tag::map:
      return "map";
  }
  return "";
}

base::Error reading_error(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::json);
}

base::Error invalid_type(const Found& found, std::string_view expected) {
  return reading_error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

base::Error invalid_value(const Found& found, std::string_view expected) {
  return reading_error("invalid value: " + describe(found) + ", expected " +
                       std::string(expected));
}

base::Error invalid_length(std::size_t length, std::string_view expected) {
  return reading_error("invalid length " + std::to_string(length) + ", expected " +
                       std::string(expected));
}

base::Error missing_field(std::string_view key) {
  return reading_error("missing field `" + std::string(key) + "`");
}

base::Error duplicate_field(std::string_view key) {
  return reading_error("duplicate field `" + std::string(key) + "`");
}

base::Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string text = "unknown variant `" + std::string(name) + "`";
  auto quoted = [](std::string_view v) { return "`" + std::string(v) + "`"; };
  switch (variants.size()) {
    case 0:
      return reading_error(text + ", there are no variants");
    case 1:
      return reading_error(text + ", expected " + quoted(variants[0]));
    case 2:
      return reading_error(text + ", expected " + quoted(variants[0]) + " or " +
                           quoted(variants[1]));
    default: {
      text += ", expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) text += ", ";
        text += quoted(variants[i]);
      }
      return reading_error(text);
    }
  }
}

std::string record_text(std::string_view name) { return "struct " + std::string(name); }

std::string array_form_text(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace json
