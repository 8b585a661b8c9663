#pragma once
// Lineage of archive expansions: which member copies came from which archive
// copy under which member path and archive content, and each archive copy's
// latest expansion state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"

namespace qor::bdl {

struct ExpandedMember {
  std::string member_path;    // inside the archive; also the artifact's suggested name
  std::string relative_path;  // of the written file within the item
  std::string stored_path;
  std::string artifact_sha256;
  std::uint64_t size_bytes = 0;  // at most 2^63 - 1
};

struct ArchiveMember {
  std::string copy_id;
  std::string member_path;
  std::string stored_path;
  std::string artifact_sha256;  // the member's current content
  std::string parent_sha256;    // archive content it was last recorded from
  friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

// Every member ever recorded for the archive copy, by member path.
BdlResult<std::vector<ArchiveMember>> list_archive_members(BdlStore& store, std::string_view parent_copy_id);

// Records a failed or cancelled expansion ("archive state" for any other
// state, before the store is touched). A parent copy that no longer has
// that SHA-256 is "archive parent changed".
BdlResult<void> record_archive_expansion_state(BdlStore& store, const ArtifactCopy& parent, std::string_view state,
                                               std::string_view error_code, std::string_view updated_at);

// Records the members of a successful expansion and the state "expanded", in
// one write transaction. The parent must still be the same original copy
// (else "archive parent changed"); a member above 2^63 - 1 bytes is "archive
// member size". New member artifacts are stored as inspected (known ones
// keep their row); a member path recorded before keeps its copy, a new one
// gets "cpy-zip-<ns>-<8 random hex>-<position>". Any failure leaves nothing.
BdlResult<void> record_archive_members(BdlStore& store, const IdSource& ids, const ArtifactCopy& parent,
                                       const std::vector<ExpandedMember>& members, std::string_view updated_at);

}  // namespace qor::bdl
