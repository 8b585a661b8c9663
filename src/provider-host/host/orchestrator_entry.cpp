#include "provider-host/host/orchestrator_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/logical_drives.h"
#include "project-manager/deployment/deployment_adapter.h"
#include "project-manager/linux_resource_sources.h"
#include "provider-host/host/host_loop.h"
#include "provider-host/host/provider_entry.h"
#include "support/json/json.h"

namespace qor::host {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

int fatal(const std::string& text) {
  std::fprintf(stderr, "%s%s\n", ORCHESTRATOR_FAILURE_PREFIX, text.c_str());
  std::fflush(stderr);
  return 1;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Where the drive and resource readers look: the host's own files, or in
// test builds a fixture tree named by QOR_TEST_SYSTEM_ROOT.
std::optional<fs::path> test_system_root() {
#ifdef QOR_TESTING
  if (auto root = process_env("QOR_TEST_SYSTEM_ROOT"); root && !root->empty()) return fs::path(*root);
#endif
  return std::nullopt;
}

std::string errno_text(int err) { return platform::os_error_text(err != 0 ? err : EIO); }

// One line: the sample, a line feed, a flush; each failure with its own text.
std::expected<void, std::string> write_sample(std::FILE* out, const pm::SystemResourceSample& sample) {
  const std::string text = json::write_compact(pm::system_resources_sample_value(sample));
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return std::unexpected(errno_text(errno));
  if (std::fputc('\n', out) == EOF) return std::unexpected(errno_text(errno));
  if (std::fflush(out) == EOF) return std::unexpected(errno_text(errno));
  return {};
}

int list_drives_mode() {
  const fs::path mounts = test_system_root() ? *test_system_root() / "proc/self/mounts" : fs::path("/proc/self/mounts");
  auto drives = list_logical_drives(mounts);
  if (!drives) return fatal(drives.error());
  const std::string line = drive_listing_line(*drives) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) == EOF) {
    return fatal(errno_text(errno));
  }
  return 0;
}

int observe_mode() {
  pm::LinuxResourceSources sources(test_system_root() ? pm::linux_resource_paths_under(*test_system_root())
                                                      : pm::LinuxResourcePaths{});
  auto r = observe_system_resources(sources, STDIN_FILENO, stdout, std::chrono::seconds(2));
  if (!r) return fatal(r.error());
  return 0;
}

int host_mode(const std::vector<std::string>& args) {
  // Asked before any file or socket can take descriptor 0.
  const bool has_stdin = standard_input_present();
  auto database = parse_provider_args(args);
  if (!database) return fatal(database.error());
  if (auto job = platform::enter_kill_on_close_job(); !job) return fatal(job.error());
  EnvironmentSettings settings = orchestrator_environment_settings(host_default_install_locations(), process_env);
  auto legacy = support::EnvironmentReader::value("QOR_LEGACY_TASK_DB");
  if (!has_stdin) return report_missing_standard_input();
  buffer_frames_on_standard_output();
  ProviderHostConfig config;
  config.stdin_fd = STDIN_FILENO;
  config.stdout_file = stdout;
  config.database_path = *database;
  config.deployment_backend = pm::resolve_provider_environment(settings.locations);
  config.environment = std::move(settings);
  config.legacy_task_db = std::move(legacy);
  config.legacy_side = orchestrator::LegacyImportSide::host;
  auto result = run_provider_host(std::move(config));
  if (!result) return fatal(result.error().text());
  return 0;
}

}  // namespace

std::vector<std::string> drive_texts_from_mask(std::uint32_t mask) {
  std::vector<std::string> drives;
  for (unsigned i = 0; i < 26; ++i) {
    if (mask & (1u << i)) drives.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
  }
  return drives;
}

std::string drive_listing_line(const std::vector<std::string>& drives) {
  json::Value v = json::Value::object();
  v["schemaVersion"] = "0.1";
  v["drives"] = drives;
  return json::write_compact(v);
}

std::expected<std::vector<std::string>, std::string> list_logical_drives(const fs::path& mounts) {
  auto mask = platform::read_logical_drive_mask(mounts);
  if (!mask) return std::unexpected(mask.error());
  return drive_texts_from_mask(*mask);
}

std::expected<void, std::string> observe_system_resources(pm::ResourceSources& sources, int in_fd, std::FILE* out,
                                                          std::chrono::milliseconds interval) {
  // Set once by the watcher; the loop looks at it once per turn. Without an
  // input there is nothing to watch and the observation ends at once: the
  // query below could be given that descriptor number, and a watcher reading
  // it would take bytes from the counters.
  auto stop = std::make_shared<std::atomic<bool>>(::fcntl(in_fd, F_GETFD) == -1 && errno == EBADF);
  if (!stop->load()) {
    std::thread([stop, in_fd] {
      char byte = 0;
      [[maybe_unused]] const auto n = ::read(in_fd, &byte, 1);
      stop->store(true);
    }).detach();
  }

  auto query = pm::open_system_resources_query(sources);
  std::expected<void, std::string> result;
  ::flockfile(out);
  while (!stop->load()) {
    result = write_sample(out, pm::sample_system_resources(query));
    if (!result) break;
    std::this_thread::sleep_for(interval);
  }
  ::funlockfile(out);
  return result;
}

int orchestrator_main(int argc, char** argv) {
  // A closed standard output is then a write error, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--list-drives") return list_drives_mode();
  if (!args.empty() && args[0] == "--observe-system-resources") return observe_mode();
  return host_mode(args);
}

}  // namespace qor::host
