/*
 * Carries out the file work of the installation through an opened root folder. Each helper below
 * the root first turns its path into a relative name with below(), then lets the `BeneathDir` act
 * on that name, and translates a failure into an error text. Writes and copies share one path:
 * new_file_below starts the file, the bytes go in, and finish_below gives it its name.
 */
#include "distribution/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "support/fs/atomic_file.h"
#include "support/fs/file_copy.h"
#include "support/fs/untrusted_file.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

// The whole content of an open regular file, at most `limit` bytes.
Result<std::string> read_descriptor(int fd, std::size_t limit, const fs::path& path, const Error& too_large) {
  // Uses the caller's own error for an oversized file, or the system's text when the caller gave
  // none.
  const auto big = [&] { return std::unexpected(too_large.empty() ? os_error_text(EFBIG, path) : too_large); };
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the very file that is read,
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
  // Refuses a file that is already too big before reading any of it. A size equal to the limit is
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return big();
  // A file that grows while it is read stops at the limit all the same.
  auto bytes = support::read_descriptor(fd, limit);
  if (!bytes) {
    if (bytes.error() == EFBIG) return big();
    return std::unexpected(os_error_text(bytes.error(), path));
  }
  return std::move(*bytes);
}

}  // namespace

Error os_error_text(int err, const fs::path& path) {
  const std::string message = std::system_category().message(err);
  if (path.empty()) return fmt::format("{} (os error {})", message, err);
  return fmt::format("{} (os error {}): {}", message, err, path.string());
}

// A link is tested first because it has an error code of its own, which callers can compare; other
// failures become message text with the path in it.
Error beneath_error_text(const support::BeneathError& error, const fs::path& path) {
  if (error.is_link()) return Error("release_path_is_link");
  return os_error_text(error.error_number, path);
}

Result<support::OwnedFd> open_named_file(const support::RootName& file) {
  // Never blocking, a regular file only.
  auto opened = support::UntrustedFile::open(file);
  if (!opened) return std::unexpected(os_error_text(opened.error().error_number, file.path()));
  // Duplicated so that the returned descriptor stays open after `opened` goes out of scope. The
  // duplicate is closed on exec and shares its read offset with the original.
  support::OwnedFd fd(::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error_text(errno, file.path()));
  return fd;
}

Result<support::OwnedFd> open_below(const support::BeneathDir& tree, const fs::path& path) {
  auto name = below(tree, path);
  if (!name) return std::unexpected(name.error());
  auto fd = tree.open_for_reading(*name);
  if (!fd) return std::unexpected(beneath_error_text(fd.error(), path));
  return std::move(*fd);
}

Result<std::string> read_below(const support::BeneathDir& tree, const fs::path& path, std::size_t limit,
                               const Error& too_large) {
  auto fd = open_below(tree, path);
  if (!fd) return std::unexpected(fd.error());
  return read_descriptor(fd->get(), limit, path, too_large);
}

EntryKind entry_kind_below(const support::BeneathDir& tree, const fs::path& path) {
  auto name = support::relative_below(tree.path(), path);
  if (!name) return EntryKind::missing;
  // There are three outcomes: an error, success without an entry, and success with one. An error
  // that is not about a link is reported as missing, so a caller cannot tell an unreadable entry
  // from an absent one.
  auto st = tree.status(*name);
  if (!st) return st.error().is_link() ? EntryKind::link : EntryKind::missing;
  if (!*st) return EntryKind::missing;
  // Catches a link at the last name itself; a link earlier on the way was handled as an error
  // above.
  return S_ISLNK((*st)->st_mode) ? EntryKind::link : EntryKind::other;
}

// The check works on names alone and touches no file. Links are dealt with later, when the
// `BeneathDir` resolves the name.
Result<std::string> below(const support::BeneathDir& tree, const fs::path& path) {
  auto name = support::relative_below(tree.path(), path);
  if (!name) return std::unexpected(Error("unsafe_release_path"));
  return *name;
}

