/*
 * Carries out the recipe, share and fit calls. The dispatcher at the end picks a handler by exact
 * name; the handler reads its parameters in a fixed order, makes one call into the orchestrator,
 * and wraps the result with schemaVersion "0.1" or passes the error on unchanged. Where a lane
 * rule applies, its check is the handler's first step, so a busy lane answers before most
 * parameter errors. The handlers keep no state: data folder, port, clocks and lane are all reached
 * through the routes object. The name table and the dispatcher's chain must list the same methods.
 */
#include "provider-host/routes/wyk_production/wyk_production_routes.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/recipe/share.h"
#include "orchestrator/wyk_production/fit_capture.h"
#include "orchestrator/wyk_production/fit_store.h"
#include "orchestrator/wyk_production/saved_recipes.h"
#include "orchestrator/wyk_recipe_apply.h"
#include "orchestrator/wyk_recipe_share.h"
#include "provider-host/routes/common/route_records.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/codec/codec.h"
#include "support/ids.h"

namespace qor::host {

namespace oc = orchestrator;
using support::json::Value;

namespace wyk_production_routes_impl {

using Reply = std::expected<Value, oc::AppErrorV1>;

// The size is written out, so a new method needs the count raised as well as a branch in
// run_recipe_or_fit_method. With a count too high the spare entries would be empty names, and an
// empty method would then match.
constexpr std::array<std::string_view, 12> RECIPE_AND_FIT_METHODS{
    "wyk.production.getRecipe",        "wyk.production.listRecipes",     "wyk.production.recipeSharePlan",
    "wyk.production.recipeApplyPlan",  "wyk.production.previewRecipeShare", "wyk.production.listFits",
    "wyk.production.saveRecipe",       "wyk.production.importRecipe",    "wyk.production.exportRecipe",
    "wyk.production.saveFit",          "wyk.production.renameFit",       "wyk.production.deleteFit"};

// {schemaVersion: "0.1", <key>: value}.
Value reply_with(std::string_view key, Value value) {
  // schemaVersion is set first and stays first in the written text, because the JSON value keeps
  // insertion order. The tests compare whole replies as text, so the order of these assignments
  // matters.
  Value v = Value::object();
  v["schemaVersion"] = "0.1";
  v[std::string(key)] = std::move(value);
  return v;
}

// Read, save and import all answer through this, so the same stored document gives the same reply
// whichever method returned it.
Value document_reply(const oc::StoredRecipeDocument& document) {
  return reply_with("document", oc::stored_recipe_document_to_json(document));
}

// Recipe writes wait for a running production task (a waiting one does not count).
std::expected<void, oc::AppErrorV1> no_running_work(const ProductionLineRoutes& routes) {
  // Looks at the whole lane, not at one line: a running task of any line blocks the write.
  if (!routes.lane_has_running_work()) return {};
  return std::unexpected(host_wyk_production_error_text("busy", "Wait for the current production operation to finish."));
}

// Reads `runId` and refuses a line with a running or waiting lane entry.
std::expected<std::string, oc::AppErrorV1> idle_line(const ProductionLineRoutes& routes, const Value& params) {
  // The id has to be read first, since the lane is searched by it; a missing runId is therefore
  // reported before "busy".
  auto run_id = line_text_param(params, "runId");
  if (!run_id) return run_id;
  if (routes.is_line_in_lane(*run_id)) {
    return std::unexpected(host_wyk_production_error_text("busy", "This line has work running or waiting."));
  }
  return run_id;
}

// The material source choices: an object whose every member is a text.
std::optional<std::map<std::string, std::string>> source_choices(const Value& sources) {
  // Null, arrays and plain texts are refused. An empty object is valid and gives an empty map,
  // meaning that no choices were made.
  if (!sources.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [material, item] : sources.items()) {
    // One member that is not a text refuses the whole object: {"m-a":"1","m-b":null} gives no
    // choices at all, not just the one for m-a.
    if (!item.is_string()) return std::nullopt;
    out.insert_or_assign(material, item.get<std::string>());
  }
  return out;
}

Reply get_recipe(ProductionLineRoutes& routes, const Value& params) {
  auto id = line_text_param(params, "recipeId");
  if (!id) return std::unexpected(id.error());
  auto document = oc::load_saved_recipe(routes.service(), *id);
  if (!document) return std::unexpected(document.error());
  return document_reply(*document);
}

Reply list_recipes(ProductionLineRoutes& routes) {
  auto listed = oc::list_saved_recipes(routes.service());
  if (!listed) return std::unexpected(listed.error());
  // Starts as an array, so an empty store answers [] and not null. Each entry is a summary; the
  // full document comes from get_recipe.
  Value entries = Value::array();
  for (const auto& entry : *listed) {
    Value e = Value::object();
    e["recipeId"] = entry.recipe_id;
    e["revision"] = entry.revision;
    e["title"] = entry.title;
    e["updatedAt"] = entry.updated_at;
    entries.push_back(std::move(e));
  }
  return reply_with("recipes", std::move(entries));
}

// The plan carries the planDigest that export_recipe later asks for, which ties an export to the
// plan that was reviewed.
Reply recipe_share_plan(ProductionLineRoutes& routes, const Value& params) {
  auto id = line_text_param(params, "recipeId");
  if (!id) return std::unexpected(id.error());
  auto plan = oc::build_recipe_share_plan(routes.service().data_root(), routes.service().port(), *id);
  if (!plan) return std::unexpected(plan.error());
  return reply_with("plan", oc::serialize_recipe_share_plan(*plan));
}

Reply recipe_apply_plan(ProductionLineRoutes& routes, const Value& params) {
  auto run_id = idle_line(routes, params);
  if (!run_id) return std::unexpected(run_id.error());
  auto recipe_id = line_text_param(params, "recipeId");
  if (!recipe_id) return std::unexpected(recipe_id.error());
  std::optional<std::string> avatar;
  // Absent means no Avatar was named, and the planner receives an empty optional. A present member
  // is taken as text without a check here, so this relies on the parameter checks that run before
  // the handler.
  if (auto it = params.find("avatarGlobalObjectId"); it != params.end()) avatar = it->get<std::string>();
  auto plan = oc::plan_line_recipe_apply(routes.service(), *run_id, *recipe_id, avatar);
  if (!plan) return std::unexpected(plan.error());
  return reply_with("plan", codec::encode(*plan));
}

// Takes no routes because it only decodes the given text and writes it out again. It therefore
// works before the data folder exists and leaves nothing behind.
Reply preview_recipe_share(const Value& params) {
  auto text = line_text_param(params, "text");
  if (!text) return std::unexpected(text.error());
  auto shared = oc::decode_recipe_share_text(*text);
  if (!shared) return std::unexpected(shared.error());
  return reply_with("document", oc::serialize_shared_recipe(*shared));
}

// The one handler without an error path: the store's listing is turned into entries directly.
Reply list_fits(ProductionLineRoutes& routes) {
  return reply_with("fits", build_fit_list_entries(oc::list_fits(routes.service().data_root())));
}

Reply save_recipe(ProductionLineRoutes& routes, const Value& params) {
  if (auto free = no_running_work(routes); !free) return std::unexpected(free.error());
  // Each save gets a new id, so saving a line again does not reuse an earlier recipe's id. The id
  // is made before the parameters are read; if one of them is refused, it is simply dropped.
  const std::string recipe_id = "recipe-" + support::new_time_ordered_id();
  auto run_id = line_text_param(params, "runId");
  if (!run_id) return std::unexpected(run_id.error());
  auto title = line_text_param(params, "title");
  if (!title) return std::unexpected(title.error());
  auto saved = oc::save_line_recipe(routes.service(), *run_id, recipe_id, *title);
  if (!saved) return std::unexpected(saved.error());
  return document_reply(*saved);
}

// The id is not made here, unlike in save_recipe. Importing the same text twice answers with the
// document already stored.
Reply import_recipe(ProductionLineRoutes& routes, const Value& params) {
  if (auto free = no_running_work(routes); !free) return std::unexpected(free.error());
  auto text = line_text_param(params, "text");
  if (!text) return std::unexpected(text.error());
  auto stored = oc::import_recipe(routes.service().data_root(), routes.service().clocks().wall, *text);
  if (!stored) return std::unexpected(stored.error());
  return document_reply(*stored);
}

Reply export_recipe(ProductionLineRoutes& routes, const Value& params) {
  if (auto free = no_running_work(routes); !free) return std::unexpected(free.error());
  // Read without a lookup for absence, so the checks before this handler must have required the
  // key.
  const auto choices = source_choices(params["sources"]);
  // Comes before recipeId is read, so malformed choices are reported even for a recipe that does
  // not exist.
  if (!choices) {
    return std::unexpected(host_wyk_production_error_text("recipe_sources_invalid", "Expected material source choices."));
  }
  auto recipe_id = line_text_param(params, "recipeId");
  if (!recipe_id) return std::unexpected(recipe_id.error());
  auto digest = line_text_param(params, "planDigest");
  if (!digest) return std::unexpected(digest.error());
  // The plan is built again for the export, and a digest that does not match it is refused as
  // stale. Choices made against an outdated plan are thus not exported.
  auto exported = oc::export_shared_recipe(routes.service().data_root(), routes.service().port(), *recipe_id,
                                           *digest, *choices);
  if (!exported) return std::unexpected(exported.error());
  return reply_with("export", oc::serialize_recipe_share_export(*exported));
}

// The lane check reads runId; sourceId, name and changesDigest follow in that order. The digest
// names the changes the user reviewed, and the store receives it along with the fit.
Reply save_fit(ProductionLineRoutes& routes, const Value& params) {
  auto run_id = idle_line(routes, params);
  if (!run_id) return std::unexpected(run_id.error());
  auto source_id = line_text_param(params, "sourceId");
  if (!source_id) return std::unexpected(source_id.error());
  auto name = line_text_param(params, "name");
  if (!name) return std::unexpected(name.error());
  auto digest = line_text_param(params, "changesDigest");
  if (!digest) return std::unexpected(digest.error());
  auto fit = oc::save_fit(routes.service(), *run_id, *source_id, *name, *digest);
  if (!fit) return std::unexpected(fit.error());
  // Built by hand because reply_with adds only one member. On a first save both times are the
  // same.
  Value v = Value::object();
  v["schemaVersion"] = "0.1";
  v["fitId"] = fit->fit_id;
  v["name"] = fit->name;
  v["createdAt"] = fit->created_at;
  v["updatedAt"] = fit->updated_at;
  return v;
}

Reply rename_fit(ProductionLineRoutes& routes, const Value& params) {
  auto id = line_text_param(params, "fitId");
  if (!id) return std::unexpected(id.error());
  auto name = line_text_param(params, "name");
  if (!name) return std::unexpected(name.error());
  // The current time goes in with the new name, although the reply returns just the id and the
  // name.
  auto fit = oc::rename_fit(routes.service().data_root(), *id, *name, routes.service().now_text_millis());
  if (!fit) return std::unexpected(fit.error());
  Value v = Value::object();
  v["schemaVersion"] = "0.1";
  v["fitId"] = fit->fit_id;
  v["name"] = fit->name;
  return v;
}

Reply delete_fit(ProductionLineRoutes& routes, const Value& params) {
  auto id = line_text_param(params, "fitId");
  if (!id) return std::unexpected(id.error());
  // An unknown id is an error, so deleting the same fit twice succeeds once and then answers
  // fit_not_found.
  if (auto deleted = oc::delete_fit(routes.service().data_root(), *id); !deleted) {
    return std::unexpected(deleted.error());
  }
  return reply_with("fitId", *id);
}

}  // namespace wyk_production_routes_impl
using namespace wyk_production_routes_impl;

// Compares whole names, including the "wyk.production." prefix.
bool is_recipe_or_fit_method(std::string_view method) { return std::ranges::find(RECIPE_AND_FIT_METHODS, method) != RECIPE_AND_FIT_METHODS.end(); }

// Expects params that have passed the family's checks. The names are distinct and compared whole,
// so the order of the branches has no effect.
std::expected<Value, oc::AppErrorV1> run_recipe_or_fit_method(ProductionLineRoutes& routes, std::string_view method,
                                                              const Value& params) {
  if (method == "wyk.production.getRecipe") return get_recipe(routes, params);
  if (method == "wyk.production.listRecipes") return list_recipes(routes);
  if (method == "wyk.production.recipeSharePlan") return recipe_share_plan(routes, params);
  if (method == "wyk.production.recipeApplyPlan") return recipe_apply_plan(routes, params);
  if (method == "wyk.production.previewRecipeShare") return preview_recipe_share(params);
  if (method == "wyk.production.listFits") return list_fits(routes);
  if (method == "wyk.production.saveRecipe") return save_recipe(routes, params);
  if (method == "wyk.production.importRecipe") return import_recipe(routes, params);
  if (method == "wyk.production.exportRecipe") return export_recipe(routes, params);
  if (method == "wyk.production.saveFit") return save_fit(routes, params);
  if (method == "wyk.production.renameFit") return rename_fit(routes, params);
  if (method == "wyk.production.deleteFit") return delete_fit(routes, params);
  // Answers a name that no branch takes, which is also what a method added only to the table would
  // get.
  return std::unexpected(host_wyk_production_error_text("method_invalid", "Unknown production method."));
}

}  // namespace qor::host
