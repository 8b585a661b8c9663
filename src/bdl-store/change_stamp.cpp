/*
 * Takes both halves of the stamp under one lock, so no other lock holder can write between them.
 */
#include "bdl-store/change_stamp.h"

namespace qor::bdl {

BdlResult<StoreChangeStamp> read_store_change_stamp(BdlStore& store) {
  auto conn = store.lock();
  auto version = conn->query_int64("PRAGMA data_version");
  if (!version) return std::unexpected(database_error(std::move(version.error())));
  return StoreChangeStamp{*version, sqlite3_total_changes64(conn->raw())};
}

}  // namespace qor::bdl
