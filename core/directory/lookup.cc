/*
 * Linear searches of a directory that return a copy of the first device with the given key or the
 * first person with the given id, or nothing.
 */
#include "core/directory/lookup.h"

namespace directory {

std::optional<model::Device> find_by_key(const model::Directory& dir, std::string_view key) {
  for (const auto& d : dir.devices) {
    if (d.key == key) return d;
  }
  return std::nullopt;
}

std::optional<model::Person> find_person(const model::Directory& dir, std::string_view id) {
  for (const auto& p : dir.persons) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

}  // namespace directory
