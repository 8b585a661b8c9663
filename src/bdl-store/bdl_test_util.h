#pragma once
// Test helpers of the BDL store: temporary folders, stores and databases at
// an older schema version.

#include <filesystem>
#include <string>

#include "bdl-store/products.h"
#include "bdl-store/store.h"
#include "support/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"

namespace qor::bdl::testing {

// A private temporary folder, removed with its contents.
using TempDir = test_support::TempDir;

// The database at `path` (":memory:" for one in memory), its folder opened
// as the test's root (made when missing).
support::sqlite::Database open_database_file(const std::string& path);
// open_bdl_store_at of `path`'s last name in its folder (made when missing).
BdlResult<BdlStore> open_store_file(const std::string& path, std::string_view new_store_image = {});

// An opened in-memory store at the current schema; fails the test otherwise.
BdlStore memory_store();

// Creates `path` and runs migration scripts 1..version on it, then sets
// user_version to `version` (0 leaves a new, empty file).
support::sqlite::Database database_at_version(const std::string& path, int version);

// Runs SQL that must succeed (test set-up).
void exec_ok(support::sqlite::Database& db, const std::string& sql);
void exec_ok(BdlStore& store, const std::string& sql);

// One text of a query's first column of its first row (NULL as "NULL").
std::string query_text(support::sqlite::Database& db, const std::string& sql);
std::string query_text(BdlStore& store, const std::string& sql);

// A complete observation that passes validation: product booth:<native>.
ProductObservation observation(const std::string& native_id);

// Rewrites the products table's definition without STRICT, without the
// text columns' affinity and without the adult check, as a store written
// with its constraints bypassed would be, so that tests can store values of
// other storage classes. Reopen the file afterwards.
void drop_products_strictness(const std::string& path);

}  // namespace qor::bdl::testing
