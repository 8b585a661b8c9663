#include "unity-bridge/bridge_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"
#include "unity-bridge/identifier.h"
#include "unity-bridge/log_watch.h"

namespace qor::bridge {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return support::to_utf8_lossy(path.native()); }

// Whether anything, a link included, stands at `relative` below the project.
bool name_taken(const support::BeneathDir& project, std::string_view relative) {
  auto st = project.status(relative);
  return st && st->has_value();
}

UnityRunFailure io_failure(const IoError& e) { return UnityRunFailure::bridge_io(e.message); }

// Whether the project is still the folder its holder holds: the open root is
// it, and the path the editor is given names it. A project nobody holds
// passes.
bool still_held(const BridgeProject& project) {
  if (!project.held) return true;
  const auto open = support::folder_identity(project.root);
  return open && *open == *project.held && support::path_names_folder(project.root.path(), *project.held);
}

}  // namespace

std::expected<fs::path, IoError> write_bridge_request(const support::BeneathDir& project, std::string_view command_id,
                                                      const BridgeCommand& command) {
  if (auto ok = validate_identifier(command_id); !ok) return std::unexpected(ok.error());
  const fs::path path = bridge_request_path(project.path(), command_id);
  auto relative = project_relative(project.path(), path);
  if (!relative) return std::unexpected(relative.error());
  if (auto ok = write_project_file(project, *relative, encode_bridge_command(command)); !ok)
    return std::unexpected(ok.error());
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
  const auto replaced = [] { return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::project_replaced)); };
  if (!still_held(project)) return replaced();
  const auto request = write_bridge_request(project.root, command.command_id, command);
  if (!request) return std::unexpected(io_failure(request.error()));

  // A result of an earlier run of this command must never pass for this run's.
  const fs::path& root = project.root.path();
  const fs::path result = bridge_result_path(root, command.command_id);
  auto result_relative = project_relative(root, result);
  if (!result_relative) return std::unexpected(io_failure(result_relative.error()));
  if (name_taken(project.root, *result_relative)) {
    if (auto ok = remove_project_entry(project.root, *result_relative); !ok)
      return std::unexpected(io_failure(ok.error()));
  }

  auto options = orchestrator::default_child_process_options();
  options.args = build_bridge_args(root, *request, result);
  if (runner.production) {
    auto logs = project_relative(root, unity_log_folder(root));
    if (!logs) return std::unexpected(io_failure(logs.error()));
    if (auto ok = create_project_folders(project.root, *logs); !ok) return std::unexpected(io_failure(ok.error()));
    apply_production_arguments(options.args, command.operation, unity_log_path(root, command.command_id));
  }
  options.program = runner.editor_path.native();
  options.time_limit = runner.time_limit;
  options.max_output_bytes = BRIDGE_OUTPUT_CAP;

  if (!still_held(project)) return replaced();
  const auto ended = runner.process_runner->run_with(options, hook);
  if (!ended) return std::unexpected(UnityRunFailure::bridge_io(ended.error().message));

  if (runner.production && command.operation == BridgeOperation::wyk_ft_patch && !ended->process_tree_ended)
    return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::cleanup_unverified));
  if (ended->cancelled) return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::cancelled));
  if (ended->timed_out) return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::timed_out));
  // What the editor wrote is read only from the folder that is held, and
  // only while its path names it: the editor worked by that path.
  if (!still_held(project)) return replaced();
  // The file is read once, as the editor left it: what is decoded is what
  // was found. Anything but a regular file of a sane size is unreadable.
  const auto bytes = support::read_untrusted_beneath(project.root, *result_relative, BRIDGE_RESULT_MAX_BYTES);
  if (!bytes && bytes.error().kind == support::UntrustedReadError::Kind::not_found) {
    // A failing editor that still wrote a result reports its failure there.
    const bool failed = !ended->exit_code || *ended->exit_code != 0;
    if (failed) return std::unexpected(UnityRunFailure::exit_status(ended->exit_code));
    return std::unexpected(UnityRunFailure::of(UnityRunFailureKind::result_missing));
  }
  if (!bytes) return std::unexpected(UnityRunFailure::bridge_io(bytes.error().message));
  auto parsed = parse_unity_result(*bytes);
  if (!parsed) return std::unexpected(UnityRunFailure::result_invalid(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace qor::bridge
