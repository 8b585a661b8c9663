#include "acquisition/library_view/copy_state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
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

std::optional<std::string> resolved_by_system(const std::string& path) {
  auto resolved = canonical_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved).string();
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

// A resolved folder and a name in it, resolved.
std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path != "/") path += '/';
  path += name;
  return path;
}

// Hashing of texts that looks up by view, without making a string per lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The resolved folders of one list of copies, each resolved once. A folder
// under the root as given is its parent's resolution plus its name when the
// parent's listing shows a folder (not a link) by that name, so a copy in an
// item folder costs one metadata read and each item folder a listing entry;
// any other folder, and any case the listing cannot settle, is resolved by
// the system. Either way the text is the one the system's resolution gives.
// Everything is seen at the time of the call: nothing is kept past it.
class FolderResolutions {
 public:
  // `copies`: about how many folders the call will resolve.
  FolderResolutions(const std::filesystem::path& warehouse_root, const std::optional<std::filesystem::path>& root,
                    std::size_t copies) {
    if (!root) return;
    resolved_.reserve(copies + 1);
    const std::string text = std::string(warehouse_root.c_str()) + "/";
    const std::string given(split_last(text).first);  // without separators at its end
    if (given.empty()) return;
    under_ = given == "/" ? given : given + "/";
    resolved_.emplace(given, root->string());
  }

  // The resolution of `folder`, none when it cannot be resolved.
  const std::optional<std::string>& of(std::string_view folder) {
    auto it = resolved_.find(folder);
    if (it == resolved_.end()) it = resolved_.emplace(std::string(folder), resolve(folder)).first;
    return it->second;
  }

 private:
  std::optional<std::string> resolve(std::string_view folder) {
    const auto system = [&] { return resolved_by_system(std::string(folder)); };
    if (under_.empty() || !folder.starts_with(under_)) return system();
    const auto [parent, name] = split_last(folder);
    if (name.empty() || name == "." || name == ".." || parent.empty()) return system();
    const auto& base = of(parent);
    if (!base) return system();
    const auto& entries = listing(parent);
    const auto entry = entries.find(name);
    if (entry == entries.end() || entry->second != DT_DIR) return system();
    std::string path = joined(*base, name);
    if (path.size() >= PATH_MAX) return system();  // the system's resolution refuses it
    return path;
  }

  // The names in `folder` with their kinds (empty when it cannot be read).
  const TextMap<unsigned char>& listing(std::string_view folder) {
    auto it = listings_.find(folder);
    if (it != listings_.end()) return it->second;
    it = listings_.try_emplace(std::string(folder)).first;
    if (DIR* dir = ::opendir(it->first.c_str())) {
      while (const dirent* e = ::readdir(dir)) it->second.emplace(e->d_name, e->d_type);
      ::closedir(dir);
    }
    return it->second;
  }

  std::string under_;  // the root's text up to and with a separator; empty: no folder is resolved by listings
  TextMap<std::optional<std::string>> resolved_;  // folder text -> its resolution
  TextMap<TextMap<unsigned char>> listings_;      // folder text -> name -> kind
};

// True when the resolved `path` is the resolved `root` or lies below it.
bool resolved_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// observe_with_root, each row's folder resolved through `folders`.
std::string_view observe_in_folders(const std::optional<std::filesystem::path>& root, FolderResolutions& folders,
                                    const bdl::LibraryCopyEvidence& row) {
  const std::string_view stored(row.stored_path.c_str());  // the system sees the text up to a NUL
  struct stat st {};
  if (::lstat(stored.data(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? COPY_MISSING : COPY_UNREADABLE;
  }
  if (!S_ISREG(st.st_mode)) return COPY_UNREADABLE;
  if (!root) return COPY_UNREADABLE;
  const auto [folder, name] = split_last(stored);
  std::optional<std::string> path;
  if (!folder.empty()) {
    if (const auto& base = folders.of(folder)) path = joined(*base, name);
  }
  if (!path || path->size() >= PATH_MAX) path = resolved_by_system(std::string(stored));
  if (!path || !resolved_within(*path, root->native())) return COPY_UNREADABLE;
  return static_cast<std::uint64_t>(st.st_size) == row.size_bytes ? COPY_PRESENT : COPY_CHANGED;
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
  FolderResolutions folders(warehouse_root, root, rows.size());
  std::vector<std::string_view> seen;
  seen.reserve(rows.size());
  for (const auto& row : rows) seen.push_back(observe_in_folders(root, folders, row));
  return CopyStates(rows, std::move(seen));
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
