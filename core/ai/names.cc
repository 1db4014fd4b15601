/*
 * Cleans AI names with the channel-name rules and tests a name against every other person's name.
 */
#include "core/ai/names.h"

#include "core/channel/names.h"
#include "core/model/unicode.h"

namespace ai {

base::Result<std::string> validate_name(std::string_view name) {
  return channel::clean_name(name, '@', kMaxAiName, kErrNameEmpty, kErrNameLong);
}

bool name_in_use(const model::Directory& dir, std::string_view name, std::string_view except) {
  // `name` is lower-cased but not trimmed; only the stored names are trimmed.
  const std::string wanted = text::lower(name);
  for (const auto& p : dir.persons) {
    if (p.id != except && text::lower(text::trim(p.name)) == wanted) return true;
  }
  return false;
}

}  // namespace ai
