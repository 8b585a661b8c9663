/*
 * Carries out the bridge's file work and reports its failures as IoError, whether they start as an
 * errno or as an error of the folder handle. The project helpers take an already open folder and a
 * relative path and leave resolving the path to that handle; project_relative makes such a path
 * from a full one. Reasons are looked up from a finished error, so they need nothing from the call
 * that failed.
 */
#include "unity-bridge/io_error.h"
#include "support/fs/beneath_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qor::bridge {

// The kind decides first and the errno counts only for `other`: not_found with EACCES still reads
// "entity not found". The views point at string literals, so they outlive `error`.
std::string_view io_error_reason(const IoError& error) {
  switch (error.kind) {
    case IoErrorKind::invalid_input: return "invalid input parameter";
    case IoErrorKind::invalid_data: return "invalid data";
    case IoErrorKind::not_found: return "entity not found";
    case IoErrorKind::already_exists: return "entity already exists";
    case IoErrorKind::other: break;
  }
  switch (error.error_number) {
    case 0: return "other error";
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    // EWOULDBLOCK has the same value on Linux, so a label for it would be a duplicate case and not
    // compile. The same holds for ENOTSUP beside EOPNOTSUPP below.
    case EAGAIN: return "operation would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input parameter";
    case EILSEQ: return "invalid data";
    case ETIMEDOUT: return "timed out";
    case ENOSPC: return "no storage space";
    case ESPIPE: return "seek on unseekable file";
    case EDQUOT: return "quota exceeded";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "invalid filename";
    case E2BIG: return "argument list too long";
    case EINTR: return "operation interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "unsupported";
    case ENOMEM: return "out of memory";
    case EINPROGRESS: return "in progress";
    default: return "uncategorized error";
  }
}

std::expected<std::vector<std::string>, IoError> sorted_folder_names(const support::BeneathDir& folder) {
  auto entries = folder.list();
  if (!entries) return std::unexpected(io_error_from_errno("read folder", folder.path(), entries.error().error_number));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (support::BeneathEntry& entry : *entries) names.push_back(std::move(entry.name));
  // std::string compares its bytes as unsigned values, so the order depends neither on the locale
  // nor on how the system lists the folder, and UTF-8 names starting with a non-ASCII letter come
  // after ASCII ones.
  std::sort(names.begin(), names.end());
  return names;
}

// `chunk` must be above zero: a read into an empty buffer returns 0, which passes for the end of
// the file. The view given to `sink` points into a buffer the next read overwrites, so the sink
// must copy what it wants to keep.
std::expected<void, IoError> read_all_chunks(
    int fd, const std::filesystem::path& file, std::size_t chunk,
    const std::function<std::expected<void, IoError>(std::string_view)>& sink) {
  std::vector<char> buffer(chunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal that arrives before any data is no failure of the file, so the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno("read", file, errno));
    if (n == 0) return {};
    // A read may return less than was asked for, so only the first n bytes are handed on. With
    // chunks of 65536, a file of 70000 bytes typically arrives as 65536 and then 4464.
    if (auto taken = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken) return taken;
  }
}

std::expected<void, IoError> write_project_file(const support::BeneathDir& project, std::string_view relative,
                                                std::string_view bytes, bool sync) {
  const std::size_t slash = relative.rfind('/');
  // For "a/b/c.txt" the folders "a/b" are made before the file is written; "c.txt" has no slash
  // and needs none.
  if (slash != std::string_view::npos) {
    if (auto made = project.make_folders(relative.substr(0, slash)); !made)
      return std::unexpected(orchestrator::io_error_from(made.error()));
  }
  if (auto written = project.write_file(relative, bytes, 0644, sync); !written)
    return std::unexpected(orchestrator::io_error_from(written.error()));
  return {};
}

std::expected<void, IoError> create_project_folders(const support::BeneathDir& project, std::string_view relative) {
  if (auto made = project.make_folders(relative); !made) return std::unexpected(orchestrator::io_error_from(made.error()));
  return {};
}

std::expected<void, IoError> remove_project_entry(const support::BeneathDir& project, std::string_view relative) {
  if (auto removed = project.remove_entry(relative); !removed)
    return std::unexpected(orchestrator::io_error_from(removed.error()));
  return {};
}

std::expected<std::string, IoError> project_relative(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& path) {
  auto relative = support::relative_below(project_root, path);
  // No errno comes with this result, so EINVAL is supplied by hand.
  if (!relative) return std::unexpected(io_error_from_errno("resolve", path, EINVAL));
  return std::move(*relative);
}

}  // namespace qor::bridge
