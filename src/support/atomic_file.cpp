#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qor::support {

namespace {

std::atomic<unsigned long long> g_temp_sequence{0};

AtomicWriteError io_error(const char* op, const std::filesystem::path& path, int err) {
  return AtomicWriteError{AtomicWriteError::Kind::io, err,
                          std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor; returns the errno of a failed close, else 0.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // The file has been renamed away: nothing left to remove.
  void renamed() { path_.clear(); }

 private:
  int fd_;                      // open for writing until close()
  std::filesystem::path path_;  // removed on destruction unless empty
};


std::expected<void, AtomicWriteError> sync_folder(const std::filesystem::path& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(io_error("open folder", folder, errno));
  const int sync_rc = ::fsync(dir_fd);
  const int sync_err = errno;
  ::close(dir_fd);
  if (sync_rc != 0) return std::unexpected(io_error("fsync folder", folder, sync_err));
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress would loop forever
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int copy_descriptor(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int e = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); e != 0) return e;
  }
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  if (options.refuse_symlink_target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::target_is_link, 0,
                                              target.string() + ": target is a symbolic link"});
    }
  }

  const std::filesystem::path folder = folder_of(target);
  const std::string base = target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  int fd = -1;
  std::filesystem::path temp_path;
  // A leftover of a crashed writer with the same pid may hold a name; move on.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_path = folder / (base + std::to_string(g_temp_sequence.fetch_add(1)));
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(io_error("create", temp_path, errno));
  }
  if (fd < 0) return std::unexpected(io_error("create", temp_path, EEXIST));
  TempFile temp(fd, temp_path);

  if (int err = write_all(temp.fd(), bytes)) return std::unexpected(io_error("write", temp_path, err));
  if (::fsync(temp.fd()) != 0) return std::unexpected(io_error("fsync", temp_path, errno));
  if (int err = temp.close()) return std::unexpected(io_error("close", temp_path, err));
  if (options.create_only) {
    if (::link(temp_path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      AtomicWriteError e = io_error("link", target, err);
      if (err == EEXIST) e.kind = AtomicWriteError::Kind::target_exists;
      return std::unexpected(std::move(e));
    }
    // The temporary name goes with `temp`; the target keeps the bytes.
  } else {
    if (::rename(temp_path.c_str(), target.c_str()) != 0)
      return std::unexpected(io_error("rename", target, errno));
    temp.renamed();
  }

  // The new name is only durable once the folder's entry is on disk.
  return sync_folder(folder);
}

std::expected<NewFile, AtomicWriteError> NewFile::create(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(io_error("create", path, errno));
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() { close(); }

void NewFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, AtomicWriteError> NewFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(io_error("write", path_, EBADF));
  if (int err = write_all(fd_, bytes)) return std::unexpected(io_error("write", path_, err));
  return {};
}

std::expected<void, AtomicWriteError> NewFile::sync_and_close() {
  if (fd_ < 0) return std::unexpected(io_error("fsync", path_, EBADF));
  const int rc = ::fsync(fd_);
  const int err = errno;
  const int close_rc = ::close(fd_);
  const int close_err = errno;
  fd_ = -1;
  if (rc != 0) return std::unexpected(io_error("fsync", path_, err));
  if (close_rc != 0) return std::unexpected(io_error("close", path_, close_err));
  return {};
}

std::expected<void, AtomicWriteError> link_new_name(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error("link", to, errno));
  return sync_folder(folder_of(to));
}

}  // namespace qor::support
