#pragma once
// The summary of one stored build record that the build-record route
// returns in place of the whole record: BuildRecordWireV02 with its
// evidence summary. A pure conversion; it reads nothing and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/build_record.h"
#include "orchestrator/production_docs/enumerations.h"

namespace qor::orchestrator {

struct SnapshotSummary {
  bool attempted = false;
  std::optional<bool> succeeded;
  bool operator==(const SnapshotSummary&) const = default;
};
struct BridgeSummary {
  std::uint64_t jobs_run = 0;
  std::optional<bool> all_succeeded;
  std::optional<std::string> last_operation;
  bool operator==(const BridgeSummary&) const = default;
};
struct LocalVpmSummary {
  bool attempted = false;
  std::optional<bool> published;
  std::optional<std::string> package_id;
  bool operator==(const LocalVpmSummary&) const = default;
};
struct ValidationSummary {
  std::string status;  // "skipped", "passed" or "failed"
  bool operator==(const ValidationSummary&) const = default;
};
struct EvidenceSummary {
  SnapshotSummary snapshot;
  BridgeSummary bridge;
  LocalVpmSummary local_vpm;
  ValidationSummary validation;
  bool operator==(const EvidenceSummary&) const = default;
};

struct BuildRecordWireV02 {
  std::string record_id;
  std::string task_id;
  std::string plan_id;
  BuildMode mode = BuildMode::direct_unity_package;
  BuildStatus status = BuildStatus::succeeded;
  std::vector<std::string> stages;
  EvidenceSummary evidence_summary;
  bool restore_attempted = false;
  std::optional<bool> restore_succeeded;
  std::string started_at;
  std::string finished_at;
  bool operator==(const BuildRecordWireV02&) const = default;
};

// The summary of `record`: identifiers, mode and status copied; the five
// stages "inspect", "snapshot", "execute", "validate", "completed"; the
// evidence summarised (a bridge job counts as succeeded when its status is
// "succeeded" in any ASCII letter case); finishedAt from completedAt.
BuildRecordWireV02 build_record_wire_view(const BuildRecordV01& record);

}  // namespace qor::orchestrator
