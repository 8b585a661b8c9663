#include "orchestrator/directory_tree.h"
#include "support/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when leaving scope.
class TreeFd {
 public:
  explicit TreeFd(int fd) : fd_(fd) {}
  TreeFd(const TreeFd&) = delete;
  TreeFd& operator=(const TreeFd&) = delete;
  ~TreeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's errno (0 when it succeeded).
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;  // owned, or -1
};

// The type of `name` inside `folder` as the listing reports it, asking the
// file system (without following a link) only when the listing does not say.
TreeEntryType entry_type_of(const dirent& entry, const fs::path& folder) {
  switch (entry.d_type) {
    case DT_DIR: return TreeEntryType::folder;
    case DT_REG: return TreeEntryType::regular;
    case DT_LNK: return TreeEntryType::link;
    case DT_UNKNOWN: break;
    default: return TreeEntryType::other;
  }
  struct stat st {};
  if (::lstat((folder / entry.d_name).c_str(), &st) != 0) return TreeEntryType::other;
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
    entries.push_back(TreeEntry{std::string(name), entry_type_of(*entry, folder)});
  }
}

std::expected<void, IoError> remove_tree_recursively(const fs::path& folder) {
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (auto removed = support::remove_tree_beneath(parent, folder.filename().string()); !removed)
    return std::unexpected(io_error_from(removed.error()));
  return {};
}

std::expected<void, IoError> remove_directory_tree(const fs::path& folder, const RecursiveRemoval& remove) {
  auto removed = remove(folder);
  if (removed) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  std::vector<fs::path> folders{folder};
  while (!folders.empty()) {
    const fs::path current = std::move(folders.back());
    folders.pop_back();
    struct stat own {};
    // A folder that cannot be listed, written or searched holds its entries.
    if (::lstat(current.c_str(), &own) == 0 && S_ISDIR(own.st_mode) && (own.st_mode & S_IRWXU) != S_IRWXU) {
      ::chmod(current.c_str(), (own.st_mode & 07777) | S_IRWXU);
    }
    auto entries = list_folder_entries(current);
    if (!entries) return std::unexpected(entries.error());
    for (const TreeEntry& entry : *entries) {
      if (entry.type == TreeEntryType::folder) folders.push_back(current / entry.name);
    }
  }
  return remove(folder);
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

std::expected<void, IoError> copy_file_keeping_times(const fs::path& source, const fs::path& target) {
  auto from = support::BeneathDir::open_root(source.parent_path());
  if (!from) return std::unexpected(io_error_from(from.error()));
  auto to = support::BeneathDir::open_root(target.parent_path());
  if (!to) return std::unexpected(io_error_from(to.error()));
  return copy_file_between(*from, source.filename().string(), *to, target.filename().string());
}

std::expected<void, IoError> copy_directory_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(io_error_from_errno("create", target, ec.value()));
  auto from = support::BeneathDir::open_root(source);
  if (!from) return std::unexpected(io_error_from(from.error()));
  auto to = support::BeneathDir::open_root(target);
  if (!to) return std::unexpected(io_error_from(to.error()));
  return copy_tree_between(*from, *to);
}

std::expected<void, IoError> write_whole_file(const fs::path& path, std::string_view bytes) {
  TreeFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return std::unexpected(io_error_from_errno("create", path, errno));
  if (const int error = support::write_all(file.get(), bytes); error != 0) {
    return std::unexpected(io_error_from_errno("write", path, error));
  }
  if (const int code = file.close(); code != 0) return std::unexpected(io_error_from_errno("write", path, code));
  return {};
}

}  // namespace qor::orchestrator
