/*
 * Wraps the file system calls of the warehouse so that they report failures as error codes or
 * typed errors instead of throwing. One group works on whole paths: resolving them, comparing them
 * and opening them. The other works on a name below an already opened root folder, with
 * stored_below turning a recorded path into such a name for the kind, size and open calls. The
 * rest moves bytes between descriptors and formats names and messages.
 */
#include "acquisition/warehouse/fs_checks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/fs/fd_io.h"
#include "support/fs/file_copy.h"
#include "support/fs/foreign_files.h"
#include "support/fs/real_path.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

// Has to run directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<fs::path, std::error_code> canonical_path(const fs::path& path) {
  // The system sees a path's text up to a NUL, as every other look at a
  // stored path here does.
  auto resolved = support::real_path(fs::path(path.c_str()));
  if (!resolved) return std::unexpected(std::error_code(resolved.error(), std::generic_category()));
  return std::move(*resolved);
}

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself. It
// works on the text alone: links and ".." are not resolved, so both paths should be in the same
// resolved form.
bool path_within(const fs::path& inner, const fs::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

// The reverse test rules out equality: "/w" and "/w" contain each other and give false, while
// "/w/x" is within "/w" but not the other way round.
bool path_strictly_within(const fs::path& inner, const fs::path& root) {
  return path_within(inner, root) && !path_within(root, inner);
}

namespace {

std::error_code code_of(int error_number) { return {error_number, std::generic_category()}; }

// `fd` made blocking again (it was opened O_NONBLOCK so that no FIFO holds the open).
std::expected<support::OwnedFd, std::error_code> blocking(support::OwnedFd fd) {
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // Clears this one flag and keeps the other status flags as they were read.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

std::expected<support::OwnedFd, std::error_code> open_regular_for_read(const fs::path& path) {
  auto file = support::open_foreign_file(path);
  if (!file) return std::unexpected(code_of(file.error().error_number));
  // The opened file keeps its own descriptor, so the caller gets a duplicate to own. It is marked
  // close-on-exec, which a plain dup would not do.
  support::OwnedFd fd(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_error());
  return blocking(std::move(fd));
}

// Tries the root as it was named, then its resolved form. If the root "/data" is a link to
// "/mnt/d", the stored path "/mnt/d/a.part" fails the first try and gives "a.part" on the second.
// Only the root is resolved, so a link within the stored part is still there for later checks to
// find. If both tries fail, the first error is returned.
std::expected<std::string, support::BeneathError> stored_below(const support::BeneathDir& root,
                                                               const fs::path& stored) {
  const fs::path seen(stored.c_str());
  auto relative = root.below(seen);
  if (relative) return relative;
  // Stored paths may have been written from the root's resolved form.
  if (auto resolved = support::real_path(root.path())) {
    if (auto other = support::relative_below(resolved->lexically_normal(), seen.lexically_normal())) return *other;
  }
  return relative;
}

// A name that does not exist is a normal answer here, not an error; file_size_below treats the
// same case as a failure.
std::expected<NodeKind, std::error_code> node_kind_below(const support::BeneathDir& root, std::string_view relative) {
  auto status = root.status(relative);
  if (!status) return std::unexpected(code_of(status.error().error_number));
  if (!*status) return NodeKind::missing;
  const struct stat& st = **status;
  if (S_ISREG(st.st_mode)) return NodeKind::file;
  if (S_ISDIR(st.st_mode)) return NodeKind::folder;
  return NodeKind::link;
}

std::expected<std::uint64_t, std::error_code> file_size_below(const support::BeneathDir& root,
                                                              std::string_view relative) {
  auto status = root.status(relative);
  if (!status) return std::unexpected(code_of(status.error().error_number));
  if (!*status) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (S_ISDIR((*status)->st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // Gives the ELOOP code, so a link is told apart from a missing file and its own length is never
  // taken for a file size.
  if (S_ISLNK((*status)->st_mode)) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  return static_cast<std::uint64_t>((*status)->st_size);
}

std::expected<support::OwnedFd, std::error_code> open_regular_below(const support::BeneathDir& root,
                                                                    std::string_view relative) {
  auto fd = root.open_for_reading(relative);
  if (!fd) return std::unexpected(code_of(fd.error().error_number));
  return blocking(std::move(*fd));
}

// A read interrupted by a signal is repeated. The count may be smaller than the buffer, and 0
// means the end of the file, so callers loop until they see 0.
std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::uint64_t, std::error_code> copy_stream(int in, int out) {
  std::uint64_t total = 0;
  if (const int e = support::copy_file_bytes(in, out, {}, &total); e != 0)
    return std::unexpected(std::error_code(e, std::generic_category()));
  // Success is reported only once the system has flushed the bytes to the device, so an error on
  // the way to disk fails the copy.
  if (::fsync(out) != 0) return std::unexpected(last_error());
  return total;
}

std::string lossy_text(const fs::path& path) { return support::to_utf8_lossy(path.native()); }

std::uint64_t nanos_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number if cast; it
  // becomes 0 instead.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The width is a minimum, padded with zeros: 255 at width 4 would read "00ff". A 64-bit value
// needs at most 16 digits, and a width above 39 is cut by the buffer.
std::string nanos_hex(int width) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(nanos_now()));
  return buf;
}

fs::path system_temp_folder() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; it would otherwise give an empty path.
  if (t && *t) return fs::path(t);
  return fs::path("/tmp");
}

// ENOENT on Linux, for example, reads "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace qor::acquisition
