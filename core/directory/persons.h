// Person lists of a directory: AI persons taken out, the active human persons.
#pragma once

#include <string>
#include <vector>

#include "core/model/directory.h"

namespace directory {

// Removes the ids whose person has role "ia"; unknown ids and the order of the rest stay.
void remove_ai_persons(std::vector<std::string>& ids, const model::Directory& dir);
// The ids of active persons whose role is not "ia", in directory order.
std::vector<std::string> active_non_ai_ids(const model::Directory& dir);
// The ids of active persons of any role, in directory order.
std::vector<std::string> active_ids(const model::Directory& dir);

}  // namespace directory
