#include "acquisition/library_view/copy_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_map>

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

CopyStates::CopyStates(const std::vector<bdl::LibraryCopyEvidence>& rows, std::vector<std::string_view> seen)
    : first_(rows.data()), states_(std::move(seen)) {
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(rows.size());
  bool shared = false;
  std::vector<std::uint32_t> slots(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [at, fresh] = first.try_emplace(rows[i].copy_id, static_cast<std::uint32_t>(i));
    slots[i] = at->second;
    shared = shared || !fresh;
  }
  if (!shared) return;
  // The last row of a copy id gives the state of all of them.
  for (std::size_t i = 0; i < rows.size(); ++i) states_[slots[i]] = states_[i];
  slots_ = std::move(slots);
}

CopyStates observe_copy_states(const std::filesystem::path& warehouse_root,
                               const std::vector<bdl::LibraryCopyEvidence>& rows) {
  const auto root = resolved_root(warehouse_root);
  std::vector<std::string_view> seen;
  seen.reserve(rows.size());
  for (const auto& row : rows) seen.push_back(observe_with_root(root, row));
  return CopyStates(rows, std::move(seen));
}

std::uint64_t count_copies_in_state(const std::vector<const bdl::LibraryCopyEvidence*>& copies,
                                    const CopyStates& states, std::string_view state) {
  std::uint64_t n = 0;
  for (const auto* copy : copies) {
    if (states.of(*copy) == state) ++n;
  }
  return n;
}

StorageCounts count_storage(const std::vector<const bdl::LibraryCopyEvidence*>& copies, const CopyStates& states) {
  StorageCounts n;
  for (const auto* copy : copies) {
    const std::string_view state = states.of(*copy);
    if (state == COPY_PRESENT) ++n.present;
    else if (state == COPY_MISSING) ++n.missing;
    else if (state == COPY_CHANGED) ++n.changed;
    else if (state == COPY_UNREADABLE) ++n.unreadable;
    if (copy->superseded) ++n.superseded_generated;
    if (copy->role == bdl::ArtifactRole::generated_vpm && !copy->superseded && state == COPY_PRESENT) {
      ++n.current_generated;
    }
    if (is_zip_extension(copy->relative_path) && copy->expansion_state != "expanded") ++n.unexpanded_archives;
  }
  n.stored = copies.size();
  n.state = "missing";
  if (n.stored == 0) n.state = "cloud_only";
  else if (n.unreadable > 0) n.state = "unreadable";
  else if (n.changed > 0) n.state = "changed";
  else if (n.present == n.stored) n.state = "present";
  else if (n.present > 0) n.state = "partial";
  return n;
}

Value storage_summary_value(const StorageCounts& n) {
  Value v = Value::object();
  v["state"] = n.state;
  v["storedCopies"] = n.stored;
  v["presentCopies"] = n.present;
  v["missingCopies"] = n.missing;
  v["changedCopies"] = n.changed;
  v["unreadableCopies"] = n.unreadable;
  v["supersededGeneratedCopies"] = n.superseded_generated;
  v["currentGeneratedCopies"] = n.current_generated;
  v["productionQualification"] = "not_evaluated";
  if (n.unexpanded_archives > 0) v["unexpandedArchives"] = n.unexpanded_archives;
  return v;
}

Value build_storage_summary(const std::vector<const bdl::LibraryCopyEvidence*>& copies, const CopyStates& states) {
  return storage_summary_value(count_storage(copies, states));
}

}  // namespace qor::acquisition
