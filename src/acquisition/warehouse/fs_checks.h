#pragma once
// The file-system checks every warehouse writer makes: canonical paths
// (realpath), containment by whole path components, what a path is without
// following links, and the open and copy steps that never follow a link or
// block on a pipe. A "link" here is anything lstat calls neither a regular
// file nor a folder (symbolic links, pipes, sockets, devices).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace qor::acquisition {

namespace fs = std::filesystem;

// The canonical absolute form of an existing path, every link resolved.
std::expected<fs::path, std::error_code> canonical_path(const fs::path& path);

// True when `inner` equals `root` or lies below it, compared by whole
// components; both are expected canonical.
bool path_within(const fs::path& inner, const fs::path& root);
// path_within, but `root` itself does not count.
bool path_strictly_within(const fs::path& inner, const fs::path& root);

enum class NodeKind { missing, file, folder, link };

// What `path` itself is (lstat). Missing for ENOENT and ENOTDIR; any other
// failure is the error.
std::expected<NodeKind, std::error_code> node_kind(const fs::path& path);

// The size of a regular file (following links); the error otherwise.
std::expected<std::uint64_t, std::error_code> file_size_of(const fs::path& path);

// An open descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the error of close(2).
  std::error_code close();

 private:
  int fd_ = -1;  // -1 when closed
};

// Opens a regular file for reading. With `follow` false a link in the last
// component is refused (ELOOP); a pipe or device is refused (EINVAL) without
// blocking.
std::expected<Fd, std::error_code> open_regular_for_read(const fs::path& path, bool follow);
// Creates one new folder (not its parents) with `mode`.
std::error_code make_folder(const fs::path& path, unsigned mode = 0755);

// Reads up to `size` bytes, retrying on EINTR; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size);
// Writes every byte, retrying on EINTR and short writes.
std::error_code write_all(int fd, const char* data, std::size_t size);

// Copies `in` to `out` in pieces of `buffer_size` bytes and flushes `out` to
// disk; returns the bytes copied. `each` sees every piece as it passes.
std::expected<std::uint64_t, std::error_code> copy_stream(
    int in, int out, std::size_t buffer_size = 1 << 20,
    const std::function<void(const char*, std::size_t)>& each = nullptr);

// rename(2) as an error code.
std::error_code rename_path(const fs::path& from, const fs::path& to);

// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string lossy_text(const fs::path& path);

// Nanoseconds since 1970 by the system clock; 0 before 1970.
std::uint64_t nanos_now();
// nanos_now() in lowercase hexadecimal, zero-padded to `width` digits.
std::string nanos_hex(int width);

// $TMPDIR when set and not empty, else /tmp.
fs::path system_temp_folder();

// The text an I/O error shows ("No such file or directory (os error 2)").
std::string io_error_text(const std::error_code& ec);

}  // namespace qor::acquisition
