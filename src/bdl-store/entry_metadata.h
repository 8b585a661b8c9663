#pragma once
// User-edited metadata of local (imported) library entries: display name,
// linked product and thumbnail, under a revision. Edits are idempotent
// commands journalled like the removals, and an edit against an old revision
// is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

struct LibraryEntryMetadata {
  std::string schema_version = "0.1";
  std::string entry_id;
  std::uint64_t revision = 0;  // 0 until the first edit
  std::string display_name;
  std::optional<std::string> product_id;
  std::optional<std::string> thumbnail_ref;
  friend bool operator==(const LibraryEntryMetadata&, const LibraryEntryMetadata&) = default;
};

struct LibraryEntryMetadataUpdate {
  std::string schema_version = "0.1";
  std::string entry_id;
  std::uint64_t expected_revision = 0;
  std::string display_name;
  std::optional<std::string> product_id;
  std::optional<std::string> thumbnail_ref;
};

inline constexpr std::string_view kMetadataConflict = "metadata_conflict";

// The entry's metadata on a connection the caller has locked: "invalid_params"
// for an id outside the identifier rule, UnknownWarehouseItem, or
// "entry_not_local" for an entry that was not imported.
BdlResult<LibraryEntryMetadata> load_entry_metadata(support::sqlite::Database& db, std::string_view entry_id);

// load_entry_metadata under the store's lock.
BdlResult<LibraryEntryMetadata> get_library_entry_metadata(BdlStore& store, std::string_view entry_id);

// The metadata of every edited entry (no order imposed).
BdlResult<std::vector<LibraryEntryMetadata>> list_edited_entry_metadata(BdlStore& store);

// Applies one edit in one write transaction and returns the metadata after
// it (revision + 1). Checks before the store: schema "0.1", a non-empty
// command id, the entry id rule, a display name with a visible character, at
// most 500 characters and no control characters (U+0000-U+001F,
// U+007F-U+009F), expected revision at most 2^53 - 2, product id
// "booth:<digits>", thumbnail "qor-img://local/" + 64 lowercase hex digits;
// else "invalid_params". A known command id replays its stored result when
// the request is the same and is "metadata_conflict" otherwise; so is an
// edit against another revision. A product the catalog never stored is
// UnknownProduct. Null product or thumbnail clears the stored value.
BdlResult<LibraryEntryMetadata> update_entry_metadata(BdlStore& store, const LibraryEntryMetadataUpdate& update,
                                                      std::string_view command_id, std::string_view updated_at);

}  // namespace qor::bdl
