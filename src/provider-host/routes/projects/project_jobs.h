#pragma once
// The bodies of the two project commands: setting a project's note and the
// two phases of the import-copy. Both always end with a value
// {"schemaVersion": "0.2", "operation", "result"}: a refusal of the domain is
// a "rejected" record inside it, never a failed task. Neither looks at
// cancellation; once started, each runs to its end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/import_copy_execute.h"
#include "project-manager/import_copy_plan.h"
#include "support/fs/root_sources.h"
#include "support/json/json.h"
#include "support/time.h"

namespace qor::host {

// Where the managers' settings were found at start-up (candidates in order).
struct ProjectSettingsLocations {
  std::vector<std::string> vcc_settings;
  std::vector<std::string> alcom_settings;
};

// What project.setNote hands its task; no note clears it.
struct ProjectNoteRequest {
  support::RequestText project_path;
  std::optional<std::string> note;
};

// What project.import-copy hands its task.
struct ImportCopyRequest {
  support::RequestText source_path;
  support::RequestText target_parent_directory;
  std::string target_project_name;
  std::string correlation_id;
  std::optional<std::string> confirmed_plan_digest;  // given for "apply"
  bool apply = false;
};

// {kind "rejected", guard, code "qor.project." + guard, detail}.
support::json::Value project_rejection_value(std::string_view guard, std::string_view detail);

// Sets or clears the note of the registered project at exactly the request's
// path: {"kind": "note", projectPath, markedAt, note} or a rejection
// (project_not_found, not_qor_native, identity_unreadable, execution_failed).
support::json::Value run_project_note(const ProjectSettingsLocations& settings, const ProjectNoteRequest& request,
                                      const support::Clock& clock);

// Plans the copy, or executes it when the fresh plan's digest is the
// confirmed one; the source link of a copy carries the request's correlation id.
// `stop` is the execution's stop poll (pm::execute_import_copy).
support::json::Value run_import_copy(const ProjectSettingsLocations& settings, const ImportCopyRequest& request,
                                     const pm::ImportClock& clock,
                                     const pm::FreeSpaceProbe& free_space = pm::system_free_space(),
                                     const pm::TreeCopyStop& stop = {});

}  // namespace qor::host
