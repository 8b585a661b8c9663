#include "acquisition/library_view/copy_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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

// The names the warehouse root holds, so that a copy under a name it does
// not hold is known to be missing without a lookup of its own (a lookup that
// fails costs several microseconds, and far more on file systems that keep
// no record of names they did not find). Only for a root whose file system
// matches names byte for byte: ext4, XFS, Btrfs, F2FS and tmpfs, and not a
// folder marked to fold case. None when the root cannot be listed, is not
// such a folder, or holds more than `max_names` names.
class RootNames {
 public:
  static std::optional<RootNames> list(const std::filesystem::path& root, std::size_t max_names) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = nullptr;
    struct Closer {
      int& fd;
      DIR*& dir;
      ~Closer() {
        if (dir) ::closedir(dir);
        else ::close(fd);
      }
    } closer{fd, dir};
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return std::nullopt;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case F2FS_SUPER_MAGIC:
      case TMPFS_MAGIC:
        break;
      default:
        return std::nullopt;
    }
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      if (flags & FS_CASEFOLD_FL) return std::nullopt;
    } else if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL) {
      return std::nullopt;
    }
    dir = ::fdopendir(fd);
    if (!dir) return std::nullopt;
    RootNames names;
    names.prefix_ = root.native();
    if (names.prefix_.empty()) return std::nullopt;
    if (names.prefix_.back() != '/') names.prefix_ += '/';
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (names.held_.size() >= max_names) return std::nullopt;
      names.held_.emplace(entry->d_name);
    }
    if (errno != 0) return std::nullopt;
    return names;
  }

  // True when `path` names something under a name in the root that the root
  // did not hold when listed: its lookup would fail at that name with
  // ENOENT, given that a lookup of such a name did (the folders on the way
  // can be searched). Paths a lookup would refuse before that (too long, a
  // name too long, a NUL) are never taken.
  bool not_held(const std::string& path) const {
    if (path.size() <= prefix_.size() || path.size() >= PATH_MAX || !path.starts_with(prefix_)) return false;
    const std::string_view rest = std::string_view(path).substr(prefix_.size());
    const std::string_view name = rest.substr(0, rest.find('/'));
    if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
    if (path.find('\0') != std::string::npos) return false;
    return !held_.contains(std::string(name));
  }

 private:
  std::string prefix_;  // the root's path as given, ending in '/'
  std::unordered_set<std::string> held_;
};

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
  std::vector<std::string_view> seen(rows.size());
  // Copies under item folders the root no longer holds are missing: one
  // listing of the root stands in for their lookups, once one such lookup
  // has shown that it fails as the listing says.
  constexpr std::size_t kListFrom = 64;
  std::optional<RootNames> names;
  if (rows.size() >= kListFrom) names = RootNames::list(warehouse_root, 4 * rows.size() + 1024);
  if (names) {
    auto probe = std::ranges::find_if(rows, [&](const auto& row) { return names->not_held(row.stored_path); });
    if (probe == rows.end() || observe_with_root(root, *probe) != COPY_MISSING) names.reset();
  }
  // Each look is one or a few system calls that wait on nothing but the
  // kernel; a large library spreads them over a few threads.
  auto observe = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      seen[i] = names && names->not_held(rows[i].stored_path) ? COPY_MISSING : observe_with_root(root, rows[i]);
    }
  };
  constexpr std::size_t kRowsPerThread = 2048;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t parts = std::clamp<std::size_t>(rows.size() / kRowsPerThread, 1, kMaxThreads);
  const std::size_t step = (rows.size() + parts - 1) / parts;
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t from = part * step;
    const std::size_t to = std::min(rows.size(), from + step);
    try {
      helpers.emplace_back(observe, from, to);
    } catch (const std::system_error&) {
      observe(from, to);  // no thread to be had: look here
    }
  }
  observe(0, std::min(rows.size(), step));
  for (auto& helper : helpers) helper.join();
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
