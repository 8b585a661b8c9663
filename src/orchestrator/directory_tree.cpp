#include "orchestrator/directory_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "support/fs/file_copy.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

// Copies the bytes of the open regular file `source` (of status `st`) into
// the open new file `target`, then gives it the source's permission bits and
// modification time; `from` and `to` name the two for messages.
std::expected<void, IoError> copy_content_and_times(int source, const struct stat& st, int target, const fs::path& from,
                                                    const fs::path& to) {
  if (const int error = support::copy_file_bytes(source, target); error != 0)
    return std::unexpected(io_error_from_errno("copy", from, error));
  const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
  if (::fchmod(target, st.st_mode & 07777) != 0) return std::unexpected(io_error_from_errno("chmod", to, errno));
  if (::futimens(target, times.data()) != 0) return std::unexpected(io_error_from_errno("set times of", to, errno));
  return {};
}

// The regular file `from` below `from_dir`, opened for reading, and its status.
std::expected<std::pair<support::OwnedFd, struct stat>, IoError> open_source_file(const support::BeneathDir& from_dir,
                                                                               std::string_view from) {
  // A name of the folder itself (each file of a tree walk) is opened with its
  // status taken in the same step.
  if (from.find('/') == std::string_view::npos) {
    struct stat st {};
    auto source = from_dir.open_entry_for_reading(from, st);
    if (!source) return std::unexpected(io_error_from(source.error()));
    return std::pair{std::move(*source), st};
  }
  auto source = from_dir.open_for_reading(from);
  if (!source) return std::unexpected(io_error_from(source.error()));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0)
    return std::unexpected(io_error_from_errno("examine", from_dir.path() / std::string(from), errno));
  return std::pair{std::move(*source), st};
}

// Copies the folder `source` into `target`, entry by entry; `prefix` is the
// path of `source` below the copy's top, for `keep`. Into a fresh folder
// (`fresh`) every folder and file is created exclusively; into an existing
// one, folders are reused and files replaced by a temporary file and a rename.
std::expected<void, IoError> copy_tree_walk(const support::BeneathDir& source, const support::BeneathDir& target,
                                            const std::string& prefix, const TreeCopyFilter& keep, bool fresh) {
  auto entries = source.list();
  if (!entries) return std::unexpected(io_error_from(entries.error()));
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type == support::BeneathEntryType::folder) {
      auto from = source.open_folder(entry.name);
      if (!from) return std::unexpected(io_error_from(from.error()));
      auto to = fresh ? target.make_new_folder(entry.name) : target.make_folders(entry.name);
      if (!to) return std::unexpected(io_error_from(to.error()));
      if (auto copied = copy_tree_walk(*from, *to, prefix + entry.name + "/", keep, fresh); !copied) return copied;
    } else if (entry.type == support::BeneathEntryType::regular) {
      if (keep && !keep(prefix + entry.name)) continue;
      auto copied = fresh ? copy_file_into_new(source, entry.name, target, entry.name)
                          : copy_file_between(source, entry.name, target, entry.name);
      if (!copied) return copied;
    }
  }
  return {};
}

// Gives the folder `name` of the open folder `parent` its owner's read,
// write and search permission when it lacks any of them. The change refuses
// a link, even one swapped in after the look.
void give_owner_access(const support::BeneathDir& parent, std::string_view name) {
  auto st = parent.entry_status(name);
  if (!st || !S_ISDIR(st->st_mode)) return;
  if ((st->st_mode & S_IRWXU) == S_IRWXU) return;
  (void)parent.change_entry_mode(name, (st->st_mode & 07777) | S_IRWXU);
}

}  // namespace

std::expected<void, IoError> remove_tree_recursively(const support::BeneathDir& parent, std::string_view name) {
  if (auto removed = parent.remove_tree(name); !removed) return std::unexpected(io_error_from(removed.error()));
  return {};
}

std::expected<void, IoError> remove_directory_tree(const support::BeneathDir& parent, std::string_view name,
                                                   const RecursiveRemoval& remove) {
  if (remove(parent, name)) return {};
  auto there = parent.status(name);
  if (!there || !there->has_value()) return {};
  give_owner_access(parent, name);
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
      give_owner_access(*current, entry.name);
      folders.push_back(relative.empty() ? entry.name : relative + "/" + entry.name);
    }
  }
  return remove(parent, name);
}

namespace {

// Copies the file `from` of `from_dir` into the file that `create` makes
// for `to` in `to_dir`, content and times, then closes it.
template <typename Create>
std::expected<void, IoError> copy_file_to(const support::BeneathDir& from_dir, std::string_view from,
                                          const support::BeneathDir& to_dir, std::string_view to, Create create) {
  auto source = open_source_file(from_dir, from);
  if (!source) return std::unexpected(source.error());
  auto target = create();
  if (!target) return std::unexpected(io_error_from(target.error()));
  const fs::path target_path = to_dir.path() / std::string(to);
  if (auto copied = copy_content_and_times(source->first.get(), source->second, target->get(),
                                           from_dir.path() / std::string(from), target_path);
      !copied)
    return copied;
  if (const int code = target->close(); code != 0) return std::unexpected(io_error_from_errno("close", target_path, code));
  return {};
}

}  // namespace

std::expected<void, IoError> copy_file_between(const support::BeneathDir& from_dir, std::string_view from,
                                               const support::BeneathDir& to_dir, std::string_view to) {
  return copy_file_to(from_dir, from, to_dir, to, [&] { return to_dir.open_for_writing(to, 0600); });
}

std::expected<void, IoError> copy_file_into_new(const support::BeneathDir& from_dir, std::string_view from,
                                                const support::BeneathDir& to_dir, std::string_view to) {
  return copy_file_to(from_dir, from, to_dir, to, [&] { return to_dir.create_new(to, 0600); });
}

std::expected<void, IoError> copy_tree_between(const support::BeneathDir& source, const support::BeneathDir& target) {
  return copy_tree_walk(source, target, "", {}, false);
}

std::expected<void, IoError> copy_tree_into_new(const support::BeneathDir& source, const support::BeneathDir& target,
                                                const TreeCopyFilter& keep) {
  return copy_tree_walk(source, target, "", keep, true);
}

}  // namespace qor::orchestrator
