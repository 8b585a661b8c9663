#include "support/fs/beneath_look.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// The names of `relative` when each is a plain one (no "", ".", ".."), so a
// path of them names what the names say; nothing otherwise.
std::optional<std::vector<std::string_view>> plain_names(std::string_view relative) {
  std::vector<std::string_view> names;
  if (relative.empty()) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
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
  const auto names = plain_names(relative);
  if (!names || (names->size() > 1 && !root_folders_.contains(std::string(names->front())))) {
    return root_.status(relative);
  }
  int folder = root_.fd();
  std::string name(relative);  // a name of the root, or "<first folder>/<name>"
  if (names->size() > 2) {
    const std::string parent(relative.substr(0, relative.size() - names->back().size() - 1));
    auto opened = deeper_.find(parent);
    if (opened == deeper_.end()) {
      auto made = root_.open_folder(parent);
      if (!made) return root_.status(relative);
      if (deeper_.size() == kMaxDeeper) deeper_.clear();
      opened = deeper_.emplace(parent, std::move(*made)).first;
    }
    folder = opened->second.fd();
    name = std::string(names->back());
  }
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return root_.status(relative);
}

}  // namespace qor::support
