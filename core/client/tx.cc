/*
 * Begins a write transaction with BEGIN IMMEDIATE, rolls it back in the destructor unless commit
 * ran, and after COMMIT rolls back if the connection is still inside a transaction.
 */
#include "core/client/tx.h"

#include <sqlite3.h>

namespace client {

base::Result<WriteTx> WriteTx::begin(store::Db& db) {
  if (auto e = db.exec("BEGIN IMMEDIATE"); !e) return base::fail(std::move(e).error());
  return WriteTx(db);
}

WriteTx::~WriteTx() {
  if (db_ && sqlite3_get_autocommit(db_->handle()) == 0) (void)db_->exec("ROLLBACK");
}

base::Result<void> WriteTx::commit() {
  store::Db* db = db_;
  db_ = nullptr;
  auto e = db->exec("COMMIT");
  if (sqlite3_get_autocommit(db->handle()) == 0) (void)db->exec("ROLLBACK");
  return e;
}

}  // namespace client
