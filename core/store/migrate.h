// Opening a space store: the file vokra.db of one space, created or brought up to date.
//
// store::migrate opens (or creates) the file, applies the connection settings (10 s busy
// timeout, WAL journal, full synchronous mode), creates every missing table and index and adds
// the columns of later versions to an older store. Running it on a current store changes
// nothing. Migrations are detected from the columns themselves; the store has no version number.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "core/store/db.h"

namespace store {

inline constexpr int kBusyTimeoutMs = 10000;

// The open, migrated connection, or the first SQLite error met (nothing stays open then;
// statements already run stay applied and the next open continues from there).
base::Result<Db> migrate(const std::filesystem::path& path);

}  // namespace store
