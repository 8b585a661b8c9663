#include "acquisition/library_view/copy_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "acquisition/warehouse/fs_checks.h"
#include "acquisition/warehouse/zip_intake.h"

namespace qor::acquisition {

namespace {

using support::json::Value;

// The state of one row once the root's resolution is known (none: it failed).
std::string_view observe_with_root(const std::optional<std::filesystem::path>& root,
                                   const bdl::LibraryCopyEvidence& row) {
  struct stat st {};
  if (::lstat(row.stored_path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? COPY_MISSING : COPY_UNREADABLE;
  }
  if (!S_ISREG(st.st_mode)) return COPY_UNREADABLE;
  const auto path = canonical_path(row.stored_path);
  if (!root || !path || !path_within(*path, *root)) return COPY_UNREADABLE;
  return static_cast<std::uint64_t>(st.st_size) == row.size_bytes ? COPY_PRESENT : COPY_CHANGED;
}

std::optional<std::filesystem::path> resolved_root(const std::filesystem::path& warehouse_root) {
  auto root = canonical_path(warehouse_root);
  if (!root) return std::nullopt;
  return std::move(*root);
}

}  // namespace

std::string_view observe_stored_copy_state(const std::filesystem::path& warehouse_root,
                                           const bdl::LibraryCopyEvidence& row) {
  return observe_with_root(resolved_root(warehouse_root), row);
}

CopyStateMap observe_copy_states(const std::filesystem::path& warehouse_root,
                                 const std::vector<bdl::LibraryCopyEvidence>& rows) {
  const auto root = resolved_root(warehouse_root);
  CopyStateMap states;
  states.reserve(rows.size());
  for (const auto& row : rows) states.insert_or_assign(row.copy_id, observe_with_root(root, row));
  return states;
}

std::uint64_t count_copies_in_state(const std::vector<const bdl::LibraryCopyEvidence*>& copies,
                                    const CopyStateMap& states, std::string_view state) {
  std::uint64_t n = 0;
  for (const auto* copy : copies) {
    if (states.at(copy->copy_id) == state) ++n;
  }
  return n;
}

Value build_storage_summary(const std::vector<const bdl::LibraryCopyEvidence*>& copies, const CopyStateMap& states) {
  std::uint64_t present = 0, missing = 0, changed = 0, unreadable = 0;
  std::uint64_t superseded = 0, current_generated = 0, unexpanded = 0;
  for (const auto* copy : copies) {
    const std::string_view state = states.at(copy->copy_id);
    if (state == COPY_PRESENT) ++present;
    else if (state == COPY_MISSING) ++missing;
    else if (state == COPY_CHANGED) ++changed;
    else if (state == COPY_UNREADABLE) ++unreadable;
    if (copy->superseded) ++superseded;
    if (copy->role == bdl::ArtifactRole::generated_vpm && !copy->superseded && state == COPY_PRESENT) {
      ++current_generated;
    }
    if (is_zip_extension(copy->relative_path) && copy->expansion_state != "expanded") ++unexpanded;
  }
  const std::uint64_t stored = copies.size();
  std::string_view word = "missing";
  if (stored == 0) word = "cloud_only";
  else if (unreadable > 0) word = "unreadable";
  else if (changed > 0) word = "changed";
  else if (present == stored) word = "present";
  else if (present > 0) word = "partial";
  Value v = Value::object();
  v["state"] = word;
  v["storedCopies"] = stored;
  v["presentCopies"] = present;
  v["missingCopies"] = missing;
  v["changedCopies"] = changed;
  v["unreadableCopies"] = unreadable;
  v["supersededGeneratedCopies"] = superseded;
  v["currentGeneratedCopies"] = current_generated;
  v["productionQualification"] = "not_evaluated";
  if (unexpanded > 0) v["unexpandedArchives"] = unexpanded;
  return v;
}

}  // namespace qor::acquisition