Result<void> make_folders_below(const support::BeneathDir& tree, const fs::path& path) {
  auto name = below(tree, path);
  if (!name) return std::unexpected(name.error());
  if (auto made = tree.make_folders(*name); !made) return std::unexpected(beneath_error_text(made.error(), path));
  return {};
}

// The returned file does not yet stand at `path`; the caller must fill it and then call
// finish_below. The mode is set a second time on the descriptor because the umask may cut it at
// creation: 0644 under a umask of 077 would give 0600.
Result<support::BeneathNewFile> new_file_below(const support::BeneathDir& tree, const fs::path& path, mode_t mode) {
  auto name = below(tree, path);
  if (!name) return std::unexpected(name.error());
  // An empty name stands for the root itself, which cannot be replaced by a file.
  if (name->empty()) return std::unexpected(Error("invalid_release_path"));
  auto file = tree.create_file(*name, support::BeneathWriteOptions{.mode = mode, .sync = true});
  if (!file) return std::unexpected(beneath_error_text(file.error(), path));
  // The mode the release asks for, whatever the umask: set before the file
  // has its name, so nothing ever sees it otherwise.
  if (::fchmod(file->get(), mode) != 0) return std::unexpected(os_error_text(errno, path));
  return std::move(*file);
}

Result<void> finish_below(support::BeneathNewFile& file, const fs::path& path) {
  if (auto done = file.finish(); !done) return std::unexpected(beneath_error_text(done.error(), path));
  return {};
}

Result<void> write_file_below(const support::BeneathDir& tree, const fs::path& path, std::string_view bytes,
                              mode_t mode) {
  auto file = new_file_below(tree, path, mode);
  if (!file) return std::unexpected(file.error());
  // Returning here skips finish_below, so a failed write does not put a partial file at `path`.
  if (const int err = support::write_all(file->get(), bytes); err != 0) {
    return std::unexpected(os_error_text(err, path));
  }
  return finish_below(*file, path);
}

// Copies from the current offset of `from`, so a caller that has already read from the descriptor
// must rewind it to get the whole file. The descriptor stays open and remains the caller's.
Result<void> copy_into_below(const support::BeneathDir& tree, int from, const fs::path& to, mode_t mode) {
  auto file = new_file_below(tree, to, mode);
  if (!file) return std::unexpected(file.error());
  if (const int err = support::copy_file_bytes(from, file->get()); err != 0) {
    return std::unexpected(os_error_text(err, to));
  }
  return finish_below(*file, to);
}

Result<void> copy_file_below(const support::BeneathDir& tree, const fs::path& from, const fs::path& to) {
  auto name = below(tree, from);
  if (!name) return std::unexpected(name.error());
  auto source = tree.open_for_reading(*name);
  if (!source) return std::unexpected(beneath_error_text(source.error(), from));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return std::unexpected(os_error_text(errno, from));
  // The mode comes from the opened source, and the mask keeps only the permission bits: a
  // set-user-ID file with mode 04755 is copied as 0755.
  return copy_into_below(tree, source->get(), to, st.st_mode & 0777);
}

Result<void> remove_below(const support::BeneathDir& tree, const fs::path& path) {
  auto name = below(tree, path);
  if (!name) return std::unexpected(name.error());
  if (auto r = tree.remove_entry(*name); !r) return std::unexpected(beneath_error_text(r.error(), path));
  return {};
}

Result<void> remove_tree_below(const support::BeneathDir& tree, const fs::path& path) {
  auto name = below(tree, path);
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(Error("invalid_release_path"));  // never the root itself
  if (auto r = tree.remove_tree(*name); !r) return std::unexpected(beneath_error_text(r.error(), path));
  return {};
}

// Both paths are checked before anything is renamed. A failure of the rename itself is reported
// with the target path, even if the source caused it.
Result<void> rename_below(const support::BeneathDir& tree, const fs::path& from, const fs::path& to) {
  auto a = below(tree, from);
  if (!a) return std::unexpected(a.error());
  auto b = below(tree, to);
  if (!b) return std::unexpected(b.error());
  if (auto r = tree.rename(*a, *b); !r) return std::unexpected(beneath_error_text(r.error(), to));
  return {};
}

}  // namespace qor::dist
