#pragma once
// library.productFiles: the downloadable files the library knows for one
// product, the stored copy bound to each, and every stored copy of each file
// with its state on disk. Also the set of stored copies the library view
// attributes to one product.

#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "acquisition/library_download/service.h"
#include "support/fs/root_name.h"
#include "bdl-store/store.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The reply value for `params` (null when absent), or "invalid_params",
// "store_failed" or "product_not_found". `marketplace_host` is the host of
// the downloadable addresses copies are matched by.
std::expected<support::json::Value, std::string> library_entry_detail(bdl::BdlStore& store,
                                                                      const support::RootName& warehouse_root,
                                                                      std::string_view marketplace_host,
                                                                      const support::json::Value& params);

// The copy ids the library view attributes to `product_id` (removed entries
// left out), read through `cache` as read_library_view does; "store_failed"
// on a store error.
std::expected<std::set<std::string>, std::string> list_product_copy_ids(bdl::BdlStore& store,
                                                                        const support::RootName& warehouse_root,
                                                                        ReconcileProofMap& proofs,
                                                                        LibraryViewCache* cache,
                                                                        const std::string& product_id);

}  // namespace qor::acquisition
