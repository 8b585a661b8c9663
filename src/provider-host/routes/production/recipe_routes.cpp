/*
 * Turns `recipe.` requests into calls on the recipe document store and wraps the outcome in an ok
 * reply or a route error. `recipe_routes_handle` picks a handler by method name, and each handler
 * checks the params before it touches a store. Get, list and save finish within the call, while
 * resolve only queues a task and answers with its id. The draft export has its own entry point and
 * error prefix, and probes a project folder instead of reading a recipe.
 */
#include "provider-host/routes/production/recipe_routes.h"

#include "orchestrator/approved_plan_store.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "provider-host/faces/project_command_service.h"
#include "provider-host/routes/common/list_queries.h"
#include "provider-host/routes/common/route_params.h"
#include "provider-host/routes/production/recipe_resolution.h"
#include "support/codec/codec.h"
#include "support/time.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

// The name is passed in two spellings, one for the code and one for the message key: "not_found"
// and "notFound" give `qor.recipe.not_found` and `errors.recipe.notFound`.
Value recipe_error(const RequestIds& ids, std::string_view reason, std::string_view key, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.recipe." + std::string(reason),
                              "errors.recipe." + std::string(key), category);
}
Value recipe_invalid_params(const RequestIds& ids) {
  return recipe_error(ids, "invalid_params", "invalidParams", "validation");
}
Value recipe_store_failed(const RequestIds& ids) { return recipe_error(ids, "store_failed", "storeFailed", "internal"); }

// Built anew for each request from the service's folder, so the routes keep no store object
// between calls.
oc::RecipeDocumentStore recipe_store_of(const JobExecutionService& jobs) {
  return oc::RecipeDocumentStore{jobs.recipes, support::new_system_clock()};
}

// A non-negative whole JSON number (a fraction or a negative one is none).
std::optional<std::uint64_t> recipe_whole_number(const Value& v) {
  // The unsigned test comes first so that a value above the signed 64-bit maximum is not pushed
  // through a signed read. The next branch takes signed integers: 0 passes, -1 does not.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Value get_recipe(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const Value* params = params_object_of(payload);
  // Exactly one param is accepted, so `recipeId` beside another key is refused; `resolve_recipe`
  // ignores extra keys instead.
  if (params == nullptr || params->size() != 1) return recipe_invalid_params(ids);
  const auto id = nonempty_text_member(*params, "recipeId");
  if (!id) return recipe_invalid_params(ids);
  auto found = oc::read_recipe_document(recipe_store_of(jobs), *id);
  // The outer test is a failed read, the next one a read that found nothing. They must stay in
  // this order, as the second looks inside the result.
  if (!found) return recipe_store_failed(ids);
  if (!found->has_value()) return recipe_error(ids, "not_found", "notFound", "validation");
  oc::StoredRecipeDocument& doc = **found;
  Value reply = Value::object();
  reply["recipeId"] = *id;
  reply["revision"] = doc.revision;
  reply["updatedAt"] = doc.updated_at;
  // Moved to spare a copy of the document, so `doc.recipe` must not be read after this.
  reply["recipeDocument"] = std::move(doc.recipe);
  return build_ok_response(ids.request_id, std::move(reply));
}

Value list_recipes(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  // Static, so `params` can point to it. A request without a params object is read as one with no
  // filters.
  static const Value no_params = Value::object();
  const Value* params = params_object_of(payload);
  if (params != nullptr && !has_only_keys(*params, {"text", "limit", "offset"})) return recipe_invalid_params(ids);
  if (params == nullptr) params = &no_params;
  auto listed = oc::list_recipe_documents(recipe_store_of(jobs));
  if (!listed) return recipe_store_failed(ids);
  const std::string query = read_list_filters(*params).query_text;
  const PageRequest page = read_page_request(*params);
  const std::vector<RecipeListEntry> kept = filter_by_query(std::move(*listed), query);
  Value entries = Value::array();
  // Comparing `i - page.offset` with the limit avoids the sum of offset and limit, which could
  // overflow. With 5 kept entries, offset 3 and limit 10 the loop takes entries 3 and 4; an offset
  // past the end gives an empty list.
  for (std::size_t i = page.offset; i < kept.size() && i - page.offset < page.limit; ++i) {
    Value e = Value::object();
    e["recipeId"] = kept[i].recipe_id;
    e["revision"] = kept[i].revision;
    e["title"] = kept[i].title;
    e["updatedAt"] = kept[i].updated_at;
    entries.push_back(std::move(e));
  }
  Value reply = Value::object();
  // Counts what the filter kept before paging, so a client can tell whether more pages follow.
  reply["total"] = kept.size();
  reply["entries"] = std::move(entries);
  return build_ok_response(ids.request_id, std::move(reply));
}

