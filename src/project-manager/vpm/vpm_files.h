#pragma once
// The VPM client's files and where they lie. A VPM home holds the settings,
// the repository caches in `Repos/`, the templates and this client's state
// file; it is one of two kinds:
// - the Creator Companion's own home in the user's data: files of another
//   program that we read as it reads them (links followed, see
//   support/fs/foreign_files.h: never blocking, regular files only, bounded)
//   and write below the home's folder as its caller names it, opened there,
//   every name below it resolved without following a link;
// - a home of ours inside a data folder (a production line's environment,
//   the production face's backend): a tree we act in, opened below the data
//   folder, every name below the data folder resolved without following a
//   link, for reads and writes alike.
// A file the settings name outside the home (a local repository's
// repo.json) is a file of the user's that we only read; a home of ours never
// writes outside itself.
//
// Every read is bounded (kVpmFileLimit, or the caller's limit) and never
// blocks: a FIFO, a device or a folder at the name is an error, not a wait.
// Failures come back as system errors, never as exceptions.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/fs/untrusted_file.h"

namespace qor::pm::vpm {

// Settings, manifests, package.json files and the state file are far smaller.
inline constexpr std::size_t kVpmFileLimit = std::size_t{16} << 20;
// A repository cache holds a listing of at most the listing budget (64 MiB)
// plus its headers and entity tag.
inline constexpr std::size_t kRepoCacheLimit = std::size_t{80} << 20;

class VpmHome {
 public:
  // No home: every file is read as another program's file, nothing written.
  VpmHome() = default;
  // The Creator Companion's home as its caller names it (see above).
  // Implicit: a root name names the user's home wherever one is expected.
  VpmHome(support::RootName home);  // NOLINT(google-explicit-constructor)
  // A home of ours: the folder `relative` below the open `data_folder`,
  // made when missing, no name on the way followed as a link (ELOOP for a
  // link at it).
  static std::expected<VpmHome, support::BeneathError> open_tree(const support::BeneathDir& data_folder,
                                                                 std::string_view relative);
  // A home of ours: the folder `relative` (one plain name) below the data
  // folder `data_folder` names, opened there at each use and made, with the
  // data folder, only when a file is written in it; nothing is made or read
  // here. Reads of a missing home find no file; a link at `relative` or
  // below it is ELOOP, never followed.
  static VpmHome below_data_folder(support::RootName data_folder, std::string relative);

  // The home's path: for messages, for the paths the settings store, and
  // for the files of a home of the user's.
  const std::filesystem::path& path() const { return path_; }
  bool is_tree() const { return tree_ != nullptr || !relative_.empty(); }

  // Opens the regular file `file` (a path below path(), or elsewhere) for
  // reading, as the kind of home and the file's place say (see above).
  std::expected<support::UntrustedFile, support::UntrustedReadError> open_file(const std::filesystem::path& file) const;
  // The whole of `file`, at most `limit` bytes: ENOENT for a missing file,
  // EINVAL for a FIFO, a device or a socket, EISDIR for a folder, ELOOP for a
  // link inside a home of ours, EFBIG past the limit.
  std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file,
                                                        std::size_t limit = kVpmFileLimit) const;
  // The folder that holds `file`, made with its parents when missing, to
  // write `file` in by its name (support::write_file_atomic). Only a file
  // below the home (EXDEV otherwise, and with no home), the folders on the
  // way made below the home without following a link (ELOOP for one); a
  // home of the user's is opened at its name, made when missing.
  std::expected<support::BeneathDir, support::BeneathError> folder_of(const std::filesystem::path& file) const;
  // The existing folder `relative` below the home (the user's home opened at
  // its name; below the home no link followed: ELOOP for one).
  std::expected<support::BeneathDir, support::BeneathError> open_folder(std::string_view relative) const;
  // The folders in the folder `relative` below the home (links to folders
  // count in a home of the user's); empty when it is missing or unreadable.
  // At most `max_entries` entries are looked at.
  std::vector<std::string> list_folders(std::string_view relative, std::size_t max_entries = 4096) const;
  // The folder `name` in the folder `root` below the home, as the program
  // that keeps the home finds it: in a home of the user's a link at either
  // name is followed to the folder it leads to (the open never blocks); in a
  // home of ours as open_folder. For what a listing by list_folders offers.
  std::expected<support::BeneathDir, support::BeneathError> open_listed_folder(std::string_view root,
                                                                               std::string_view name) const;

 private:
  VpmHome(std::filesystem::path path, std::shared_ptr<const support::BeneathDir> tree)
      : path_(std::move(path)), tree_(std::move(tree)) {}
  // `file` relative to the home, when it lies below it by its names.
  std::optional<std::string> below(const std::filesystem::path& file) const;

  // The user's home, opened at its name for each write (it may be made or
  // replaced between runs).
  std::expected<support::BeneathDir, support::BeneathError> open_users_home(bool make) const;
  // The home of ours: the open tree, or the folder below the named data
  // folder opened now (made first, with the data folder, when `make`), no
  // link below the data folder followed. Null for a home of the user's.
  std::expected<std::shared_ptr<const support::BeneathDir>, support::BeneathError> our_home(bool make) const;

  std::filesystem::path path_;                       // as given or as opened
  std::optional<support::RootName> name_;            // the user's home, or the data folder of ours below it; none at all
  std::string relative_;                             // the home of ours below the data folder `name_`; empty otherwise
  std::shared_ptr<const support::BeneathDir> tree_;  // the open home of ours; null for the user's and below a name
};

// The bytes of `path`, a file of another program or of the user's that we
// only read (links followed, never blocking, at most `limit` bytes), or the
// system error (ENOENT for a missing file, EISDIR for a folder, EINVAL for
// a FIFO or a device, EFBIG past the limit).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t limit = kVpmFileLimit);

// The regular file `relative` below the open project `project` (no link
// followed on the way), at most `limit` bytes; errors as read_whole_file's,
// ELOOP for a link.
std::expected<std::string, std::error_code> read_project_file(const support::BeneathDir& project,
                                                              std::string_view relative,
                                                              std::size_t limit = kVpmFileLimit);


}  // namespace qor::pm::vpm
