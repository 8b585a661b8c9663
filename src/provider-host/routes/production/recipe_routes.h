#pragma once
// The recipe family: recipe.get, recipe.list, recipe.save and recipe.resolve
// over the job execution service's recipe folder, and recipe.exportProjectDraft,
// which describes a registered Unity project as a project draft. The routes
// read only the request's `params` (neither `kind` nor `commandId`) and
// answer every failure with a route error without params; the revision
// conflict alone carries `currentRevision` directly in its `error` object.

#include <string_view>

#include "provider-host/faces/services.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/generic_routes.h"

namespace qor::host {

// The reply to one `recipe.` request other than recipe.exportProjectDraft;
// `jobs` is null when the job execution service is absent (every method,
// known or not, then answers "qor.recipe.unavailable").
Value recipe_routes_handle(const JobExecutionService* jobs, std::string_view method, const Value& payload,
                           const RequestIds& ids);

// The reply to recipe.exportProjectDraft; either service may be absent. Reads
// the project's files on the calling thread and writes nothing.
Value recipe_export_project_draft_handle(const JobExecutionService* jobs, const ProjectCommandService* projects,
                                         const Value& payload, const RequestIds& ids);

// The draft as its JSON object: six members in order, `projectName` and
// `unityVersionConstraint` null when absent, `lockedVersion` left out when
// absent.
Value serialize_project_draft_document_v01(const orchestrator::ProjectDraftDocumentV01& draft);

}  // namespace qor::host
