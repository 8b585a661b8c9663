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
#include "support/codec/codec.h"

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

// The JSON form of the summary: keys in declaration order, every key always
// written, an absent optional value as null.
template <>
struct qor::codec::Record<qor::orchestrator::SnapshotSummary> {
  using T = qor::orchestrator::SnapshotSummary;
  static constexpr std::string_view name = "SnapshotSummary";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("attempted", &T::attempted), optional("succeeded", &T::succeeded));
    return m;
  }
};
template <>
struct qor::codec::Record<qor::orchestrator::BridgeSummary> {
  using T = qor::orchestrator::BridgeSummary;
  static constexpr std::string_view name = "BridgeSummary";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("jobsRun", &T::jobs_run), optional("allSucceeded", &T::all_succeeded),
                                            optional("lastOperation", &T::last_operation));
    return m;
  }
};
template <>
struct qor::codec::Record<qor::orchestrator::LocalVpmSummary> {
  using T = qor::orchestrator::LocalVpmSummary;
  static constexpr std::string_view name = "LocalVpmSummary";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("attempted", &T::attempted), optional("published", &T::published),
                                            optional("packageId", &T::package_id));
    return m;
  }
};
template <>
struct qor::codec::Record<qor::orchestrator::ValidationSummary> {
  using T = qor::orchestrator::ValidationSummary;
  static constexpr std::string_view name = "ValidationSummary";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("status", &T::status));
    return m;
  }
};
template <>
struct qor::codec::Record<qor::orchestrator::EvidenceSummary> {
  using T = qor::orchestrator::EvidenceSummary;
  static constexpr std::string_view name = "EvidenceSummary";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("snapshot", &T::snapshot), required("bridge", &T::bridge),
                                            required("localVpm", &T::local_vpm), required("validation", &T::validation));
    return m;
  }
};
template <>
struct qor::codec::Record<qor::orchestrator::BuildRecordWireV02> {
  using T = qor::orchestrator::BuildRecordWireV02;
  static constexpr std::string_view name = "BuildRecordWireV02";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("recordId", &T::record_id), required("taskId", &T::task_id), required("planId", &T::plan_id),
        required("mode", &T::mode), required("status", &T::status), required("stages", &T::stages),
        required("evidenceSummary", &T::evidence_summary), required("restoreAttempted", &T::restore_attempted),
        optional("restoreSucceeded", &T::restore_succeeded), required("startedAt", &T::started_at),
        required("finishedAt", &T::finished_at));
    return m;
  }
};