Value save_recipe(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const Value* params = params_object_of(payload);
  if (params == nullptr || !has_only_keys(*params, {"baseRevision", "recipeDocument"})) {
    return recipe_invalid_params(ids);
  }
  auto doc = params->find("recipeDocument");
  auto base = params->find("baseRevision");
  // The check above rules out extra keys, this one rules out missing ones.
  if (doc == params->end() || !doc->is_object() || base == params->end()) return recipe_invalid_params(ids);
  const auto base_revision = recipe_whole_number(*base);
  if (!base_revision) return recipe_invalid_params(ids);
  auto id = doc->find("recipeId");
  // The id comes from the document itself, so a recipe cannot be saved under a name other than the
  // one it carries. Only its type is checked here; an id the store refuses comes back as
  // store_failed.
  if (id == doc->end() || !id->is_string()) return recipe_invalid_params(ids);
  const std::string recipe_id = id->get<std::string>();
  auto stored = oc::write_recipe_document(recipe_store_of(jobs), recipe_id, *doc, *base_revision);
  if (!stored) {
    // A save based on revision 3 while the store holds 5 answers with `currentRevision` 5, so the
    // client can load that version and try again. Other store errors share one general code.
    if (const auto* conflict = std::get_if<oc::RecipeStoreError::RevisionConflict>(&stored.error().value)) {
      Value reply = recipe_error(ids, "revision_conflict", "revisionConflict", "conflict");
      reply["error"]["currentRevision"] = conflict->stored;
      return reply;
    }
    return recipe_store_failed(ids);
  }
  Value reply = Value::object();
  reply["recipeId"] = recipe_id;
  reply["revision"] = stored->revision;
  reply["updatedAt"] = stored->updated_at;
  return build_ok_response(ids.request_id, std::move(reply));
}

Value resolve_recipe(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const Value* params = params_object_of(payload);
  const auto recipe_id = params ? nonempty_text_member(*params, "recipeId") : std::nullopt;
  // Whether the recipe exists is not checked here: the task finds out, and the error becomes the
  // task's outcome, not this reply's.
  if (!recipe_id) return recipe_invalid_params(ids);
  if (!jobs.task_runtime || !jobs.bdl_store) {
    return recipe_error(ids, "resolve_unavailable", "resolveUnavailable", "unavailable");
  }
  // Filled by position, so the order must follow the struct's members. The clock and id functions
  // are left out and keep their defaults.
  RecipeResolutionInput input{*recipe_id,
                              ids.correlation_id,
                              jobs.bdl_store,
                              recipe_store_of(jobs),
                              jobs.plans,
                              jobs.evidence,
                              jobs.default_mode.value_or(bdl::ArtifactMode::use_original_unitypackage)};
  // The lambda owns its input, because the task may run after this call has returned and the
  // request's references are gone.
  oc::TaskSpec spec{ids.correlation_id,
                    [input = std::move(input)](oc::TaskContext&) -> oc::TaskBodyResult { return run_recipe_job(input); }};
  auto receipt = oc::submit_plain_task(jobs.task_runtime, std::move(spec));
  if (!receipt) return recipe_store_failed(ids);
  Value accepted = Value::object();
  accepted["schemaVersion"] = "0.5";
  accepted["operation"] = "recipe.resolve";
  accepted["taskId"] = receipt->task_id;
  accepted["correlationId"] = ids.correlation_id;
  return build_ok_response(ids.request_id, std::move(accepted));
}

Value recipe_export_error(const RequestIds& ids, std::string_view reason, std::string_view key,
                          std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.recipe_export." + std::string(reason),
                              "errors.recipeExport." + std::string(key), category);
}

}  // namespace

Value serialize_project_draft_document_v01(const oc::ProjectDraftDocumentV01& draft) { return codec::encode(draft); }

Value recipe_routes_handle(const JobExecutionService* jobs, std::string_view method, const Value& payload,
                           const RequestIds& ids) {
  if (jobs == nullptr) return recipe_error(ids, "unavailable", "unavailable", "unavailable");
  if (method == "recipe.get") return get_recipe(*jobs, payload, ids);
  if (method == "recipe.list") return list_recipes(*jobs, payload, ids);
  if (method == "recipe.save") return save_recipe(*jobs, payload, ids);
  if (method == "recipe.resolve") return resolve_recipe(*jobs, payload, ids);
  return build_error_response(ids.request_id, ids.correlation_id, "qor.provider.unknown_method",
                              "errors.provider.unknownMethod", "validation");
}

Value recipe_export_project_draft_handle(const JobExecutionService* jobs, const ProjectCommandService* projects,
                                         const Value& payload, const RequestIds& ids) {
  const auto unavailable = [&] { return recipe_export_error(ids, "unavailable", "unavailable", "unavailable"); };
  // The order of checks decides the answer: without a probe even malformed params get
  // "unavailable", while an absent `projects` service shows only once the params are valid.
  if (jobs == nullptr || !jobs->identity_probe) return unavailable();
  const Value* params = params_object_of(payload);
  const auto path = params && params->size() == 1 ? nonempty_path_member(*params, "projectPath") : std::nullopt;
  if (!path) return recipe_export_error(ids, "invalid_params", "invalidParams", "validation");
  if (projects == nullptr) return unavailable();
  // Byte for byte: a path that differs in case or by a trailing separator
  // names another project.
  const auto registered = registered_project_paths(*projects);
  if (std::ranges::find(registered, path->text()) == registered.end()) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.project.project_not_found",
                                "errors.project.projectNotFound", "validation");
  }
  // Asked after the registration check, so an unregistered path is reported as such even while the
  // probe is unavailable, and only registered paths reach the probe.
  if (!jobs->identity_probe->is_available()) return unavailable();
  Value result = serialize_project_draft_document_v01(jobs->identity_probe->probe_project_identity(*path));
  if (!result.is_object()) result = Value::object();
  // The reply carries two versions: this one belongs to the draft inside `result`, the one below
  // to the envelope around it.
  result["schemaVersion"] = "qor.recipe-export/v0.1";
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["operation"] = "recipe.exportProjectDraft";
  reply["result"] = std::move(result);
  return build_ok_response(ids.request_id, std::move(reply));
}

}  // namespace qor::host
