#include "distribution/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "distribution/atomic_write.h"
#include "distribution/documents.h"
#include "distribution/file_io.h"
#include "distribution/paths.h"
#include "distribution/settings.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

// Lists the names in a folder; errors carry the system's text.
Result<std::vector<std::string>> list_folder(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(os_error_text(errno, path));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(os_error_text(err, path));
  return names;
}

}  // namespace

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

  const fs::path marker_path = root / kMarkerFile;
  struct stat st;
  if (::stat(marker_path.c_str(), &st) == 0) {
    auto bytes = read_whole_file(marker_path);
    if (!bytes) return std::unexpected(bytes.error());
    const auto marker = parse_marker(*bytes);
    if (!marker || marker->schema_version != kSchemaVersion || marker->product != kProduct) {
      return std::unexpected(Error("invalid_install_marker"));
    }
    return InstallLayout{root, trust_key};
  }
  if (!create) return std::unexpected(Error("unowned_install_root"));

  // A folder that holds anything is never adopted.
  if (::stat(root.c_str(), &st) == 0) {
    auto names = list_folder(root);
    if (!names) return std::unexpected(names.error());
    if (!names->empty()) return std::unexpected(Error("unowned_install_root"));
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(os_error_text(ec.value(), root));
  if (auto w = write_text_atomic(marker_path, write_marker_text(new_marker()), current_write_facts()); !w) {
    return std::unexpected(w.error());
  }
  return InstallLayout{root, trust_key};
}

Result<FileLock> lock_file(const InstallLayout& layout, std::string_view name) {
  auto path = join_release_path(layout.root, name);
  if (!path) return std::unexpected(path.error());
  auto lock = FileLock::try_acquire(path->string(), /*follow_links=*/false);
  if (lock) return std::move(*lock);
  if (lock.error().kind == platform::FileLockError::Kind::busy) return std::unexpected(Error("installation_busy"));
  return std::unexpected(os_error_text(lock.error().error_number, *path));
}

Result<void> check_owned_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno, path));
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error("owned_tree_is_link"));
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = list_folder(path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto r = check_owned_tree(path / name); !r) return r;
  }
  return {};
}

}  // namespace qor::dist
