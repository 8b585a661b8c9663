#include "support/fs/fd_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qor::support {

int write_all(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t taken = 0;
  const auto answer = [&](int error) {
    if (written != nullptr) *written = taken;
    return error;
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return answer(errno);
    }
    if (n == 0) return answer(EIO);  // no progress would loop forever
    bytes.remove_prefix(static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
  return answer(0);
}

int start_write_back(int fd) {
  // A length of 0 reaches to the end of the file.
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
}

int wait_written_back(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int wait_pages_written(int fd) {
  constexpr unsigned int write_and_wait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (;;) {
    if (::sync_file_range(fd, 0, 0, write_and_wait) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool journal_commits_in_order(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  // ext2 and ext3 mounted by the ext4 driver share its magic number; both
  // are rare enough as a data folder's file system that no mount option is
  // read to tell them apart.
  return st.f_type == EXT4_SUPER_MAGIC || st.f_type == XFS_SUPER_MAGIC;
}

}  // namespace qor::support
