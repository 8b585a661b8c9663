#pragma once
// The build record: the stored account of one material build, written once
// as `<recordId>.json` and then only read. 24 keys in a fixed order; unknown
// keys are skipped. The file routines (id rule, version check on writing,
// temporary file) live with the work-project adapter, not here.

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/build_evidence.h"
#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/source_inspection.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// Fields in written order. Of the optional fields, `projectIdentity`,
// `recoveredFromRecordId` and `recoveryDecisionId` are left out when none
// (and may be cut off the array form); the other four are written as null
// and always need their array position.
struct BuildRecordV01 {
  std::string schema_version;  // written as "0.1"; read as any text
  std::string record_id;
  std::string task_id;
  std::string correlation_id;
  std::string plan_id;
  std::string plan_hash;
  MaterialEntryMode mode = MaterialEntryMode::direct_unity_package;
  BuildStatus status = BuildStatus::succeeded;
  std::string started_at;
  std::string completed_at;
  SourceFolderInspectionV01 source;
  RiskChoice risk_choice = RiskChoice::not_required;
  std::string project_id;
  std::optional<std::string> project_identity;
  std::optional<std::string> recovered_from_record_id;
  std::optional<std::string> recovery_decision_id;
  std::string initial_project_fingerprint;
  std::optional<std::string> final_project_fingerprint;
  std::string unity_editor_version;
  std::optional<BuildSnapshotEvidenceV01> snapshot;
  std::vector<BridgeJobEvidenceV01> bridge_jobs;
  std::optional<LocalVpmEvidenceV01> local_vpm;
  std::optional<BuildValidationEvidenceV01> validation;
  std::string result_code;  // such as "qor.material.succeeded"
  bool operator==(const BuildRecordV01&) const = default;
};

// The record's file text: indented by two spaces, keys in declaration order,
// no final newline. Never fails.
std::string encode_build_record_v01(const BuildRecordV01& record);

// Writes the record's file text to `out`: how GoogleTest and a log show one.
void PrintTo(const BuildRecordV01& record, std::ostream* out);

// Reads a record from the whole text of a record file (object or array form;
// only white space may follow). Checks neither the version text nor the id.
// Fails with the first fault's message, ending " at line L column C".
std::expected<BuildRecordV01, codec::CodecError> decode_build_record_v01(std::string_view text);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::BuildRecordV01> {
  using T = qor::orchestrator::BuildRecordV01;
  static constexpr std::string_view name = "BuildRecordV01";
  static const Members<T>& members();
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
