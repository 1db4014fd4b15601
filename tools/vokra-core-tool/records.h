// The records that `json-check` can read, by name. Each record adds one row in records.cc.
#pragma once

#include <concepts>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/content.h"
#include "base/json/value.h"
#include "base/result.h"

namespace tool {

enum class Form { text, bytes, buffered, value };

struct RecordEntry {
  std::string_view name;
  std::vector<Form> forms;  // the first is the default
  // Reads `input` in `form` and returns the compact writing, or the diagnostic text.
  std::function<base::Result<std::string>(std::string_view input, Form form, bool diag)> check;
};

std::span<const RecordEntry> record_entries();

// The compact writing of a record: its serialize() (which may fail), else, for a record that
// is written only as a value, its to_value() tree, else (a record the device only reads) its
// diagnostic text.
template <class T>
base::Result<std::string> write(const T& rec) {
  if constexpr (requires { { rec.serialize() } -> std::convertible_to<std::string>; }) {
    return rec.serialize();
  } else if constexpr (requires { rec.serialize(); }) {
    return rec.serialize();
  } else if constexpr (requires { rec.to_value(); }) {
    return rec.to_value().to_string();
  } else {
    return rec.diag();
  }
}

// Builds the row of a record type T that offers from_str, from_slice, from_content, from_value
// (each form only if it is listed), diag, and serialize or to_value if it is written.
template <class T>
RecordEntry record_entry(std::string_view name, std::vector<Form> forms) {
  auto check = [](std::string_view input, Form form, bool diag) -> base::Result<std::string> {
    base::Result<T> rec = base::fail(base::Error("forma no disponible"));
    auto bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    switch (form) {
      case Form::text:
        if constexpr (requires { T::from_str(input); }) rec = T::from_str(input);
        break;
      case Form::bytes:
        if constexpr (requires { T::from_slice(bytes); }) rec = T::from_slice(bytes);
        break;
      case Form::buffered:
        if constexpr (requires(json::ContentView c) { T::from_content(c); }) {
          auto content = json::Content::from_slice(bytes);
          if (!content) return base::fail(std::move(content).error());
          rec = T::from_content(content->view());
        }
        break;
      case Form::value:
        if constexpr (requires(const json::Value& v) { T::from_value(v); }) {
          auto value = json::Value::from_slice(bytes);
          if (!value) return base::fail(std::move(value).error());
          rec = T::from_value(*value);
        }
        break;
    }
    if (!rec) return base::fail(std::move(rec).error());
    if (diag) return rec->diag();
    return write(*rec);
  };
  return RecordEntry{name, std::move(forms), check};
}

}  // namespace tool
