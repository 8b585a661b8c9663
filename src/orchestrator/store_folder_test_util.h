#pragma once
// Tests name a store's folder by its whole path: the folder above it stands
// for the tree the store lives in.

#include <filesystem>

#include "orchestrator/store_folder.h"
#include "support/fs/root_name.h"

namespace qor::orchestrator {

inline StoreFolder store_folder_at(const std::filesystem::path& folder) {
  return StoreFolder(support::RootName::named(folder.parent_path()), folder.filename().string());
}

}  // namespace qor::orchestrator
