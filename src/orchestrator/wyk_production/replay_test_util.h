#pragma once
// Helpers for the tests of operations that protect a work project and
// replay an assembly on it (assembly, version restore, recipe apply).

#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/fake_port_test_util.h"

namespace qor::orchestrator::testing {

// A line `result` whose facts observe `observed` on the avatar `avatar_id`.
codec::Value observed_result(const AssemblySelection& observed, std::string_view avatar_id);

// What Unity answers after an assembly that leaves `observed` on the avatar
// `avatar_id`.
FakeOutcome observed_outcome(const AssemblySelection& observed, std::string_view avatar_id);

// The port calls that change, protect, restore or prune the project, in
// order: "protect", "replace", "reset", "assemble", "assemble_recipe",
// "run_sdk_fixes", "restore <id>", "prune keeping <id>".
std::vector<std::string> project_calls(const FakeProductionPort& port);

// Each step of the line as "<key> <state>".
std::vector<std::string> step_list(const ProductionRun& line);

}  // namespace qor::orchestrator::testing
