/*
 * Checks the installed shell file by file, starts it and waits for its end. launch_runtime reads
 * the active host and wyk manifests, checks the files they list, then the two files derived from
 * listed ones: the bootstrap copy and the launch alias. A failed check returns at once, so no
 * child is started from an installation that did not pass. The running lock is the exception, as
 * failing to take it stops nothing.
 */
#include "distribution/launch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "distribution/installed.h"
#include "distribution/paths.h"
#include "distribution/stored.h"
#include "distribution/verify.h"
#include "platform/child_process.h"
#include "support/test_hold.h"

// The C library's own array of "NAME=value" strings, ended by a null pointer; POSIX leaves its
// declaration to the program.
extern char** environ;

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

// The result points into files, so it is valid only while that vector lives unchanged; null when
// no entry has exactly this path.
const FileObject* find_entry(const std::vector<FileObject>& files, std::string_view path) {
  for (const FileObject& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

bool is_filtered_variable(std::string_view name) {
  return name.starts_with("ELECTRON_") || name.starts_with("QOR_") || name == "NODE_PATH" || name == "NODE_OPTIONS";
}

std::vector<std::string> filtered_environment(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // Without an equals sign eq is npos, and the whole entry is judged as a name.
    const std::size_t eq = entry.find('=');
    if (!is_filtered_variable(std::string_view(entry).substr(0, eq))) out.push_back(entry);
  }
  return out;
}

Result<std::vector<std::string>> smoke_test_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (arg.size() < kSmokeTestPrefix.size() || !arg.starts_with(kSmokeTestPrefix)) continue;
    const std::string_view folder = std::string_view(arg).substr(kSmokeTestPrefix.size());
    // One bad folder fails the whole call, and arguments already accepted are dropped with it.
    if (folder.empty() || folder.front() != '/') return std::unexpected(Error("invalid_smoke_directory"));
    out.push_back(arg);
  }
  return out;
}

Result<void> launch_runtime(const InstallLayout& layout, const std::vector<std::string>& args) {
  auto active = read_active_installation(layout);
  if (!active) return std::unexpected(active.error());
  // Both pointers lead into active, which therefore has to live until the function returns.
  const Manifest* host = &active->host;
  const Manifest* wyk = &active->wyk;
  if (auto compatible = check_host_compatibility(*wyk, *host); !compatible) return compatible;

  auto host_dir = host_payload_dir(layout, *host);
  if (!host_dir) return std::unexpected(host_dir.error());
  // The runtime is taken from the host's manifest, here and in the file check below, not from the
  // wyk one.
  auto rt_dir = runtime_dir(layout, *host);
  if (!rt_dir) return std::unexpected(rt_dir.error());
  if (auto c = check_installed_files(*layout.tree, *host_dir, host->host.files); !c) return c;
  if (auto c = check_installed_files(*layout.tree, *rt_dir, host->runtime.files); !c) return c;
  // The wyk provider runs inside the shell, so its files are checked as well.
  auto wyk_dir = wyk_payload_dir(layout, *wyk);
  if (!wyk_dir) return std::unexpected(wyk_dir.error());
  if (auto c = check_installed_files(*layout.tree, *wyk_dir, wyk->wyk.files); !c) return c;

  const FileObject* bootstrap = find_entry(host->host.files, "bootstrap/app.asar");
  if (bootstrap == nullptr) return std::unexpected(Error("missing_bootstrap"));
  // The copy is compared with the host's record of the original, so one left from a different
  // bootstrap is refused.
  auto app_asar = join_release_path(*layout.tree, *rt_dir, "resources/app.asar");
  if (!app_asar || !verify_file(*layout.tree, *app_asar, bootstrap->bytes, bootstrap->sha256)) {
    return std::unexpected(Error("bootstrap_integrity_failed"));
  }

  // Held while the shell runs when free; a second shell runs without it.
  std::optional<FileLock> running;
  // Any failure to lock is ignored, not just a busy one. The lock is moved out of the if so that
  // it lasts until the function returns, after the child has ended.
  if (auto lock = lock_file(layout, kRunningLock)) running = std::move(*lock);

  const FileObject* electron = find_entry(host->runtime.files, "electron.exe");
  if (electron == nullptr) return std::unexpected(Error("incomplete_runtime"));
  auto alias = join_release_path(*layout.tree, *rt_dir, "QOR.Runtime.exe");
  // The program is opened once below the installation root, checked as
  // opened, and that very file is started: a name swapped after the check
  // starts nothing else.
  auto program = alias ? open_below(*layout.tree, *alias) : std::unexpected(alias.error());
  if (!program || !verify_open_file(program->get(), electron->bytes, electron->sha256)) {
    return std::unexpected(Error("runtime_launch_alias_needs_repair"));
  }
  support::test_hold("runtime-checked");
  // Arguments are read after the checks, so a bad smoke-test folder is reported only for an
  // installation that passed them.
  auto shell_args = smoke_test_arguments(args);
  if (!shell_args) return std::unexpected(shell_args.error());

  platform::SpawnRequest request;
  request.program = alias->string();
  // program keeps the descriptor open until this function returns, well past the start of the
  // child.
  request.program_fd = program->get();
  request.args = *shell_args;
  std::map<std::string, std::string> env;
  for (const std::string& entry : filtered_environment(own_environment())) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Splitting at the first equals sign turns "A=b=c" into A with the value "b=c". For a repeated
    // name emplace keeps the first entry.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  request.env = std::move(env);
  request.cwd = layout.root.string();
  request.stdin_mode = platform::StdioMode::inherit;
  request.stdout_mode = platform::StdioMode::inherit;
  request.stderr_mode = platform::StdioMode::inherit;
  auto child = platform::spawn_child(request);
  if (!child) return std::unexpected(child.error());
  const int status = platform::wait_child(child->pid);
  // The status number is not passed on; each non-zero one gives the same code.
  if (status != 0) return std::unexpected(Error("installed_application_failed"));
  return {};
}

}  // namespace qor::dist
