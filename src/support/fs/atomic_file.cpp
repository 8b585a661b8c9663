/*
 * Writes files below an opened folder, either whole through the folder's write_file or piece by
 * piece through a NewFile, whose bytes are synced only by sync_and_close(). A separate function
 * gives an existing file a further name. Failures of the folder's calls and of the system calls
 * made here both end up as an AtomicWriteError.
 */
#include "support/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace qor::support {

namespace {

AtomicWriteError io_error(const char* op, const std::filesystem::path& path, int err) {
  return AtomicWriteError{AtomicWriteError::Kind::io, err,
                          std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

AtomicWriteError from_beneath(BeneathError error) {
  return AtomicWriteError{AtomicWriteError::Kind::io, error.error_number, std::move(error.message)};
}

std::filesystem::path joined(const BeneathDir& folder, std::string_view relative) {
  return folder.path() / std::filesystem::path(std::string(relative));
}

// The folder part of a relative path ("" for a plain name) and its last name.
std::pair<std::string_view, std::string> split_last(std::string_view relative) {
  // "a/b/c" splits into "a/b" and "c"; "a/" gives an empty last name, which link_new_name refuses.
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, std::string(relative)};
  return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomic(const BeneathDir& folder, std::string_view relative,
                                                        std::string_view bytes, const AtomicWriteOptions& options) {
  // This look gives a link its own error kind. A failed or empty status is not an error here, and
  // write_file is still told to refuse links, since one may appear after the look.
  if (options.refuse_symlink_target) {
    auto present = folder.status(relative);
    if (present && *present && S_ISLNK((*present)->st_mode)) {
      return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::target_is_link, 0,
                                              joined(folder, relative).string() + ": target is a symbolic link"});
    }
  }
  const BeneathWriteOptions how{.mode = options.mode,
                                .sync = true,
                                .never_replace = options.create_only,
                                .refuse_link = options.refuse_symlink_target};
  auto written = folder.write_file(relative, bytes, how);
  if (written) return {};
  AtomicWriteError error = from_beneath(std::move(written.error()));
  // EEXIST means target_exists only when create_only was asked for; otherwise it stays an io
  // error.
  if (options.create_only && error.error_number == EEXIST) error.kind = AtomicWriteError::Kind::target_exists;
  return std::unexpected(std::move(error));
}

std::expected<NewFile, AtomicWriteError> NewFile::create(const BeneathDir& folder, std::string_view relative,
                                                         mode_t mode) {
  auto fd = folder.create_new(relative, mode);
  if (!fd) return std::unexpected(from_beneath(std::move(fd.error())));
  return NewFile(std::move(*fd), joined(folder, relative));
}

// Closes without fsync and drops the result of the close; sync_and_close() reports both.
void NewFile::close() { fd_.close(); }

std::expected<void, AtomicWriteError> NewFile::write(std::string_view bytes) {
  if (fd_.get() < 0) return std::unexpected(io_error("write", path_, EBADF));
  if (int err = write_all(fd_.get(), bytes)) return std::unexpected(io_error("write", path_, err));
  return {};
}

std::expected<void, AtomicWriteError> NewFile::sync_and_close() {
  if (fd_.get() < 0) return std::unexpected(io_error("fsync", path_, EBADF));
  const int rc = ::fsync(fd_.get());
  // Saved before the close, which may overwrite errno. The close runs even after a failed fsync,
  // and the fsync error is then the one reported.
  const int err = errno;
  const int close_err = fd_.close();
  if (rc != 0) return std::unexpected(io_error("fsync", path_, err));
  if (close_err != 0) return std::unexpected(io_error("close", path_, close_err));
  return {};
}

std::expected<void, AtomicWriteError> link_new_name(const BeneathDir& folder, std::string_view from,
                                                    std::string_view to) {
  // linkat is given an opened folder and a single name on each side, so the folder parts are
  // resolved by open_folder and not by the system call.
  const auto [from_folder, from_name] = split_last(from);
  const auto [to_folder, to_name] = split_last(to);
  if (from_name.empty() || to_name.empty() || from_name == "." || from_name == ".." || to_name == "." ||
      to_name == "..") {
    return std::unexpected(io_error("link", joined(folder, to), EINVAL));
  }
  auto source = folder.open_folder(from_folder);
  if (!source) return std::unexpected(from_beneath(std::move(source.error())));
  auto target = folder.open_folder(to_folder);
  if (!target) return std::unexpected(from_beneath(std::move(target.error())));
  // linkat never replaces: a name already present at `to` fails with EEXIST, reported as an io
  // error. With flags 0, a symbolic link at `from` is itself linked, not followed.
  if (::linkat(source->fd(), from_name.c_str(), target->fd(), to_name.c_str(), 0) != 0)
    return std::unexpected(io_error("link", joined(folder, to), errno));
  // The new name is an entry of the target folder, so that folder is synced for the name to last
  // through a crash. When this fails, the error is returned although the name already exists.
  if (::fsync(target->fd()) != 0) return std::unexpected(io_error("fsync folder", target->path(), errno));
  return {};
}

}  // namespace qor::support
