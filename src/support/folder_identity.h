#pragma once
// Which folder an open descriptor is, so that a folder handed to another
// program by its path can be checked to still be the one that is held: the
// program resolves the path when it starts, and a rename in the folder above
// can put another folder at the name meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "support/fs/beneath_root.h"

namespace qor::support {

// A folder's device and inode number.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the open `folder` (fstat); the errno when it fails.
std::expected<FolderIdentity, int> folder_identity(const BeneathDir& folder);

// Whether `path`, resolved as a program given it resolves it (links
// followed), is the folder `held` at this moment; false when it names
// nothing, another file, or cannot be looked at.
bool path_names_folder(const std::filesystem::path& path, const FolderIdentity& held);

}  // namespace qor::support
