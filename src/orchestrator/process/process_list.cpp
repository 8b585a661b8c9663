#include "orchestrator/process/process_list.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <utility>

#include "platform/file_lock.h"
#include "support/fs/foreign_files.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

// A command line is at most the system's argument limit; a name is 16 bytes.
constexpr std::size_t kProcessFileLimit = std::size_t{4} << 20;
// /proc lists one entry per process and a few of its own, at most the
// system's highest process number.
constexpr std::size_t kProcEntryLimit = std::size_t{1} << 23;

// The file's bytes, or nothing when it cannot be read (the process ended).
std::string read_file(const std::string& path) {
  auto text = support::read_foreign_file(path, kProcessFileLimit);
  return text ? std::move(*text) : std::string();
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    const auto sep = path.find_first_of("/\\", i);
    const auto end = sep == std::string_view::npos ? path.size() : sep;
    const auto part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

#ifdef QOR_TESTING
// QOR_TEST_PROCESS_ROOT keeps a test's view of the machine to the processes
// started from its own folder, so two test runs side by side never see each
// other's stand-in programs.
bool outside_test_process_root(std::string_view argv0) {
  const char* root = std::getenv("QOR_TEST_PROCESS_ROOT");
  if (!root || !*root) return false;
  const std::string prefix = std::string(root) + "/";
  return !argv0.starts_with(prefix);
}
#endif

}  // namespace

std::string process_name_from(std::string_view argv0, std::string_view comm) {
  const auto sep = argv0.find_last_of("/\\");
  const auto name = sep == std::string_view::npos ? argv0 : argv0.substr(sep + 1);
  return support::to_utf8_lossy(name.empty() ? comm : name);
}

std::expected<std::vector<RunningProcess>, ProcessError> list_running_processes() {
  auto entries = support::list_foreign_folder("/proc", kProcEntryLimit);
  if (!entries) {
    const int e = entries.error().error_number;
    return std::unexpected(ProcessError{ProcessError::Kind::os, e, platform::os_error_text(e)});
  }
  std::vector<RunningProcess> out;
  for (const support::BeneathEntry& entry : *entries) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry.name.c_str(), &end, 10);
    if (pid == 0 || *end != '\0' || pid > UINT32_MAX) continue;
    const std::string dir = "/proc/" + entry.name;
    const std::string cmdline = read_file(dir + "/cmdline");
#ifdef QOR_TESTING
    if (outside_test_process_root(std::string_view(cmdline.c_str()))) continue;
#endif
    std::string comm = read_file(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string name = process_name_from(std::string_view(cmdline.c_str()), comm);
    if (name.empty()) continue;
    out.push_back(RunningProcess{std::move(name), std::nullopt, static_cast<std::uint32_t>(pid)});
  }
  std::ranges::sort(out, {}, &RunningProcess::process_id);
  return out;
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  auto identity = read_process_identity(pid);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

bool process_list_contains(const ProcessIdentity& identity, const std::vector<ProcessIdentity>& list) {
  const auto wanted = path_components(identity.executable_path);
  return std::ranges::any_of(list, [&](const ProcessIdentity& p) {
    return p.process_id == identity.process_id && p.start_time == identity.start_time &&
           path_components(p.executable_path) == wanted;
  });
}

}  // namespace qor::orchestrator
