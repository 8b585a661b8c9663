#include "unity-bridge/bridge_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "support/utf8.h"
#include "unity-bridge/identifier.h"
#include "unity-bridge/log_watch.h"

namespace qor::bridge {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return support::to_utf8_lossy(path.native()); }

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, IoError> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno("open", file, errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(io_error_from_errno("read", file, e));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

UnityRunFailure io_failure(const IoError& e) { return UnityRunFailure::bridge_io(e.message); }

}  // namespace

std::expected<fs::path, IoError> write_bridge_request(const fs::path& project_root, std::string_view command_id,
                                                      const BridgeCommand& command) {
  if (auto ok = validate_identifier(command_id); !ok) return std::unexpected(ok.error());
  if (auto ok = create_folders(bridge_folder(project_root)); !ok) return std::unexpected(ok.error());
  const fs::path path = bridge_request_path(project_root, command_id);
  if (auto ok = write_whole_file(path, encode_bridge_command(command)); !ok) return std::unexpected(ok.error());
  return path;
}

std::vector<std::string> build_bridge_args(const fs::path& project_root, const fs::path& request_path,
                                           const fs::path& result_path) {
  return {"-batchmode",     "-quit",           "-projectPath", path_text(project_root),
          "-executeMethod", CORE_ENTRY_POINT,  "-qorRequest",  path_text(request_path),
          "-qorResult",     path_text(result_path)};
}

void remove_batch_mode_arguments(std::vector<std::string>& args) {
  std::erase_if(args, [](const std::string& a) { return a == "-batchmode" || a == "-quit"; });
}

void apply_production_arguments(std::vector<std::string>& args, BridgeOperation operation, const fs::path& log_path) {
  if (operation == BridgeOperation::wyk_ft_patch) remove_batch_mode_arguments(args);
  const auto method = std::find(args.begin(), args.end(), "-executeMethod");
  if (method != args.end() && method + 1 != args.end()) *(method + 1) = PRODUCTION_ENTRY_POINT;
  args.push_back("-logFile");
  args.push_back(path_text(log_path));
}

BridgeRunOutcome BridgeRunner::run(const BridgeProject& project, const BridgeCommand& command) const {
  return run_bridge_command(*this, project, command, [] { return false; });
}

BridgeRunOutcome run_bridge_command(const BridgeRunner& runner, const BridgeProject& project,
                                    const BridgeCommand& command, const BridgeRunHook& hook) {
  const auto request = write_bridge_request(project.root, command.command_id, command);
  if (!request) return std::unexpected(io_failure(request.error()));

  // A result of an earlier run of this command must never pass for this run's.
  const fs::path result = bridge_result_path(project.root, command.command_id);
  if (file_exists(result) && ::unlink(result.c_str()) != 0)
    return std::unexpected(io_failure(io_error_from_errno("delete", result, errno)));

  auto options = orchestrator::default_child_process_options();
  options.args = build_bridge_args(project.root, *request, result);
  if (runner.production) {
    if (auto ok = create_folders(unity_log_folder(project.root)); !ok) return std::unexpected(io_failure(ok.error()));
    apply_production_arguments(options.args, command.operation, unity_log_path(project.root, command.command_id));
  }
  options.program = runner.editor_path.native();
  options.time_limit = runner.time_limit;
  options.max_output_bytes = BRIDGE_OUTPUT_CAP;

  const auto ended = runner.process_runner->run_with(options, hook);
  if (!ended) return std::unexpected(UnityRunFailure::bridge_io(ended.error().message));

  if (runner.production && command.operation == BridgeOperation::wyk_ft_patch && !ended->process_tree_ended)
    return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::cleanup_unverified));
  if (ended->cancelled) return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::cancelled));
  if (ended->timed_out) return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::timed_out));
  const bool failed = !ended->exit_code || *ended->exit_code != 0;
  // A failing editor that still wrote a result reports its failure there.
  if (failed && !file_exists(result)) return std::unexpected(UnityRunFailure::exit_status(ended->exit_code));
  if (!file_exists(result)) return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::result_missing));

  const auto bytes = read_whole(result);
  if (!bytes) return std::unexpected(io_failure(bytes.error()));
  auto parsed = parse_unity_result(*bytes);
  if (!parsed) return std::unexpected(UnityRunFailure::result_invalid(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace qor::bridge
