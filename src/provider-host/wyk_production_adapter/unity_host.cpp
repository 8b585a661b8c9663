#include "provider-host/wyk_production_adapter/unity_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "orchestrator/io_error.h"

namespace qor::host {

bool handoff_from_desktop(const WykUnityHost& host) {
  const std::optional<std::string> value = host.environment(HANDOFF_FROM_DESKTOP_VARIABLE);
  return value && *value == "1";
}

std::expected<void, std::string> write_hand_off_file(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(orchestrator::io_error_from_errno("open", file, errno).message);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(orchestrator::io_error_from_errno("write", file, error).message);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(orchestrator::io_error_from_errno("close", file, errno).message);
  return {};
}

std::expected<void, std::string> write_through_pending(const std::filesystem::path& pending,
                                                       const std::filesystem::path& target, std::string_view bytes) {
  if (auto written = write_hand_off_file(pending, bytes); !written) {
    ::unlink(pending.c_str());
    return written;
  }
  if (::rename(pending.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(pending.c_str());
    return std::unexpected(orchestrator::io_error_from_errno("rename", pending, error).message);
  }
  return {};
}

std::function<void(std::chrono::milliseconds)> thread_sleeper() {
  return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

std::function<std::optional<std::string>(const char*)> process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace qor::host
