/*
 * Carries out a project note edit or an import copy and turns every outcome it handles, refusals
 * included, into a JSON value. The note path checks that a manager lists the project, then stores
 * the note and maps each storage error to a rejection. The copy path builds one request, plans or
 * executes it, and encodes the answer or the error into the same record slot before wrapping it.
 */
#include "provider-host/routes/projects/project_jobs.h"
#include "provider-host/host/roots.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "project-manager/import_copy_records.h"
#include "project-manager/project_identity.h"
#include "project-manager/project_inspection.h"
#include "support/codec/codec.h"

namespace qor::host {

using support::json::Value;

namespace {

// Wraps note outcomes only; import copies get their envelope from pm::import_copy_result_value, so
// a change of shape here has to be matched there.
Value task_result(std::string_view operation, Value result) {
  Value out = Value::object();
  out["schemaVersion"] = Value("0.2");
  out["operation"] = Value(std::string(operation));
  out["result"] = std::move(result);
  return out;
}

Value note_outcome(const ProjectSettingsLocations& settings, const ProjectNoteRequest& request,
                   const support::Clock& clock) {
  const pm::ProjectInspectionSnapshotV01 registered =
      pm::inspect_registered_projects(settings.vcc_settings, settings.alcom_settings, clock);
  bool listed = false;
  for (const pm::ProjectInspectionV01& project : registered.projects) {
    // Compares the text exactly, without normalising: "/p/Src/" or "/p/SRC" does not match a
    // listed "/p/Src".
    if (project.path == request.project_path.text()) {
      listed = true;
      break;
    }
  }
  // Checked before anything is stored, so an unlisted folder is never written to.
  if (!listed) {
    return project_rejection_value("project_not_found",
                                   "no registered manager lists this path; the detection registry is the writable world");
  }
  auto stored = pm::set_project_identity_note(provider_host::root_named_by_request(request.project_path), request.note);
  if (!stored) {
    const auto& why = stored.error().value;
    if (std::holds_alternative<pm::IdentityNoteError::NotMarked>(why)) {
      return project_rejection_value("not_qor_native",
                                     "project has no QOR identity file; notes attach to QOR-native projects only");
    }
    if (std::holds_alternative<pm::IdentityNoteError::Unreadable>(why)) {
      return project_rejection_value("identity_unreadable",
                                     "QOR identity file is unreadable; resolve it before editing the note");
    }
    // std::get throws if the error is some other alternative, so a new kind of IdentityNoteError
    // needs its own branch above this one.
    return project_rejection_value(
        "execution_failed",
        "identity write failed: " + std::get<pm::IdentityNoteError::WriteFailed>(why).error.message);
  }
  Value out = Value::object();
  out["kind"] = Value("note");
  out["projectPath"] = Value(request.project_path.text());
  // The mark time comes from the stored identity, not from `clock`, which serves the inspection
  // alone.
  out["markedAt"] = Value(stored->marked_at);
  // A cleared note stays in the reply as null, so the key is present either way.
  out["note"] = stored->note ? Value(*stored->note) : Value(nullptr);
  return out;
}

}  // namespace

Value project_rejection_value(std::string_view guard, std::string_view detail) {
  Value out = Value::object();
  out["kind"] = Value("rejected");
  out["guard"] = Value(std::string(guard));
  // For example, guard "project_not_found" gives code "qor.project.project_not_found".
  out["code"] = Value("qor.project." + std::string(guard));
  out["detail"] = Value(std::string(detail));
  return out;
}

Value run_project_note(const ProjectSettingsLocations& settings, const ProjectNoteRequest& request,
                       const support::Clock& clock) {
  return task_result("project.setNote", note_outcome(settings, request, clock));
}

Value run_import_copy(const ProjectSettingsLocations& settings, const ImportCopyRequest& request,
                      const pm::ImportClock& clock, const pm::FreeSpaceProbe& free_space,
                      const pm::TreeCopyStop& stop) {
  // Both phases start from this same request, so planning and executing work from equal inputs.
  const pm::ImportCopyRequest copy{provider_host::root_named_by_request(request.source_path),
                                   provider_host::root_named_by_request(request.target_parent_directory),
                                   request.target_project_name,
                                   settings.vcc_settings, settings.alcom_settings};
  Value record;
  if (!request.apply) {
    auto plan = pm::plan_import_copy(copy, free_space);
    record = plan ? codec::encode(*plan) : codec::encode(plan.error());
  } else {
    // The digest is handed on without a check here; the comparison with the fresh plan belongs to
    // the execution.
    auto receipt = pm::execute_import_copy(copy, request.confirmed_plan_digest.value_or(std::string()),
                                           request.correlation_id, clock, free_space, stop);
    record = receipt ? codec::encode(*receipt) : codec::encode(receipt.error());
  }
  return pm::import_copy_result_value(std::move(record));
}

}  // namespace qor::host
