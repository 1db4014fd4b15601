// Reading a command's arguments from the call's argument object.
//
// Every reader names the command and the key, so that a failure is already the bridge's
// argument error text: argumento "KEY" de NAME: REASON. REASON is "falta la clave
// obligatoria" for a missing required key, the JSON reader's type, range or variant message for
// a value of the wrong kind, or "se esperaba JSON y llegaron bytes" when the call carried raw
// bytes. A missing or null optional key is absent; keys no reader asks for are ignored.
//
// The value types are those of the JSON kinds (base/json/kind.h): texts, flags, integers,
// lists, records such as model::FileRef and enums such as model::Role.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/kind.h"
#include "base/json/record.h"
#include "base/json/tree_view.h"
#include "base/json/value.h"

namespace commands {

// Failure text of a reader: the whole argument error, ready to answer.
using ArgError = std::string;
template <class T>
using ArgResult = std::expected<T, ArgError>;

// A file carried inside a `send` call: its name and its bytes in standard Base64.
struct InlineFile {
  std::string name;
  std::string data;

  static constexpr std::string_view kJsonName = "InlineFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &InlineFile::name), json::required("data", &InlineFile::data)};
  }
};

class Args {
 public:
  using Raw = std::variant<json::Value, std::string>;
  Args(std::string_view command, const Raw& raw) : command_(command), raw_(&raw) {}

  std::string_view command() const { return command_; }

  // The member `key`: present (maybe null), absent (nullptr), or the bytes error.
  ArgResult<const json::Value*> member(std::string_view key) const;

  template <class T>
  ArgResult<T> required(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::unexpected(std::move(m).error());
    if (*m == nullptr) return std::unexpected(missing(key));
    return read<T>(key, **m);
  }

  template <class T>
  ArgResult<std::optional<T>> optional(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::unexpected(std::move(m).error());
    if (*m == nullptr || (*m)->is_null()) return std::optional<T>();
    auto v = read<T>(key, **m);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }

  // Any JSON value as it stands (required; null is a value).
  ArgResult<json::Value> any(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  std::string missing(std::string_view key) const;

  template <class T>
  ArgResult<T> read(std::string_view key, const json::Value& v) const {
    T out{};
    if (auto e = json::Kind<T>::read(json::ValueView(v), out); !e) {
      return std::unexpected(error(key, e.error().display()));
    }
    return out;
  }

  std::string_view command_;
  const Raw* raw_;
};

// A text argument the table has already decoded; "" should it be missing after all.
inline std::string checked_text(const Args& args, std::string_view key) {
  return args.required<std::string>(key).value_or("");
}

}  // namespace commands
