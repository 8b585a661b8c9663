#include "support/fs/beneath_look.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>

namespace qor::support {

namespace {

BeneathError look_error(const char* operation, const std::filesystem::path& path, int error_number) {
  return BeneathError{error_number, std::string(operation) + " " + path.string() + ": " + std::strerror(error_number)};
}

BeneathEntryType type_of(mode_t mode) {
  if (S_ISDIR(mode)) return BeneathEntryType::folder;
  if (S_ISREG(mode)) return BeneathEntryType::regular;
  if (S_ISLNK(mode)) return BeneathEntryType::link;
  return BeneathEntryType::other;
}

BeneathEntryType entry_type(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return BeneathEntryType::folder;
    case DT_REG: return BeneathEntryType::regular;
    case DT_LNK: return BeneathEntryType::link;
    case DT_UNKNOWN: break;
    default: return BeneathEntryType::other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return BeneathEntryType::other;
  return type_of(st.st_mode);
}

// The number of names in `relative` when each is a plain one (no "", ".",
// ".."), so that a path of them names what the names say; 0 otherwise.
std::size_t plain_names(std::string_view relative) {
  std::size_t count = 0;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return 0;
    ++count;
    if (slash == std::string_view::npos) return count;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

std::expected<std::vector<BeneathEntry>, BeneathError> list_bounded(const BeneathDir& folder,
                                                                    std::size_t max_entries) {
  // A fresh open of the folder: a duplicate would share its read offset
  // with every other listing of the same folder.
  const int copy = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(look_error("list", folder.path(), errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(look_error("list", folder.path(), error));
  }
  std::vector<BeneathEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return std::unexpected(look_error("list", folder.path(), error));
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entries.size() == max_entries) {
      ::closedir(dir);
      return std::unexpected(BeneathError{
          EFBIG, "list " + folder.path().string() + ": more than " + std::to_string(max_entries) + " entries"});
    }
    entries.push_back(BeneathEntry{std::string(name), entry_type(folder.fd(), entry->d_name, entry->d_type)});
  }
}

BeneathLook::BeneathLook(const BeneathDir& root) : root_(root) {
  auto entries = root.list();
  if (!entries) return;
  for (auto& entry : *entries) {
    if (entry.type == BeneathEntryType::folder) root_folders_.insert(std::move(entry.name));
  }
}

std::expected<std::optional<struct stat>, BeneathError> BeneathLook::status(std::string_view relative) {
  const std::size_t names = plain_names(relative);
  if (names == 0 || relative.size() >= PATH_MAX) return root_.status(relative);
  if (names > 1 && !root_folders_.contains(relative.substr(0, relative.find('/')))) return root_.status(relative);
  int folder = root_.fd();
  std::string_view name = relative;  // a name of the root, or "<first folder>/<name>"
  if (names > 2) {
    const std::size_t last = relative.rfind('/');
    const std::string_view parent = relative.substr(0, last);
    auto opened = deeper_.find(parent);
    if (opened == deeper_.end()) {
      auto made = root_.open_folder(parent);
      if (!made) return root_.status(relative);
      if (deeper_.size() == kMaxDeeper) deeper_.clear();
      opened = deeper_.emplace(std::string(parent), std::move(*made)).first;
    }
    folder = opened->second.fd();
    name = relative.substr(last + 1);
  }
  char text[PATH_MAX];
  name.copy(text, name.size());
  text[name.size()] = '\0';
  struct stat st {};
  if (::fstatat(folder, text, &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return root_.status(relative);
}

}  // namespace qor::support
