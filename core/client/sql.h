// Small statement helpers of the client: bind positional text and integer parameters, run.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "core/store/db.h"

namespace client {

// NULL, text or an integer.
using SqlArg = std::variant<std::monostate, std::string_view, std::int64_t>;

inline SqlArg opt_arg(const std::optional<std::string>& s) {
  return s ? SqlArg(std::string_view(*s)) : SqlArg();
}
inline SqlArg opt_arg(const std::optional<std::int64_t>& v) { return v ? SqlArg(*v) : SqlArg(); }

base::Result<void> bind_all(store::Stmt& st, std::initializer_list<SqlArg> args);
// Binds and runs `sql` to its end, its statement parsed once per connection (store's cache).
base::Result<void> run_sql(store::Db& db, std::string_view sql, std::initializer_list<SqlArg> args);
// The number of rows the connection's last statement changed.
int changes(store::Db& db);
// The rowid of the connection's last insert.
std::int64_t last_rowid(store::Db& db);

}  // namespace client
