#pragma once
// The summary of one stored build record that the build-record route
// returns in place of the whole record: BuildRecordWireV02 with its
// evidence summary. A pure conversion; it reads nothing and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::orchestrator {

// The work-project adapter's stored build record is not in the tree yet;
// these are the fields the summary reads, kept apart so the owner's record
// can replace them.
namespace build_inputs {

enum class MaterialEntryMode { direct_unity_package, local_reusable_vpm };
using BuildMode = MaterialEntryMode;  // same two words in the same order

struct SnapshotEvidence {
  bool verified = false;
  bool restore_attempted = false;
  std::optional<bool> restore_succeeded;
};
struct BridgeJob {
  std::string operation;
  std::string status;
};
struct LocalVpmEvidence {
  std::string package_id;
  std::string archive_sha256;
};
struct ValidationEvidence {
  bool unity_validated = false;
};

struct BuildRecordV01 {
  std::string record_id;
  std::string task_id;
  std::string plan_id;
  BuildMode mode = BuildMode::direct_unity_package;
  std::string status;  // the record's build status word, passed through
  std::string started_at;
  std::string completed_at;
  std::optional<SnapshotEvidence> snapshot;
  std::vector<BridgeJob> bridge_jobs;
  std::optional<LocalVpmEvidence> local_vpm;
  std::optional<ValidationEvidence> validation;
};

}  // namespace build_inputs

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
  build_inputs::MaterialEntryMode mode = build_inputs::MaterialEntryMode::direct_unity_package;
  std::string status;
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
BuildRecordWireV02 build_record_wire_view(const build_inputs::BuildRecordV01& record);

}  // namespace qor::orchestrator
