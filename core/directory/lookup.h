// Look-ups in a space's directory: the first device with a key, the first person with an id.
#pragma once

#include <optional>
#include <string_view>

#include "core/model/directory.h"

namespace directory {

std::optional<model::Device> find_by_key(const model::Directory& dir, std::string_view key);
std::optional<model::Person> find_person(const model::Directory& dir, std::string_view id);

}  // namespace directory
