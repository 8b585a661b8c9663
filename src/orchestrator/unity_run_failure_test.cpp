#include "orchestrator/unity_run_failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace qor::orchestrator::unity_run_failure_test {
namespace {

TEST(UnityRunFailureTest, EveryKindShowsItsTextAndOnlyTheExitCode) {
  struct Case {
    UnityRunFailure failure;
    const char* text;
  };
  const std::vector<Case> cases = {
      {UnityRunFailure::bridge_io("open /p/.qor/bridge/x.request.json: Permission denied"),
       "bridge file operation failed"},
      {UnityRunFailure::exit_status(1), "Unity exited unsuccessfully (Some(1))"},
      {UnityRunFailure::exit_status(-1073741819), "Unity exited unsuccessfully (Some(-1073741819))"},
      {UnityRunFailure::exit_status(std::nullopt), "Unity exited unsuccessfully (None)"},
      {UnityRunFailure::of(UnityRunFailureKind::timed_out), "Unity did not finish within the budget"},
      {UnityRunFailure::of(UnityRunFailureKind::cancelled), "Unity was stopped on request"},
      {UnityRunFailure::of(UnityRunFailureKind::cleanup_unverified),
       "Unity child-process cleanup could not be verified"},
      {UnityRunFailure::of(UnityRunFailureKind::result_missing), "Unity did not write a bridge result"},
      {UnityRunFailure::result_invalid("missing field `commandId` at line 1 column 2"),
       "Unity wrote an invalid bridge result"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_unity_run_failure(c.failure), c.text);
}

}  // namespace
}  // namespace qor::orchestrator
