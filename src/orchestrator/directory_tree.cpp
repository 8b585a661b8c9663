#include "orchestrator/directory_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

// The type of an entry of the open folder `folder_fd` as the listing reports
// it, asking the file system (without following a link) only when the
// listing does not say.
TreeEntryType entry_type_of(const dirent& entry, int folder_fd) {
  switch (entry.d_type) {
    case DT_DIR: return TreeEntryType::folder;
    case DT_REG: return TreeEntryType::regular;
    case DT_LNK: return TreeEntryType::link;
    case DT_UNKNOWN: break;
    default: return TreeEntryType::other;
  }
  struct stat st {};
  if (::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return TreeEntryType::other;
  if (S_ISDIR(st.st_mode)) return TreeEntryType::folder;
  if (S_ISREG(st.st_mode)) return TreeEntryType::regular;
  if (S_ISLNK(st.st_mode)) return TreeEntryType::link;
  return TreeEntryType::other;
}

std::expected<void, IoError> copy_file_bytes(int from, int to, const fs::path& source) {
  // copy_file_range keeps the bytes in the kernel (or shares extents); a file
  // system that cannot do it falls back to plain reads and writes.
  for (;;) {
    const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (moved == 0) return {};
    if (moved > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return std::unexpected(io_error_from_errno("copy", source, errno));
  }
  std::array<char, 65'536> chunk{};
  for (;;) {
    const ssize_t got = ::read(from, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(io_error_from_errno("read", source, errno));
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, chunk.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return std::unexpected(io_error_from_errno("write", source, put < 0 ? errno : EIO));
      done += put;
    }
  }
}

// Gives the folder `name` of the open folder `parent_fd` its owner's read,
// write and search permission when it lacks any of them. AT_SYMLINK_NOFOLLOW
// makes the change refuse a link, even one swapped in after the look.
void give_owner_access(int parent_fd, const char* name) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return;
  (void)::fchmodat(parent_fd, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

std::expected<std::vector<TreeEntry>, IoError> list_folder_entries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(io_error_from_errno("list", folder, errno));
  std::vector<TreeEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return std::unexpected(io_error_from_errno("list", folder, code));
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(TreeEntry{std::string(name), entry_type_of(*entry, ::dirfd(dir))});
  }
}

std::expected<support::BeneathDir, support::BeneathError> open_folder_below(const fs::path& root,
                                                                             std::string_view relative) {
  auto opened = support::BeneathDir::open_root(root);
  if (!opened) return opened;
  return opened->open_folder(relative);
}

std::expected<void, IoError> remove_tree_recursively(const support::BeneathDir& parent, std::string_view name) {
  if (auto removed = parent.remove_tree(name); !removed) return std::unexpected(io_error_from(removed.error()));
  return {};
}

std::expected<void, IoError> remove_directory_tree(const support::BeneathDir& parent, std::string_view name,
                                                   const RecursiveRemoval& remove) {
  if (remove(parent, name)) return {};
  auto there = parent.status(name);
  if (!there || !there->has_value()) return {};
  const std::string own(name);
  give_owner_access(parent.fd(), own.c_str());
  auto top = parent.open_folder(name);
  if (!top) return std::unexpected(io_error_from(top.error()));
  // Folders still to visit, relative to `top`: each is opened from `top`
  // name by name when its turn comes, so a wide tree holds no descriptors.
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string relative = std::move(folders.back());
    folders.pop_back();
    auto current = top->open_folder(relative);
    if (!current) return std::unexpected(io_error_from(current.error()));
    auto entries = current->list();
    if (!entries) return std::unexpected(io_error_from(entries.error()));
    for (const support::BeneathEntry& entry : *entries) {
      if (entry.type != support::BeneathEntryType::folder) continue;
      give_owner_access(current->fd(), entry.name.c_str());
      folders.push_back(relative.empty() ? entry.name : relative + "/" + entry.name);
    }
  }
  return remove(parent, name);
}

std::expected<void, IoError> remove_directory_tree(const fs::path& folder) {
  const fs::path named = folder.filename().empty() ? folder.parent_path() : folder;
  auto parent = support::BeneathDir::open_root(named.has_parent_path() ? named.parent_path() : fs::path("."));
  if (!parent) {
    if (parent.error().error_number == ENOENT) return {};
    return std::unexpected(io_error_from(parent.error()));
  }
  return remove_directory_tree(*parent, named.filename().string());
}

std::expected<void, IoError> copy_file_between(const support::BeneathDir& from_dir, std::string_view from,
                                               const support::BeneathDir& to_dir, std::string_view to) {
  auto source = from_dir.open_for_reading(from);
  if (!source) return std::unexpected(io_error_from(source.error()));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0)
    return std::unexpected(io_error_from_errno("examine", from_dir.path() / std::string(from), errno));
  auto target = to_dir.open_for_writing(to, 0600);
  if (!target) return std::unexpected(io_error_from(target.error()));
  const fs::path target_path = to_dir.path() / std::string(to);
  if (auto copied = copy_file_bytes(source->get(), target->get(), from_dir.path() / std::string(from)); !copied)
    return copied;
  const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
  if (::fchmod(target->get(), st.st_mode & 07777) != 0)
    return std::unexpected(io_error_from_errno("chmod", target_path, errno));
  if (::futimens(target->get(), times.data()) != 0)
    return std::unexpected(io_error_from_errno("set times of", target_path, errno));
  if (const int code = target->close(); code != 0) return std::unexpected(io_error_from_errno("close", target_path, code));
  return {};
}

std::expected<void, IoError> copy_tree_between(const support::BeneathDir& source, const support::BeneathDir& target) {
  auto entries = source.list();
  if (!entries) return std::unexpected(io_error_from(entries.error()));
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type == support::BeneathEntryType::folder) {
      auto from = source.open_folder(entry.name);
      if (!from) return std::unexpected(io_error_from(from.error()));
      auto to = target.make_folders(entry.name);
      if (!to) return std::unexpected(io_error_from(to.error()));
      if (auto copied = copy_tree_between(*from, *to); !copied) return copied;
    } else if (entry.type == support::BeneathEntryType::regular) {
      if (auto copied = copy_file_between(source, entry.name, target, entry.name); !copied) return copied;
    }
  }
  return {};
}

}  // namespace qor::orchestrator
