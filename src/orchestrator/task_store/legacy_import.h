#pragma once
// The one-time import of this program's share of an older journal that both
// providers shared. The older file is attached read-only and never changed;
// the import runs in one transaction and leaves the marker row
// `module_split_import_v1` (the side's word) so it never runs twice.

#include <filesystem>
#include <string>
#include <string_view>

#include "orchestrator/task_store/sqlite_task_store.h"

namespace qor::orchestrator {

// host: tasks of environment commands and of the demonstration task.
// wyk: every other task, with domain records, lease generations and leases.
enum class LegacyImportSide { host, wyk };

// "host" or "wyk".
std::string_view legacy_import_side_word(LegacyImportSide side);

// Copies the side's share of the journal `legacy` names into the store.
// Does nothing when the path is not an existing regular file, when it is the
// store's own file, or when the marker is already present. The older file
// must be format "0.1" at user_version 2 (else UnsupportedFormat with the
// value, or "legacy-migration-<n>"); a file without the format row, a file
// that cannot be attached, or a copied key already present: Database, and
// nothing of the import stays.
TaskStoreResult<void> task_store_import_legacy_split(SqliteTaskStore& store,
                                                     const support::RootName& legacy,
                                                     LegacyImportSide side);

}  // namespace qor::orchestrator
