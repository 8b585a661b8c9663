#include "acquisition/library_view/copy_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "acquisition/library_view/view_helpers.h"
#include "acquisition/warehouse/fs_checks.h"
#include "acquisition/warehouse/zip_intake.h"
#include "support/fs/beneath_root.h"
#include "support/fs/foreign_files.h"

namespace qor::acquisition {

namespace {

using support::json::Value;

// The state of one row once the root's resolution is known (none: it failed).
std::string_view observe_with_root(const std::optional<std::filesystem::path>& root,
                                   const bdl::LibraryCopyEvidence& row) {
  const auto status = support::foreign_link_status(row.stored_path);
  if (!status) return COPY_UNREADABLE;
  if (!*status) return COPY_MISSING;
  const struct stat& st = **status;
  if (!S_ISREG(st.st_mode)) return COPY_UNREADABLE;
  const auto path = canonical_path(row.stored_path);
  if (!root || !path || !path_within(*path, *root)) return COPY_UNREADABLE;
  return static_cast<std::uint64_t>(st.st_size) == row.size_bytes ? COPY_PRESENT : COPY_CHANGED;
}

std::optional<std::filesystem::path> resolved_root(const std::filesystem::path& warehouse_root) {
  if (auto root = canonical_path(warehouse_root)) return std::move(*root);
  return std::nullopt;
}

std::optional<std::string> resolved_by_system(const std::string& path) {
  if (auto resolved = canonical_path(path)) return std::move(*resolved).string();
  return std::nullopt;
}

// `path` split at its last separator: the folder (separators at its end
// dropped, "/" when only they remain; empty for a bare name) and the name.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const auto cut = path.rfind('/');
  if (cut == std::string_view::npos) return {{}, path};
  const std::string_view name = path.substr(cut + 1);
  const auto end = path.find_last_not_of('/', cut);
  if (end == std::string_view::npos) return {"/", name};
  return {path.substr(0, end + 1), name};
}

// The length of a resolved folder of `folder` characters joined with a name
// of `name` characters ("/" takes no separator).
std::size_t joined_length(std::size_t folder, std::size_t name) { return folder == 1 ? 1 + name : folder + 1 + name; }

// True when the resolved `path` is the resolved `root` or lies below it.
bool resolved_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// A warehouse folder of more entries than this is not listed: its copies are
// then resolved by their own paths.
constexpr std::size_t kListingLimit = std::size_t{1} << 20;

// Hashing of texts that looks up by view, without making a string per lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// One list's look at its copies, at the time of the call; nothing is kept
// past it. The root is resolved and opened once. A folder under the root as
// given lies below the resolved root when its parent does and its parent's
// listing shows a folder (not a link) by its name: a copy in it is then read
// relative to the opened root, its path below the root holding no link, and
// its resolution is known without asking the system (only its length
// matters). Any other copy is read and resolved by its own path. Folder
// texts are views of the rows' texts, which outlive the look.
class ListLook {
 public:
  ListLook(const std::filesystem::path& warehouse_root, const std::optional<std::filesystem::path>& root)
      : root_(root) {
    if (!root_) return;
    const std::string text = std::string(warehouse_root.c_str()) + "/";
    given_ = split_last(text).first;  // without separators at its end
    if (given_.empty()) return;
    under_ = given_ == "/" ? given_ : given_ + "/";
    if (auto opened = support::BeneathDir::open_root(*root_)) root_dir_.emplace(std::move(*opened));
  }
  ListLook(const ListLook&) = delete;
  ListLook& operator=(const ListLook&) = delete;

