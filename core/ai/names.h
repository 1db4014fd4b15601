// Names of the AI member: the cleaning of a new name and the test against the others' names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/model/directory.h"

namespace ai {

inline constexpr std::size_t kMaxAiName = 40;
inline constexpr std::string_view kErrNameEmpty = "ai_name_empty";
inline constexpr std::string_view kErrNameLong = "ai_name_long";

// The channel-name cleaning with "@" as prefix: "ai_name_empty" or "ai_name_long" (over 40).
base::Result<std::string> validate_name(std::string_view name);

// Whether a person other than `except`, of any role or state, has `name` once both are
// lower-cased (full Unicode mapping) and the other's name is trimmed.
bool name_in_use(const model::Directory& dir, std::string_view name, std::string_view except);

}  // namespace ai
