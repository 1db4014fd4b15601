#include "core/client/tx.h"

#include <sqlite3.h>

namespace client {

base::Result<DeferredTx> DeferredTx::begin(store::Db& db) {
  if (auto e = db.exec("BEGIN DEFERRED"); !e) return base::fail(std::move(e).error());
  return DeferredTx(db);
}

DeferredTx::~DeferredTx() {
  if (db_ && sqlite3_get_autocommit(db_->handle()) == 0) (void)db_->exec("ROLLBACK");
}

base::Result<void> DeferredTx::commit() {
  store::Db* db = db_;
  db_ = nullptr;
  auto e = db->exec("COMMIT");
  if (sqlite3_get_autocommit(db->handle()) == 0) (void)db->exec("ROLLBACK");
  return e;
}

}  // namespace client
