// The verified directory: what every author check and channel operation of a space trusts.
// The anchor session applies each directory it receives; the application reads the names that
// persons went by before they were renamed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/model/directory.h"
#include "core/store/db.h"

namespace client {
class Client;

// Person id -> former names, oldest first.
using FormerNames = std::map<std::string, std::vector<std::string>>;
inline constexpr std::size_t kMaxFormerNames = 10;

// Checks the signature under the space key, ignores a directory older than the cached one
// (an equal version is applied again), records renames, stores and caches the directory, then
// sends `directory` and `channels`. Only the session reader calls it, one at a time. Errors:
// "falta space", the space record's reading error, the signature check's, store errors; after
// any of them the stored and cached directory are unchanged.
base::Result<void> apply_directory(Client& c, model::SignedDirectory signed_dir);
base::Result<void> apply_directory(Client& c, model::SignedDirectoryIn in);

// The stored former names; an empty map when none are stored or the value does not read.
FormerNames former_names(Client& c);
// The same, from a connection whose store lock the caller holds.
FormerNames load_former_names(store::Db& db);
// Records in `names` every person of `next` whose name differs from the one `prev` gave it.
// Returns whether anything was recorded.
bool record_former_names(FormerNames& names, const model::Directory& prev,
                         const model::SignedDirectory& next);
// Compact JSON with keys in ascending byte order.
std::string former_names_json(const FormerNames& names);

}  // namespace client
