/*
 * Answers metadata queries for many names below one root with few system calls. The constructor
 * records which root entries are real folders, and status uses that record to decide whether a
 * direct fstatat is allowed. Whatever the short route cannot settle goes to the root's own status,
 * which then supplies the answer or the error.
 */
#include "support/fs/beneath_look.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>

namespace qor::support {

namespace {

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

BeneathLook::BeneathLook(const BeneathDir& root) : root_(root) {
  auto entries = root.list();
  if (!entries) return;
  for (auto& entry : *entries) {
    if (entry.type == BeneathEntryType::folder) root_folders_.insert(std::move(entry.name));
  }
}

std::expected<std::optional<struct stat>, BeneathError> BeneathLook::status(std::string_view relative) {
  const std::size_t names = plain_names(relative);
  // The length limit also guarantees room for the terminating NUL in the buffer below.
  if (names == 0 || relative.size() >= PATH_MAX) return root_.status(relative);
  if (names > 1 && !root_folders_.contains(relative.substr(0, relative.find('/')))) return root_.status(relative);
  int folder = root_.fd();
  std::string_view name = relative;  // a name of the root, or "<first folder>/<name>"
  // "a/b" is looked at straight from the root, while "a/b/c" opens "a/b" and looks up "c" there.
  if (names > 2) {
    const std::size_t last = relative.rfind('/');
    const std::string_view parent = relative.substr(0, last);
    auto opened = deeper_.find(parent);
    if (opened == deeper_.end()) {
      auto made = root_.open_folder(parent);
      if (!made) return root_.status(relative);
      // Dropping the cache closes its descriptors; no iterator into it is still needed, as the
      // lookup found nothing.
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
