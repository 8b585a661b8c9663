#include "distribution/layout.h"

#include <limits>

#include "support/fs/foreign_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "distribution/atomic_write.h"
#include "distribution/documents.h"
#include "distribution/file_io.h"
#include "distribution/paths.h"
#include "distribution/settings.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

Result<InstallLayout> make_layout(support::BeneathDir tree, const fs::path& root, const Bytes32& trust_key) {
  return InstallLayout{root, trust_key, std::make_shared<const support::BeneathDir>(std::move(tree))};
}

}  // namespace

Result<InstallLayout> layout_of_folder(const fs::path& root, const Bytes32& trust_key) {
  auto tree = support::BeneathDir::open_root(root);
  if (!tree) return std::unexpected(os_error_text(tree.error().error_number, root));
  return make_layout(std::move(*tree), root, trust_key);
}

Result<InstallLayout> open_install_root(const fs::path& root, bool create) {
  return open_layout(root, create, built_in_trust_key());
}

Result<InstallLayout> open_layout(const fs::path& root, bool create, const Bytes32& trust_key) {
  // A folder directly below the file-system root is the shallowest root
  // accepted; the file-system root itself never is, however it is spelt
  // ("/.", "/tmp/..", "//"). The shape is judged on the lexical form only:
  // the root stays exactly as given.
  const fs::path shape = root.lexically_normal();
  if (!shape.is_absolute() || shape.relative_path().empty() || !shape.has_parent_path()) {
    return std::unexpected(Error("invalid_install_root"));
  }
  for (fs::path p = root;; p = p.parent_path()) {
    if (entry_kind_nofollow(p) == EntryKind::link) return std::unexpected(Error("install_root_is_link"));
    if (p == p.parent_path()) break;
  }

  // The root is opened once; the marker and everything after it is reached
  // below that folder, so nothing swapped in on the way is followed.
  std::optional<support::BeneathDir> tree;
  if (auto opened = support::BeneathDir::open_root(root)) {
    tree = std::move(*opened);
  } else if (opened.error().error_number != ENOENT) {
    return std::unexpected(os_error_text(opened.error().error_number, root));
  }
  const fs::path marker_path = root / kMarkerFile;
  if (tree) {
    auto status = tree->status(kMarkerFile);
    if (!status) return std::unexpected(beneath_error_text(status.error(), marker_path));
    if (*status) {
      auto bytes = read_below(*tree, marker_path, kMaxStateDocumentBytes);
      if (!bytes) return std::unexpected(bytes.error());
      const auto marker = parse_marker(*bytes);
      if (!marker || marker->schema_version != kSchemaVersion || marker->product != kProduct) {
        return std::unexpected(Error("invalid_install_marker"));
      }
      return make_layout(std::move(*tree), root, trust_key);
    }
  }
  if (!create) return std::unexpected(Error("unowned_install_root"));

  // A folder that holds anything is never adopted.
  if (tree) {
    auto names = tree->list();
    if (!names) return std::unexpected(os_error_text(names.error().error_number, root));
    if (!names->empty()) return std::unexpected(Error("unowned_install_root"));
  } else {
    // The root itself is the one folder made by its path (with its missing
    // parents); its ancestors were just found free of links.
    auto made = support::open_or_make_root(root);
    if (!made) return std::unexpected(os_error_text(made.error().error_number, root));
    tree = std::move(*made);
  }
  if (auto w = write_text_atomic(*tree, marker_path, write_marker_text(new_marker()), current_write_facts()); !w) {
    return std::unexpected(w.error());
  }
  return make_layout(std::move(*tree), root, trust_key);
}

Result<FileLock> lock_file(const InstallLayout& layout, std::string_view name) {
  auto path = join_release_path(layout.root, name);
  if (!path) return std::unexpected(path.error());
  // The installation root holds many names, so its own flock is shared; the
  // lock file is taken by the one rule for lock files (platform/file_lock.h).
  auto lock = FileLock::try_acquire(
      *layout.tree, name,
      FileLock::Spec{.offset = 0,
                     .length = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()),
                     .folder = FileLock::FolderHold::shared});
  if (lock) return std::move(*lock);
  if (lock.error().kind == platform::FileLockError::Kind::busy) return std::unexpected(Error("installation_busy"));
  return std::unexpected(os_error_text(lock.error().error_number, *path));
}

Result<void> check_owned_tree(const fs::path& path) {
  auto status = support::foreign_link_status(path);
  if (!status) return std::unexpected(os_error_text(status.error().error_number, path));
  if (!*status) return std::unexpected(os_error_text(ENOENT, path));
  const struct stat& st = **status;
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error("owned_tree_is_link"));
  if (!S_ISDIR(st.st_mode)) return {};
  auto folder = support::BeneathDir::open_root(path);
  if (!folder) return std::unexpected(os_error_text(folder.error().error_number, path));
  auto entries = folder->list();
  if (!entries) return std::unexpected(os_error_text(entries.error().error_number, path));
  for (const support::BeneathEntry& entry : *entries) {
    if (auto r = check_owned_tree(path / entry.name); !r) return r;
  }
  return {};
}

}  // namespace qor::dist
