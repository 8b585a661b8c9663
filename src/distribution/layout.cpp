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

// Whether the entry at `path` itself is a symbolic link, judged without
// following it. For the root the caller names and its ancestors only: they
// lie outside the tree, so they are looked at by path.
bool is_named_link(const fs::path& path) {
  auto st = support::foreign_link_status(path);
  return st && *st && S_ISLNK((*st)->st_mode);
}

// Each entry of `folder` (named `path` in messages) and, below each real
// folder, its entries: the first link met is "owned_tree_is_link".
Result<void> check_folder_holds_no_link(const support::BeneathDir& folder, const fs::path& path) {
  auto entries = folder.list();
  if (!entries) return std::unexpected(os_error_text(entries.error().error_number, path));
  for (const support::BeneathEntry& entry : *entries) {
    const fs::path entry_path = path / entry.name;
    auto st = folder.entry_status(entry.name);
    if (!st) return std::unexpected(os_error_text(st.error().error_number, entry_path));
    if (S_ISLNK(st->st_mode)) return std::unexpected(Error("owned_tree_is_link"));
    if (!S_ISDIR(st->st_mode)) continue;
    auto inner = folder.open_folder(entry.name);
    if (!inner) return std::unexpected(beneath_error_text(inner.error(), entry_path));
    if (auto r = check_folder_holds_no_link(*inner, entry_path); !r) return r;
  }
  return {};
}

}  // namespace

Result<InstallLayout> layout_of_folder(const support::RootName& root, const Bytes32& trust_key) {
  auto tree = support::BeneathDir::open_root(root);
  if (!tree) return std::unexpected(os_error_text(tree.error().error_number, root.path()));
  return make_layout(std::move(*tree), root.path(), trust_key);
}

Result<InstallLayout> open_install_root(const support::RootName& root, bool create) {
  return open_layout(root, create, built_in_trust_key());
}

Result<InstallLayout> open_layout(const support::RootName& named, bool create, const Bytes32& trust_key) {
  const fs::path& root = named.path();
  // A folder directly below the file-system root is the shallowest root
  // accepted; the file-system root itself never is, however it is spelt
  // ("/.", "/tmp/..", "//"). The shape is judged on the lexical form only:
  // the root stays exactly as given.
  const fs::path shape = root.lexically_normal();
  if (!shape.is_absolute() || shape.relative_path().empty() || !shape.has_parent_path()) {
    return std::unexpected(Error("invalid_install_root"));
  }
  for (fs::path p = root;; p = p.parent_path()) {
    if (is_named_link(p)) return std::unexpected(Error("install_root_is_link"));
    if (p == p.parent_path()) break;
  }

  // The root is opened once; the marker and everything after it is reached
  // below that folder, so nothing swapped in on the way is followed.
  std::optional<support::BeneathDir> tree;
  if (auto opened = support::BeneathDir::open_root(named)) {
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
    auto made = support::open_or_make_root(named);
    if (!made) return std::unexpected(os_error_text(made.error().error_number, root));
    tree = std::move(*made);
  }
  if (auto w = write_text_atomic(*tree, marker_path, write_marker_text(new_marker()), current_write_facts()); !w) {
    return std::unexpected(w.error());
  }
  return make_layout(std::move(*tree), root, trust_key);
}

namespace {

// The byte of the installation root that stands for each lock file.
std::optional<std::uint64_t> root_byte_of(std::string_view name) {
  if (name == kOperationLock) return 0;
  if (name == kRunningLock) return 1;
  return std::nullopt;
}

}  // namespace

Result<FileLock> lock_file(const InstallLayout& layout, std::string_view name) {
  auto path = join_release_path(*layout.tree, layout.root, name);
  if (!path) return std::unexpected(path.error());
  const auto root_byte = root_byte_of(name);
  if (!root_byte) return std::unexpected(os_error_text(EINVAL, *path));
  // The installation root holds many names, so its own flock is shared; the
  // lock file is taken by the one rule for lock files (platform/file_lock.h).
  auto lock = platform::NameLock::try_acquire(
      *layout.tree, name,
      platform::NameLock::Spec{.offset = 0,
                               .length = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()),
                               .folder = platform::NameLock::FolderHold::shared});
  const auto refused = [&](const platform::FileLockError& e) {
    if (e.kind == platform::FileLockError::Kind::busy) return Error("installation_busy");
    return os_error_text(e.error_number, *path);
  };
  if (!lock) return std::unexpected(refused(lock.error()));
  auto root = platform::HeldLock::claim_folder_byte(*layout.tree, *root_byte);
  if (!root) return std::unexpected(refused(root.error()));
  return FileLock{std::move(*lock), std::move(*root)};
}

Result<void> check_owned_tree(const support::BeneathDir& tree, const fs::path& path) {
  auto name = below(tree, path);
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return check_folder_holds_no_link(tree, path);
  auto status = tree.status(*name);
  if (!status) {
    if (status.error().is_link()) return std::unexpected(Error("owned_tree_is_link"));
    return std::unexpected(os_error_text(status.error().error_number, path));
  }
  if (!*status) return std::unexpected(os_error_text(ENOENT, path));
  const struct stat& st = **status;
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error("owned_tree_is_link"));
  if (!S_ISDIR(st.st_mode)) return {};
  auto folder = tree.open_folder(*name);
  if (!folder) return std::unexpected(beneath_error_text(folder.error(), path));
  return check_folder_holds_no_link(*folder, path);
}

}  // namespace qor::dist
