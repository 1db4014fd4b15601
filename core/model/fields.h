// Field helpers shared by the core records.
#pragma once

#include <optional>
#include <string_view>

#include "base/json/kind.h"
#include "base/json/record.h"

namespace model {

// A field that may be absent or null (no value either way) and may also be left off the end of
// the array form, unlike json::optional, whose array element is required.
template <class R, class T>
constexpr auto maybe(std::string_view key, std::optional<T> R::*member) {
  return json::Field<R, std::optional<T>, json::OptionalKind<json::Kind<T>>>{
      key, member, json::Absent::defaulted, [] { return std::optional<T>{}; }};
}

// The omit_when predicate of a maybe() field: written only when it holds a value.
template <class T>
constexpr bool no_value(const std::optional<T>& v) {
  return !v;
}

}  // namespace model
