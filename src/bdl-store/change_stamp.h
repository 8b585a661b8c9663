#pragma once
// A cheap test of whether anything was written to the store: readers that
// keep what they read across several steps compare stamps instead of reading
// again.

#include <cstdint>

#include "bdl-store/store.h"

namespace qor::bdl {

// Two stamps of one store are equal only when no write was committed in
// between, through this store's connection (its change count) or through
// any other connection to the same database (SQLite's data version). A
// stamp taken before a read and equal to a later stamp proves that the read
// is still current. Stamps of different stores are not comparable.
struct StoreChangeStamp {
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  bool operator==(const StoreChangeStamp&) const = default;
};

BdlResult<StoreChangeStamp> read_store_change_stamp(BdlStore& store);

}  // namespace qor::bdl
