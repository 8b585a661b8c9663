/*
 * Reads a process's executable and start tick from /proc and gives the present time in the same
 * unit, so the two can be compared. An ended process is reported apart from an unreadable one at
 * each step, since it can vanish between the two reads.
 */
#include "orchestrator/process/process_identity.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "platform/file_lock.h"
#include "support/fs/foreign_files.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

// /proc/<pid>/stat is one line of a few hundred bytes.
constexpr std::size_t kProcessStatLimit = 64 << 10;

std::optional<std::string> read_identity_file(const std::string& path) {
  auto text = support::read_foreign_file(path, kProcessStatLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::expected<ProcessIdentity, IdentityReadError> read_process_identity(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto stat = read_identity_file(dir + "/stat");
  if (!stat) return std::unexpected(IdentityReadError{true, "process ended"});
  // The program name stands in parentheses and may itself hold spaces or ")", so only the last ")"
  // ends it. In "42 (a) b) S 1" the state S is two characters after that one.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) {
    return std::unexpected(IdentityReadError{false, "unreadable process status"});
  }
  std::istringstream fields(stat->substr(close + 2));
  std::string state;
  fields >> state;
  // A zombie still has a stat line, so a successful read does not prove that the process runs.
  if (state == "Z" || state == "X") return std::unexpected(IdentityReadError{true, "process ended"});
  // Field 22 (starttime) is the 19th after the state.
  std::string field;
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  // A line with too few fields leaves the stream failed; otherwise `field` now holds the start
  // time.
  if (!fields) return std::unexpected(IdentityReadError{false, "unreadable process status"});
  auto target = support::read_foreign_link(dir + "/exe");
  if (!target || target->empty()) {
    const int e = target ? ENOENT : target.error().error_number;
    if (e == ENOENT || e == ESRCH) return std::unexpected(IdentityReadError{true, "process ended"});
    return std::unexpected(IdentityReadError{false, platform::os_error_text(e)});
  }
  return ProcessIdentity{support::to_utf8_lossy(*target), std::stoull(field), static_cast<std::uint32_t>(pid)};
}

std::uint64_t process_clock_now() {
  // The kernel counts a process's start on the boot-time clock, in ticks.
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // With 100 ticks a second, 12 s and 345,000,000 ns give 1200 + 34 = 1234.
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1'000'000'000ULL;
}

}  // namespace qor::orchestrator
