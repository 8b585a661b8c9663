/*
 * Builds the wire view of a build record by copying its plain fields and condensing its evidence
 * into a short summary. The optional parts (snapshot, local VPM, validation) and the list of
 * bridge jobs are each tested before they are read, and what is absent shows as not attempted,
 * skipped or a count of zero. The record itself is not changed.
 */
#include "orchestrator/task_runtime/build_record_view.h"

#include <algorithm>
#include <string_view>

namespace qor::orchestrator {

namespace {

// The sizes are compared first because std::equal takes no end for `b` and would read past a
// shorter one. Only A to Z are folded, whatever the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

BuildRecordWireV02 build_record_wire_view(const BuildRecordV01& record) {
  BuildRecordWireV02 view;
  view.record_id = record.record_id;
  view.task_id = record.task_id;
  view.plan_id = record.plan_id;
  view.mode = record.mode;
  view.status = record.status;
  view.stages = {"inspect", "snapshot", "execute", "validate", "completed"};

  EvidenceSummary& evidence = view.evidence_summary;
  evidence.snapshot.attempted = record.snapshot.has_value();
  if (record.snapshot) evidence.snapshot.succeeded = record.snapshot->verified;

  evidence.bridge.jobs_run = record.bridge_jobs.size();
  // std::all_of is true for an empty range, so without this test a record with no jobs would claim
  // that all succeeded; back() also needs at least one element.
  if (!record.bridge_jobs.empty()) {
    evidence.bridge.all_succeeded =
        std::all_of(record.bridge_jobs.begin(), record.bridge_jobs.end(),
                    [](const BridgeJobEvidenceV01& job) { return equals_ignoring_ascii_case(job.status, "succeeded"); });
    evidence.bridge.last_operation = record.bridge_jobs.back().operation;
  }

  evidence.local_vpm.attempted = record.local_vpm.has_value();
  if (record.local_vpm) {
    // Published is inferred from a non-empty archive hash.
    evidence.local_vpm.published = !record.local_vpm->archive_sha256.empty();
    evidence.local_vpm.package_id = record.local_vpm->package_id;
  }

  evidence.validation.status = !record.validation               ? "skipped"
                               : record.validation->unity_validated ? "passed"
                                                                    : "failed";

  view.restore_attempted = record.snapshot ? record.snapshot->restore_attempted : false;
  // Set only with a snapshot, so no restore result is claimed without one.
  if (record.snapshot) view.restore_succeeded = record.snapshot->restore_succeeded;
  view.started_at = record.started_at;
  view.finished_at = record.completed_at;
  return view;
}

}  // namespace qor::orchestrator
