/*
 * Finds a member in a command's arguments and tells three cases apart. Raw bytes are an error, a
 * value that is not an object means the key is absent, and otherwise the member is looked up. any
 * turns absence into the missing-key error but returns a present null as a value.
 */
#include "app/commands/args.h"

#include "app/shell/command_call.h"

namespace commands {

std::string Args::error(std::string_view key, std::string_view reason) const {
  return shell::arg_error(command_, key, reason);
}

std::string Args::missing(std::string_view key) const { return error(key, shell::kMissingKey); }

ArgResult<const json::Value*> Args::member(std::string_view key) const {
  const auto* object = std::get_if<json::Value>(raw_);
  if (object == nullptr) return std::unexpected(error(key, shell::kBytesNotJson));
  // For a non-object value such as null or an array, every key reads as absent, so a required key
  // reports missing.
  if (!object->is_object()) return nullptr;
  return object->find(key);
}

ArgResult<json::Value> Args::any(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(std::move(m).error());
  if (*m == nullptr) return std::unexpected(missing(key));
  return **m;
}

}  // namespace commands
