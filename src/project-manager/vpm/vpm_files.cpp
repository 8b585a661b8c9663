/*
 * Finds, opens and reads the files of a VPM home, and opens the folders that its files are written
 * in. Each operation first asks is_tree(): a home of ours is reached through our_home(), a home of
 * the user's through open_users_home() or the foreign file helpers. Paths are turned into names
 * relative to the home by below(), and that result decides whether a file counts as inside it. The
 * whole-file readers all end in read_opened(), which turns read errors into generic system errors.
 */
#include "project-manager/vpm/vpm_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/fs/entry_followed.h"
#include "support/fs/foreign_files.h"

namespace qor::pm::vpm {

namespace fs = std::filesystem;

namespace {

// Uses the generic category so that callers can compare the result with std::errc values, as the
// manifest reader does for a missing file.
std::error_code code_of(const support::UntrustedReadError& e) {
  using Kind = support::UntrustedReadError::Kind;
  // The kind wins over the number for a missing file: not_found with ENOTDIR still becomes ENOENT.
  // A failure that carries no number becomes EIO, because an error code of 0 would read as
  // success.
  const int number = e.kind == Kind::not_found ? ENOENT : e.error_number != 0 ? e.error_number : EIO;
  return {number, std::generic_category()};
}

// Takes the result of an open as it is, so an open that failed and a read that failed leave by the
// same conversion.
std::expected<std::string, std::error_code> read_opened(
    std::expected<support::UntrustedFile, support::UntrustedReadError> file, std::size_t limit) {
  if (!file) return std::unexpected(code_of(file.error()));
  auto bytes = file->read_all(limit);
  if (!bytes) return std::unexpected(code_of(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

// path_ is declared before name_ and so is initialized first; it has to be, since name_ moves from
// the `home` that path_ reads.
VpmHome::VpmHome(support::RootName home) : path_(home.path()), name_(std::move(home)) {}

std::expected<support::BeneathDir, support::BeneathError> VpmHome::open_users_home(bool make) const {
  // A home without a name cannot be opened, so it is reported as ENOENT like a folder that does
  // not exist.
  if (!name_) return std::unexpected(support::BeneathError{ENOENT, "open " + path_.string() + ": " + std::strerror(ENOENT)});
  return make ? support::open_or_make_root(*name_) : support::BeneathDir::open_root(*name_);
}

std::expected<VpmHome, support::BeneathError> VpmHome::open_tree(const support::BeneathDir& data_folder,
                                                                 std::string_view relative) {
  auto home = data_folder.make_folders(relative);
  if (!home) return std::unexpected(std::move(home.error()));
  // Copied before the handle is moved into the shared pointer on the next line.
  fs::path path = home->path();
  return VpmHome(std::move(path), std::make_shared<const support::BeneathDir>(std::move(*home)));
}

// `relative` must not be empty: with tree_ null, a filled relative_ is what marks this as a home
// of ours in is_tree() and our_home().
VpmHome VpmHome::below_data_folder(support::RootName data_folder, std::string relative) {
  VpmHome home(data_folder.path() / relative, nullptr);
  home.name_ = std::move(data_folder);
  home.relative_ = std::move(relative);
  return home;
}

std::expected<std::shared_ptr<const support::BeneathDir>, support::BeneathError> VpmHome::our_home(bool make) const {
  // A home opened by open_tree() keeps its one handle for its lifetime, and copies of the VpmHome
  // share it; `make` has no effect here.
  if (tree_) return tree_;
  // Null without an error means a home of the user's. Callers test is_tree() first and can then
  // dereference a successful result.
  if (relative_.empty() || !name_) return std::shared_ptr<const support::BeneathDir>();
  // Opened afresh at each call, so a home that was missing for one read is found by the next once
  // a write has made it.
  auto data = make ? support::open_or_make_root(*name_) : support::BeneathDir::open_root(*name_);
  if (!data) return std::unexpected(std::move(data.error()));
  auto home = make ? data->make_folders(relative_) : data->open_folder(relative_);
  if (!home) return std::unexpected(std::move(home.error()));
  return std::make_shared<const support::BeneathDir>(std::move(*home));
}

std::optional<std::string> VpmHome::below(const fs::path& file) const {
  // Both sides are normalized as text, without touching the disk: with the home /h,
  // /h/Repos/../settings.json counts as settings.json, while /h/../x lies outside.
  return support::relative_below(path_.lexically_normal(), file.lexically_normal());
}

std::expected<support::UntrustedFile, support::UntrustedReadError> VpmHome::open_file(const fs::path& file) const {
  if (is_tree()) {
    // A path outside a home of ours is not refused here; it falls through to the foreign open
    // below, which is how a local repository's file elsewhere is read.
    if (auto relative = below(file)) {
      auto home = our_home(false);
      if (!home) {
        const int e = home.error().error_number;
        using Kind = support::UntrustedReadError::Kind;
        // A home that does not exist yet must look like a missing file and not like a failure, so
        // ENOENT and ENOTDIR both become not_found. Others keep their number: EACCES stays EACCES
        // as an io error.
        const Kind kind = (e == ENOENT || e == ENOTDIR) ? Kind::not_found : e == ELOOP ? Kind::link : Kind::io;
        return std::unexpected(support::UntrustedReadError{kind, e, home.error().message});
      }
      return support::UntrustedFile::open_beneath(**home, *relative);
    }
  }
  return support::open_foreign_file(file);
}

std::expected<std::string, std::error_code> VpmHome::read_file(const fs::path& file, std::size_t limit) const {
  return read_opened(open_file(file), limit);
}

std::expected<support::BeneathDir, support::BeneathError> VpmHome::folder_of(const fs::path& file) const {
  const auto relative = (tree_ || name_) ? below(file) : std::nullopt;
  // An empty relative path is the home itself, which is no file inside it. The test of tree_ and
  // name_ above gives a default-constructed home the same EXDEV.
  if (!relative || relative->empty()) {
    return std::unexpected(support::BeneathError{EXDEV, "write " + file.string() + ": " + std::strerror(EXDEV)});
  }
  // For Repos/a.json this is "Repos"; for settings.json it is empty, and "." then stands for the
  // home's own folder.
  const std::string folder = fs::path(*relative).parent_path().generic_string();
  if (is_tree()) {
    auto home = our_home(true);
    if (!home) return std::unexpected(std::move(home.error()));
    return (*home)->make_folders(folder.empty() ? "." : folder);
  }
  auto home = open_users_home(true);
  if (!home) return std::unexpected(std::move(home.error()));
  return home->make_folders(folder.empty() ? "." : folder);
}

std::expected<support::BeneathDir, support::BeneathError> VpmHome::open_folder(std::string_view relative) const {
  if (is_tree()) {
    auto home = our_home(false);
    if (!home) return std::unexpected(std::move(home.error()));
    return (*home)->open_folder(relative);
  }
  auto home = open_users_home(false);
  if (!home) return std::unexpected(std::move(home.error()));
  return home->open_folder(relative);
}

std::expected<support::BeneathDir, support::BeneathError> VpmHome::open_listed_folder(std::string_view root,
                                                                                std::string_view name) const {
  // In a home of ours both names go through one walk that follows no link, even for a name that
  // list_folders() returned.
  if (is_tree()) return open_folder(std::string(root) + "/" + std::string(name));
  // Another program's tree: the names it lists are followed as it follows
  // them, one name at a time from the home opened at its own name.
  auto home = open_users_home(false);
  if (!home) return std::unexpected(std::move(home.error()));
  auto folder = support::open_folder_followed(*home, root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return support::open_folder_followed(*folder, name);
}

std::vector<std::string> VpmHome::list_folders(std::string_view relative, std::size_t max_entries) const {
  std::vector<std::string> out;
  if (is_tree()) {
    auto folder = open_folder(relative);
    if (!folder) return out;
    auto entries = folder->list();
    if (!entries) return out;
    for (auto& entry : *entries) {
      if (out.size() >= max_entries) break;
      if (entry.type == support::BeneathEntryType::folder) out.push_back(std::move(entry.name));
    }
    return out;
  }
  const fs::path folder = path_ / fs::path(relative);
  auto entries = support::list_foreign_folder(folder, max_entries);
  if (!entries) return out;
  for (auto& entry : *entries) {
    bool is_folder = entry.type == support::BeneathEntryType::folder;
    if (entry.type == support::BeneathEntryType::link) {
      // A link's own type does not say where it leads, so the target's status decides. A link
      // whose status is an error or absent is left out, without failing the listing.
      const auto st = support::foreign_status(folder / entry.name);
      is_folder = st && *st && S_ISDIR((*st)->st_mode);
    }
    if (is_folder) out.push_back(std::move(entry.name));
  }
  return out;
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path, std::size_t limit) {
  return read_opened(support::open_foreign_file(path), limit);
}

// The path is resolved from the open project folder and not from a path text, so the read stays in
// that folder even if its name is later given to another.
std::expected<std::string, std::error_code> read_project_file(const support::BeneathDir& project,
                                                              std::string_view relative, std::size_t limit) {
  return read_opened(support::UntrustedFile::open_beneath(project, relative), limit);
}

}  // namespace qor::pm::vpm