  std::string_view observe(const bdl::LibraryCopyEvidence& row) {
    const std::string_view stored(row.stored_path.c_str());  // the system sees the text up to a NUL
    const auto [folder, name] = split_last(stored);
    const std::size_t folder_length = folder.empty() ? 0 : below_root(folder);
    std::string_view rest = stored.substr(std::min(stored.size(), under_.size()));
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('/')));
    // Below the opened root, no link is followed on the way; elsewhere the
    // copy's own path is looked at, its last name not followed.
    const bool beneath = folder_length > 0 && root_dir_ && !rest.empty() && stored.size() < PATH_MAX;
    struct stat st {};
    if (beneath) {
      const auto status = root_dir_->status(rest);
      if (!status) return COPY_UNREADABLE;
      if (!*status) return COPY_MISSING;
      st = **status;
    } else {
      const auto status = support::foreign_link_status(std::string(stored));
      if (!status) return COPY_UNREADABLE;
      if (!*status) return COPY_MISSING;
      st = **status;
    }
    if (!S_ISREG(st.st_mode) || !root_) return COPY_UNREADABLE;
    if (folder_length == 0 || joined_length(folder_length, name.size()) >= PATH_MAX) {
      const auto path = resolved_by_system(std::string(stored));
      if (!path || !resolved_within(*path, root_->native())) return COPY_UNREADABLE;
    }
    return static_cast<std::uint64_t>(st.st_size) == row.size_bytes ? COPY_PRESENT : COPY_CHANGED;
  }

 private:
  // The length of the folder's resolution when it lies below the root
  // through plain folders; else 0.
  std::size_t below_root(std::string_view folder) {
    if (folder == given_) return root_->native().size();
    if (under_.empty() || !folder.starts_with(under_)) return 0;
    const auto [parent, name] = split_last(folder);
    if (name.empty() || name == "." || name == ".." || parent.empty()) return 0;
    const std::size_t base = below_root(parent);
    const std::size_t length = joined_length(base, name.size());
    return base > 0 && length < PATH_MAX && plain_folders(parent).contains(name) ? length : 0;
  }

  // The names of the plain folders (not links) in `folder`, from its
  // listing (none when it cannot be read).
  const std::unordered_set<std::string, TextHash, std::equal_to<>>& plain_folders(std::string_view folder) {
    auto [it, fresh] = listings_.try_emplace(folder);
    if (!fresh) return it->second;
    if (auto entries = support::list_foreign_folder(std::string(folder), kListingLimit)) {
      for (const auto& e : *entries) {
        if (e.type == support::BeneathEntryType::folder) it->second.emplace(e.name);
      }
    }
    return it->second;
  }

  const std::optional<std::filesystem::path>& root_;  // resolved; none: it cannot be
  std::string given_;  // the root as given, without separators at its end
  std::string under_;  // given_ with one separator; empty: no folder lies below the root by listings
  std::optional<support::BeneathDir> root_dir_;  // the resolved root; none: every copy is read by its own path
  std::unordered_map<std::string_view, std::unordered_set<std::string, TextHash, std::equal_to<>>> listings_;
};

}  // namespace

std::string_view observe_stored_copy_state(const std::filesystem::path& warehouse_root,
                                           const bdl::LibraryCopyEvidence& row) {
  return observe_with_root(resolved_root(warehouse_root), row);
}

CopyStates::Slots CopyStates::slots_of(const std::vector<bdl::LibraryCopyEvidence>& rows) {
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(rows.size());
  Slots slots(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    slots[i] = first.try_emplace(rows[i].copy_id, static_cast<std::uint32_t>(i)).first->second;
  }
  if (first.size() == rows.size()) slots.clear();
  return slots;
}

CopyStates::CopyStates(const std::vector<bdl::LibraryCopyEvidence>& rows, std::vector<std::string_view> seen,
                       Slots slots)
    : first_(rows.data()), slots_(std::move(slots)), states_(std::move(seen)) {
  // The last row of a copy id gives the state of all of them.
  for (std::size_t i = 0; i < slots_.size(); ++i) states_[slots_[i]] = states_[i];
}

CopyStates observe_copy_states(const std::filesystem::path& warehouse_root,
                               const std::vector<bdl::LibraryCopyEvidence>& rows, const CopyStates::Slots* slots) {
  const auto root = resolved_root(warehouse_root);
  ListLook look(warehouse_root, root);
  std::vector<std::string_view> seen;
  seen.reserve(rows.size());
  for (const auto& row : rows) seen.push_back(look.observe(row));
  return CopyStates(rows, std::move(seen), slots ? *slots : CopyStates::slots_of(rows));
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
  Value v = object_with_room(10);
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
