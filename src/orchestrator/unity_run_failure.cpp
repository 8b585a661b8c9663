#include "orchestrator/unity_run_failure.h"

namespace qor::orchestrator {

std::string display_unity_run_failure(const UnityRunFailure& failure) {
  switch (failure.kind) {
    case UnityRunFailureKind::bridge_io: return "bridge file operation failed";
    case UnityRunFailureKind::exit_status:
      return failure.exit_code ? "Unity exited unsuccessfully (Some(" + std::to_string(*failure.exit_code) + "))"
                               : "Unity exited unsuccessfully (None)";
    case UnityRunFailureKind::timed_out: return "Unity did not finish within the budget";
    case UnityRunFailureKind::cancelled: return "Unity was stopped on request";
    case UnityRunFailureKind::cleanup_unverified: return "Unity child-process cleanup could not be verified";
    case UnityRunFailureKind::result_missing: return "Unity did not write a bridge result";
    case UnityRunFailureKind::result_invalid: return "Unity wrote an invalid bridge result";
    case UnityRunFailureKind::project_replaced: return "the project folder was replaced while the run held it";
  }
  return "bridge file operation failed";
}

}  // namespace qor::orchestrator
