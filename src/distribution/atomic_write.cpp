#include "distribution/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "distribution/file_io.h"

namespace qor::dist {

WriteFacts current_write_facts() {
  return WriteFacts{std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid())};
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, const WriteFacts& facts) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(facts.now.time_since_epoch()).count();
  // The clock is taken at 100-nanosecond resolution.
  const long long rounded = (ns / 100) * 100;
  std::filesystem::path temp = target;
  temp.replace_extension(fmt::format("pending-{}-{}", facts.pid, rounded));
  return temp;
}

Result<void> write_text_atomic(const std::filesystem::path& target, std::string_view text,
                               const WriteFacts& facts) {
  if (entry_kind_nofollow(target) == EntryKind::link) return std::unexpected(Error("release_path_is_link"));
  if (facts.now.time_since_epoch().count() < 0) return std::unexpected(Error("invalid_system_time"));
  const std::filesystem::path temp = atomic_temp_path(target, facts);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno, temp));
  if (auto w = write_all(fd, text, temp); !w) {
    ::close(fd);
    return w;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err, temp));
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno, temp));
  if (std::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno, target));
  return {};
}

}  // namespace qor::dist
