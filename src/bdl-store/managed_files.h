#pragma once
// Managed library files: marketplace downloadables bound to the original
// copy their download produced, rebinding to new content when the file is
// downloaded again, and the marks of generated copies made from a replaced
// original.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"

namespace qor::bdl {

struct ManagedLibraryFile {
  std::int64_t downloadable_id = 0;
  std::string copy_id;
  std::string warehouse_item_id;
  std::string artifact_sha256;
  std::string stored_path;
  std::string relative_path;
  std::string download_id;  // the download that last delivered the file
  friend bool operator==(const ManagedLibraryFile&, const ManagedLibraryFile&) = default;
};

struct ManagedDownloadAdoption {
  std::string warehouse_item_id;  // also the folder name
  std::string display_name;
  std::string relative_path;
  std::string stored_path;
  std::string artifact_sha256;  // already registered
  std::string download_id;
  std::string at;  // created_at, bound_at and mapped_at
  std::uint64_t downloadable_id = 0;
};

// The binding of the downloadable with its copy; none when unbound.
BdlResult<std::optional<ManagedLibraryFile>> get_managed_library_file(BdlStore& store, std::uint64_t downloadable_id);

// "https://<marketplace_host>/downloadables/<id>".
std::string downloadables_address(std::string_view marketplace_host, std::uint64_t downloadable_id);

// Original copies whose artifact was first seen through a download that
// went to, or was redirected through, the downloadable's address; items in
// id order, copies in relative path order. Not one snapshot: each read locks
// by itself.
BdlResult<std::vector<ArtifactCopy>> find_copies_for_downloadable(BdlStore& store, std::string_view marketplace_host,
                                                                  std::uint64_t downloadable_id);

// Creates the downloaded item with its original copy ("cpy-" + item id),
// binds the downloadable to it and maps the artifact to the downloadable's
// product, in one write transaction. An unknown downloadable, a bound one or
// an item id in use is the store failure and leaves nothing.
BdlResult<ArtifactCopy> adopt_managed_download(BdlStore& store, const ManagedDownloadAdoption& adoption);

// Moves the bound copy (as the caller read it) to new content in one write
// transaction: a binding to another copy is "managed file binding conflict";
// a copy changed since it was read, or not an original, is "managed file
// fingerprint conflict". New content marks the item's generated copies as
// superseded (first mark kept); the binding takes the new download and time
// and the new artifact is mapped to the product.
BdlResult<void> bind_managed_file(BdlStore& store, std::uint64_t downloadable_id, const ArtifactCopy& copy,
                                  std::string_view new_sha256, std::string_view download_id, std::string_view at);

// True when the item holds a copy with that content marked as generated
// from a replaced original.
BdlResult<bool> is_superseded_copy(BdlStore& store, std::string_view warehouse_item_id, std::string_view sha256);

}  // namespace qor::bdl
