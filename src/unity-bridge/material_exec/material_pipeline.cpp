/*
 * Runs bridge commands on a Unity project and turns whatever goes wrong into a material failure
 * with a "qor.material." text. A command for the target project first gets the folder opened, then
 * a bridge project made from it, then the run itself, which also records the job evidence. When
 * the target holds an open folder, that folder decides: the path must still name it, or nothing is
 * run. Failure texts have the form "code" or "code: detail", which the conversion to an
 * application error relies on.
 */
#include "unity-bridge/material_exec/material_pipeline.h"

#include <atomic>
#include <utility>

namespace qor::bridge {

// Whether the target's path no longer names the folder being held. Without a held folder there is
// nothing to compare and the answer is false; a held folder whose identity cannot be read counts
// as replaced.
bool target_replaced(const TargetProject& target) {
  if (target.held == nullptr) return false;
  const auto held = support::folder_identity(*target.held);
  return !held || !support::path_names_folder(target.root.path(), *held);
}

// Used both for the check made before a run and for the runner's own report, so the two cases read
// the same.
MaterialFailure project_replaced_failure() {
  return MaterialFailure::failed(
      "qor.material.project_replaced: " +
      orchestrator::display_unity_run_failure(UnityRunFailure::of(UnityRunFailureKind::project_replaced)));
}

// Opens the target by its root name, or from the held folder when there is one. `open_failed`
// words the error of a failed open for the caller; a replaced project has its own failure and does
// not pass through it.
std::expected<support::BeneathDir, MaterialFailure> open_target_folder(
    const TargetProject& target, const std::function<MaterialFailure(const support::BeneathError&)>& open_failed) {
  if (target.held == nullptr) {
    auto opened = support::BeneathDir::open_root(target.root);
    if (!opened) return std::unexpected(open_failed(opened.error()));
    return std::move(*opened);
  }
  // Must come before the reopen, which starts from the held folder and not from the path, and so
  // would not notice another folder standing at that path.
  if (target_replaced(target)) return std::unexpected(project_replaced_failure());
  auto own = target.held->reopen();
  if (!own) return std::unexpected(open_failed(own.error()));
  return std::move(*own);
}

// With a held folder the bridge project also carries that folder's identity, so the runner can
// compare it; without one no identity is given.
BridgeProject target_bridge_project(const TargetProject& target, const support::BeneathDir& folder) {
  if (target.held == nullptr) return BridgeProject{target.project_id, folder};
  // An identity that cannot be read is one no path names: the runner then
  // starts nothing.
  const auto held = support::folder_identity(*target.held);
  return BridgeProject{target.project_id, folder, held ? *held : support::FolderIdentity{}};
}

// Splits a failure text at its first ": ". "qor.material.bridge_failed: a: b" gives the code
// "qor.material.bridge_failed" and the parameter "detail" with "a: b"; a text without ": " becomes
// the code as a whole, with no parameter.
orchestrator::AppErrorV1 material_failure_error(std::string_view text, std::string_view message_key,
                                                std::string_view correlation_id) {
  const std::size_t cut = text.find(": ");
  auto error = orchestrator::app_error_new(text.substr(0, cut), orchestrator::ErrorCategory::external_failure,
                                           message_key, correlation_id);
  if (cut == std::string_view::npos) return error;
  return orchestrator::app_error_with_param(std::move(error), "detail", std::string(text.substr(cut + 2)));
}

orchestrator::BridgeJobEvidenceV01 bridge_job_evidence(const BridgeCommand& command, const UnityResult& result) {
  orchestrator::BridgeJobEvidenceV01 evidence;
  evidence.command_id = command.command_id;
  evidence.operation = std::string(bridge_operation_display_name(command.operation));
  evidence.status = std::string(unity_result_status_display_name(result.status));
  evidence.changed_paths = result.changed_paths;
  evidence.diagnostics = result.diagnostics;
  return evidence;
}

// Success means that the run gave a result and its status is succeeded. A run that gave no result
// adds nothing to `jobs`.
std::expected<UnityResult, MaterialFailure> run_material_bridge_op(const BridgeCommandRunner& runner,
                                                                   const BridgeProject& project,
                                                                   const BridgeCommand& command, BridgeJobs& jobs) {
  auto outcome = runner.run(project, command);
  if (!outcome) {
    if (outcome.error().kind == UnityRunFailureKind::timed_out)
      return std::unexpected(MaterialFailure::failed("qor.material.bridge_timeout"));
    if (outcome.error().kind == UnityRunFailureKind::project_replaced)
      return std::unexpected(project_replaced_failure());
    return std::unexpected(
        MaterialFailure::failed("qor.material.bridge_failed: " + orchestrator::display_unity_run_failure(outcome.error())));
  }
  // Recorded before the status is looked at, so failed and rejected commands leave their evidence
  // too, and before the result is moved out to the caller.
  jobs.push_back(bridge_job_evidence(command, *outcome));
  switch (outcome->status) {
    case UnityResultStatus::succeeded: return std::move(*outcome);
    case UnityResultStatus::failed: return std::unexpected(MaterialFailure::failed("qor.material.bridge_failed"));
    case UnityResultStatus::rejected: return std::unexpected(MaterialFailure::failed("qor.material.bridge_rejected"));
  }
  // Reached only for a status that is none of the cases above; it is treated as failed.
  return std::unexpected(MaterialFailure::failed("qor.material.bridge_failed"));
}

// Words a folder that would not open as a bridge input/output failure, so callers see the same
// code as for a run that broke down.
MaterialFailure project_open_failure(const support::BeneathError& error) {
  return MaterialFailure::failed(
      "qor.material.bridge_failed: " +
      orchestrator::display_unity_run_failure(UnityRunFailure::bridge_io(orchestrator::io_error_from(error).message)));
}

// The folder is opened for each command, so a held project replaced between two commands is
// noticed at the second. The opened folder stays alive until the run returns.
std::expected<UnityResult, MaterialFailure> run_target_bridge_op(const BridgeCommandRunner& runner,
                                                                 const TargetProject& target,
                                                                 const BridgeCommand& command, BridgeJobs& jobs) {
  auto project = open_target_folder(target, project_open_failure);
  if (!project) return std::unexpected(std::move(project.error()));
  return run_material_bridge_op(runner, target_bridge_project(target, *project), command, jobs);
}

// The one place where the inspection command is built, for staging and target projects alike; it
// is marked as a dry run.
BridgeCommand inspect_project_command(std::string_view project_id, std::string command_id) {
  BridgeCommand command;
  command.schema_version = 1;
  command.command_id = std::move(command_id);
  command.operation = BridgeOperation::inspect_project;
  command.project_id = std::string(project_id);
  command.dry_run = true;
  return command;
}

std::expected<UnityResult, MaterialFailure> run_inspect_project(const BridgeCommandRunner& runner,
                                                                const BridgeProject& project,
                                                                std::string command_id, BridgeJobs& jobs) {
  return run_material_bridge_op(runner, project, inspect_project_command(project.project_id, std::move(command_id)),
                                jobs);
}

std::expected<UnityResult, MaterialFailure> run_target_inspect(const BridgeCommandRunner& runner,
                                                               const TargetProject& target, std::string command_id,
                                                               BridgeJobs& jobs) {
  return run_target_bridge_op(runner, target, inspect_project_command(target.project_id, std::move(command_id)), jobs);
}

// Keeps ASCII letters, digits, "-" and "_", turns ":" and "." into "-" and drops the rest.
// "2026-12-18T01:02:03.456Z" as the first call gives "project-inspect-2026-12-18T01-02-03-456Z-0".
std::string project_inspect_command_id(std::string_view clock_text) {
  // Shared by all threads of the process, so two inspections with the same clock text still get
  // different ids. It starts at 0 again with each process.
  static std::atomic<std::uint64_t> next_inspection{0};
  std::string id = "project-inspect-";
  for (char c : clock_text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (digit || letter || c == '-' || c == '_') id += c;
    else if (c == ':' || c == '.') id += '-';
  }
  id += '-';
  id += std::to_string(next_inspection.fetch_add(1));
  return id;
}

std::expected<std::string, orchestrator::AppErrorV1> staging_project_fingerprint(
    const MaterialPipelineContext& context, const TargetProject& project, std::string_view correlation_id) {
  auto fail = [&](std::string_view text) {
    return std::unexpected(material_failure_error(text, "errors.material.executionFailed", correlation_id));
  };
  // Only needed for the call; the job evidence of this inspection is dropped on return.
  BridgeJobs jobs;
  auto result = run_target_inspect(*context.bridge_runner, project, project_inspect_command_id(context.clock()), jobs);
  if (!result) return fail(result.error().text);
  // A successful inspection is not enough: without a text under "projectFingerprint" the call ends
  // in the bridge_failed error below.
  if (result->data.is_object()) {
    auto found = result->data.find("projectFingerprint");
    if (found != result->data.end() && found->is_string()) return found->get<std::string>();
  }
  return fail("qor.material.bridge_failed");
}

}  // namespace qor::bridge
