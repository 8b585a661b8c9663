/*
 * Builds Unity answers that report a chosen selection, and boils port calls and line steps down to
 * short texts that a test can compare as one list.
 */
#include "orchestrator/wyk_production/replay_test_util.h"

namespace qor::orchestrator::testing {

codec::Value observed_result(const AssemblySelection& observed, std::string_view avatar_id) {
  codec::Value result = codec::Value::object();
  result["facts"] = codec::Value::object();
  result["facts"]["observedSelection"] = codec::encode(observed);
  result["facts"]["avatarGlobalObjectId"] = std::string(avatar_id);
  return result;
}

// Replaces only the facts of the standard fake outcome, so its other members, such as the editor
// version, stay as the fake sets them.
FakeOutcome observed_outcome(const AssemblySelection& observed, std::string_view avatar_id) {
  UnityExchangeOutcome outcome = fake_unity_outcome();
  outcome.facts = observed_result(observed, avatar_id);
  return outcome;
}

// A call with any other operation name is skipped, so reads may be added or reordered without
// changing the list. Repeated calls appear once per call.
std::vector<std::string> project_calls(const FakeProductionPort& port) {
  std::vector<std::string> out;
  for (const FakePortCall& call : port.calls()) {
    const std::string& op = call.operation;
    if (op == "protect_project") out.push_back("protect");
    if (op == "replace_sources") out.push_back("replace");
    if (op == "reset_work_scene") out.push_back("reset");
    if (op == "assemble" || op == "assemble_recipe" || op == "run_sdk_fixes") out.push_back(op);
    if (op == "restore_snapshot") out.push_back("restore " + call.argument);
    if (op == "delete_snapshot") out.push_back("prune keeping " + call.argument);
  }
  return out;
}

std::vector<std::string> step_list(const ProductionRun& line) {
  std::vector<std::string> out;
  for (const ProductionStep& s : line.steps) out.push_back(s.key + " " + s.state);
  return out;
}

}  // namespace qor::orchestrator::testing
