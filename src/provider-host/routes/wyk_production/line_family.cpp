/*
 * Takes one request of the family from raw envelope to reply. handle_wyk_production narrows the
 * routes and turns an error value into an error reply; dispatch_wyk_production_method hands
 * release methods over, then checks the kind, the exact keys and the shared value rules in that
 * order, since later code reads keys that earlier checks proved present. Queries are answered here
 * from stored lines and the lane, while line commands go on to admission. Interrupted work is
 * settled on a copy before get, list and plan use it, and a separate pass ends the tasks it left
 * behind.
 */
#include "provider-host/routes/wyk_production/line_family.h"

#include <algorithm>
#include <array>
#include <span>

#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "orchestrator/task_store/task_transitions.h"
#include "orchestrator/wyk_production/face_tracking/creator_patch.h"
#include "orchestrator/wyk_production/fit_capture.h"
#include "orchestrator/wyk_production/lighting_plan.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "orchestrator/wyk_production/previews.h"
#include "orchestrator/wyk_production/revisions/version_restore.h"
#include "orchestrator/wyk_production/rollback.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/wyk_production/line_commands.h"
#include "provider-host/routes/wyk_production/wyk_production_routes.h"
#include "provider-host/routes/wyk_production/wyk_release_routes.h"
#include "provider-host/host/roots.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/codec/codec.h"
#include "support/ids.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::host {

namespace oc = orchestrator;
using support::json::Value;

namespace line_family_impl {

enum class MethodKind { query, command };

// A request is held against its row twice: the kind must equal the envelope's, and the keys must
// match the params one for one. A change to a request's shape therefore starts with its row.
struct MethodRow {
  std::string_view name;
  MethodKind kind;
  // A row naming fewer than six keys leaves default empty views behind them, and
  // params_hold_exactly skips those. A method with a seventh key needs a larger array here.
  std::array<std::string_view, 6> keys;  // after schemaVersion; empty entries unused
  bool optional_avatar = false;          // `avatarGlobalObjectId` may be present
};

constexpr MethodKind Q = MethodKind::query;
constexpr MethodKind C = MethodKind::command;

// The size is written out and must follow the rows: a 35th row does not compile, and a removed row
// leaves an entry with an empty name, which find_row would return for an empty method text.
constexpr std::array<MethodRow, 34> METHOD_TABLE{{
    {"wyk.production.get", Q, {"runId"}},
    {"wyk.production.list", Q, {}},
    {"wyk.production.plan", Q, {"runId", "selection"}},
    {"wyk.production.previewImage", Q, {"runId", "path"}},
    {"wyk.production.rollbackPlan", Q, {"runId"}},
    {"wyk.production.revisionPlan", Q, {"runId", "revisionId"}},
    {"wyk.production.planLighting", Q, {"runId"}},
    {"wyk.production.faceTrackingPlan", Q, {"runId", "menuId"}},
    {"wyk.production.listFits", Q, {}},
    {"wyk.production.getRecipe", Q, {"recipeId"}},
    {"wyk.production.listRecipes", Q, {}},
    {"wyk.production.recipeSharePlan", Q, {"recipeId"}},
    {"wyk.production.recipeApplyPlan", Q, {"runId", "recipeId"}, true},
    {"wyk.production.previewRecipeShare", Q, {"text"}},
    {"wyk.production.open", C, {"runId"}},
    {"wyk.production.prepare", C, {"sources", "editorPath"}},
    {"wyk.production.prepareRecipe", C, {"recipeId", "editorPath"}},
    {"wyk.production.applyRecipe", C, {"runId", "recipeId", "planDigest", "choice"}, true},
    {"wyk.production.sdkFix", C, {"runId", "fixes"}},
    {"wyk.production.delete", C, {"runId"}},
    {"wyk.production.applyLighting", C, {"runId", "planDigest", "materials"}},
    {"wyk.production.changeSources", C, {"runId", "sources"}},
    {"wyk.production.restoreRevision", C, {"runId", "revisionId", "planDigest"}},
    {"wyk.production.assemble", C, {"runId", "planDigest", "selection"}},
    {"wyk.production.rollback", C, {"runId", "planDigest"}},
    {"wyk.production.reinspect", C, {"runId"}},
    {"wyk.production.faceTrackingPatch", C, {"runId", "menuId", "planDigest", "confirmTrustedCode"}},
    {"wyk.production.setCapacity", C, {"capacity"}},
    {"wyk.production.saveRecipe", C, {"runId", "title"}},
    {"wyk.production.importRecipe", C, {"text"}},
    {"wyk.production.exportRecipe", C, {"recipeId", "planDigest", "sources"}},
    {"wyk.production.saveFit", C, {"runId", "sourceId", "name", "changesDigest"}},
    {"wyk.production.renameFit", C, {"fitId", "name"}},
    {"wyk.production.deleteFit", C, {"fitId"}},
}};

// The release methods, answered before any check of this family.
constexpr std::array<std::string_view, 4> RELEASE_METHODS{
    "wyk.production.upload", "wyk.production.bakeTurntable", "wyk.production.releaseState",
    "wyk.production.turntableFrame"};

// The pointer leads into the constexpr table and so stays valid for the whole run; null means the
// family has no such method. Names are compared byte for byte, so case matters.
const MethodRow* find_row(std::string_view method) {
  auto it = std::ranges::find(METHOD_TABLE, method, &MethodRow::name);
  return it == METHOD_TABLE.end() ? nullptr : &*it;
}

// Gives a params_invalid error that carries the sentence as its detail text, the form nearly every
// parameter refusal here uses.
oc::AppErrorV1 invalid(std::string_view sentence) { return host_wyk_production_error_text("params_invalid", sentence); }

// Upper-case digits are refused, so a digest has one spelling: 64 times 'a' passes, 64 times 'A'
// does not, nor do 63 or 65 digits.
bool is_lower_hex_64(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Compares plain ASCII ranges, so the locale plays no part. Dots, slashes and NUL fall outside, so
// an identity made of these characters cannot hold a path separator or "..".
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool one_of(std::string_view method, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, method) != names.end();
}

// Value rules common to several methods. Runs after params_hold_exactly, which proves that keys
// are present but not what type they have, so each rule reads its text again before judging it.
// The first broken rule decides the error.
std::expected<void, oc::AppErrorV1> check_shared_rules(std::string_view method, const Value& params) {
  // Not tied to a method name: where a row does not allow this optional key, the exact key check
  // has already refused the request. The limit of 256 counts bytes.
  if (auto it = params.find("avatarGlobalObjectId"); it != params.end()) {
    if (!it->is_string()) return std::unexpected(invalid("Missing avatarGlobalObjectId."));
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > 256 || contains_nul(text)) return std::unexpected(invalid("Invalid Avatar identity."));
  }
  if (one_of(method, {"wyk.production.revisionPlan", "wyk.production.restoreRevision"})) {
    auto id = line_text_param(params, "revisionId");
    if (!id) return std::unexpected(id.error());
    if (id->size() > 128 || !std::ranges::all_of(*id, is_id_char)) {
      return std::unexpected(invalid("Invalid version record identity."));
    }
  }
  // These commands carry out a plan that was computed earlier, so they must bring that plan's
  // digest. Here its form is checked, not whether it still matches the line.
  if (one_of(method, {"wyk.production.assemble", "wyk.production.rollback", "wyk.production.applyRecipe",
                      "wyk.production.applyLighting", "wyk.production.restoreRevision",
                      "wyk.production.faceTrackingPatch"})) {
    auto digest = line_text_param(params, "planDigest");
    if (!digest) return std::unexpected(digest.error());
    if (!is_lower_hex_64(*digest)) return std::unexpected(invalid("A reviewed plan digest is required."));
  }
  // Has its own branch because the key is changesDigest, the value fit_change_entry hands out for
  // each changed source.
  if (method == "wyk.production.saveFit") {
    auto digest = line_text_param(params, "changesDigest");
    if (!digest) return std::unexpected(digest.error());
    if (!is_lower_hex_64(*digest)) return std::unexpected(invalid("A reviewed fit changes digest is required."));
  }
  if (one_of(method, {"wyk.production.renameFit", "wyk.production.deleteFit"})) {
    auto id = line_text_param(params, "fitId");
    if (!id) return std::unexpected(id.error());
    // The bounds include the four characters of "fit-", which leaves 1 to 72 for the rest: "fit-"
    // alone has size 4 and is refused, "fit-a" has size 5 and passes.
    if (id->size() < 5 || id->size() > 76 || !id->starts_with("fit-") || !std::ranges::all_of(*id, is_id_char)) {
      return std::unexpected(invalid("Invalid fit identity."));
    }
  }
  if (one_of(method, {"wyk.production.renameFit", "wyk.production.saveFit"})) {
    auto name = line_text_param(params, "name");
    if (!name) return std::unexpected(name.error());
    // Counts characters, not bytes, so a name of 80 two-byte letters is 160 bytes long and still
    // fits. A name of blanks has a valid length and needs the separate is_blank test.
    const std::size_t length = support::count_scalar_values(*name);
    if (length == 0 || length > 80 || support::is_blank(*name)) {
      return std::unexpected(invalid("A fit name is a single line of 1-80 characters."));
    }
  }
  return {};
}

oc::AppErrorV1 busy_line() { return host_wyk_production_error_text("busy", "This line has work running or waiting."); }

// Reads `runId` and refuses a line with work in the lane.
std::expected<std::string, oc::AppErrorV1> idle_line_id(const ProductionLineRoutes& routes, const Value& params) {
  // Both types are the same expected, so a missing or non-text runId passes its error straight
  // through. The lane is asked after that, before a caller loads or plans anything for the line.
  auto run_id = line_text_param(params, "runId");
  if (!run_id) return run_id;
  if (routes.is_line_in_lane(*run_id)) return std::unexpected(busy_line());
  return run_id;
}

// Shared by two decisions: get_line reports progress in these phases, and settling turns them into
// inspect_required. A new phase in which a task works on the line must be added here, or its
// interruption would go unseen in the phase.
bool is_working_phase(std::string_view phase) {
  return phase == "inspecting" || phase == "assembling" || phase == "preparing" || phase == "restoring";
}

using Reply = std::expected<Value, oc::AppErrorV1>;

// The digest is computed over the run, the source and the change lists, so the same changes on
// another line are digested with different input. A client returns it as changesDigest in saveFit.
Value fit_change_entry(const std::string& run_id, const oc::GarmentFitChanges& changes) {
  Value v = Value::object();
  v["sourceId"] = changes.source_id;
  v["moved"] = codec::encode(changes.moved);
  v["missing"] = codec::encode(changes.missing);
  v["changesDigest"] = oc::compute_fit_changes_digest(run_id, changes.source_id, changes);
  return v;
}

// Has no idle check, so a line can be read while its task works on it. Several parts of the reply
// are computed fresh on each request instead of being taken from the stored document.
Reply get_line(ProductionLineRoutes& routes, const Value& params) {
  auto run_id = line_text_param(params, "runId");
  if (!run_id) return std::unexpected(run_id.error());
  auto line = oc::load_line(routes.service(), *run_id);
  if (!line) return std::unexpected(line.error());
  const auto settled = settle_interrupted_production_run(std::move(*line), routes);
  std::optional<Value> progress;
  // Asked on the settled copy: a line stored as "assembling" whose task is gone now reads
  // "inspect_required" and reports no progress.
  if (is_working_phase(settled.phase)) progress = oc::get_line_progress(routes.service(), settled);
  const auto fits = oc::read_fit_changes(routes.service().data_root(), settled);
  Value reply = encode_run_reply(settled);
  // A stored fitChanges member gives way to the changes just read. When there are none, the key is
  // absent from the reply, not an empty array.
  support::json::remove_member_swap_last(reply, "fitChanges");
  if (!fits.fit_changes.empty()) {
    Value changes = Value::array();
    for (const auto& c : fits.fit_changes) changes.push_back(fit_change_entry(settled.run_id, c));
    reply["fitChanges"] = std::move(changes);
  }
  if (!fits.fits.empty()) reply["availableFits"] = codec::encode(fits.fits);
  Value durations = Value::object();
  for (const auto& [key, seconds] : oc::compute_usual_step_durations(routes.service())) durations[key] = seconds;
  reply["usualDurations"] = std::move(durations);
  // Unlike the fit members this key is present in every successful reply, with null standing for
  // no progress.
  reply["progress"] = progress ? std::move(*progress) : Value(nullptr);
  return reply;
}

Reply list_lines(ProductionLineRoutes& routes) {
  // The capacity, `busy`, `running` and `queued` of the reply come from this one snapshot and so
  // agree with each other. Settling the rows asks the lane again for each line and may see a later
  // moment.
  const auto snapshot = routes.lane_snapshot();
  auto lines = oc::list_line_records(routes.service());
  if (!lines) return std::unexpected(lines.error());
  Value runs = Value::array();
  for (auto& line : *lines) {
    const auto settled = settle_interrupted_production_run(std::move(line), routes);
    Value names = Value::array();
    // A row names at most the first three sources, in their stored order: a line with five sources
    // shows the names of 0, 1 and 2.
    for (std::size_t i = 0; i < settled.sources.size() && i < 3; ++i) names.push_back(settled.sources[i].item_name);
    Value row = Value::object();
    row["runId"] = settled.run_id;
    row["phase"] = settled.phase;
    row["sourceNames"] = std::move(names);
    runs.push_back(std::move(row));
  }
  auto sources = oc::list_available_sources(routes.service());
  if (!sources) return std::unexpected(sources.error());
  const auto editors = oc::list_available_editors(routes.service());
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["sources"] = codec::encode(*sources);
  reply["editors"] = codec::encode(editors);
  reply["runs"] = std::move(runs);
  // Looks at running entries alone; a lane with nothing but waiting entries reads false here.
  reply["busy"] = !snapshot.running.empty();
  reply["capacity"] = snapshot.capacity;
  Value running = Value::array();
  for (const auto& e : snapshot.running) running.push_back(lane_entry_json(e));
  Value queued = Value::array();
  for (const auto& e : snapshot.waiting) queued.push_back(lane_entry_json(e));
  reply["running"] = std::move(running);
  reply["queued"] = std::move(queued);
  return reply;
}

Reply plan_assembly(ProductionLineRoutes& routes, const Value& params) {
  auto run_id = idle_line_id(routes, params);
  if (!run_id) return std::unexpected(run_id.error());
  // Reading the member directly relies on the exact key check, which proved it present. Its shape
  // is still unknown, so a failed decode is answered as selection_invalid with the decoder's
  // message.
  auto selection = codec::decode<oc::AssemblySelection>(params["selection"]);
  if (!selection) return std::unexpected(host_wyk_production_error("selection_invalid", selection.error().message));
  auto line = oc::load_line(routes.service(), *run_id);
  if (!line) return std::unexpected(line.error());
  // Settling changes a copy and not the stored line, and plan_line receives just the id, so the
  // interrupted state has to be refused here. A line already stored as inspect_required is refused
  // the same way.
  if (settle_interrupted_production_run(std::move(*line), routes).phase == "inspect_required") {
    return std::unexpected(
        host_wyk_production_error_text("inspect_required", "Reinspect interrupted work before planning."));
  }
  return oc::plan_line(routes.service(), *run_id, *selection);
}

Reply preview_image(ProductionLineRoutes& routes, const Value& params) {
  auto run_id = line_text_param(params, "runId");
  if (!run_id) return std::unexpected(run_id.error());
  auto path = line_text_param(params, "path");
  if (!path) return std::unexpected(path.error());
  // The path comes from the client, so its form is checked before a file is read. Base64 below is
  // needed because the reply is JSON and cannot carry raw image bytes.
  if (!oc::is_valid_preview_path(*path)) return std::unexpected(invalid("A preview path names a PNG under .qor/previews."));
  auto bytes = oc::read_preview_image(routes.service(), *run_id, *path);
  if (!bytes) return std::unexpected(bytes.error());
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["runId"] = *run_id;
  reply["path"] = *path;
  reply["mediaType"] = "image/png";
  reply["data"] = support::encode_standard_base64(*bytes);
  return reply;
}

// Four plan queries share one idle check, so no plan is started for a line that has work in the
// lane.
Reply review(ProductionLineRoutes& routes, std::string_view method, const Value& params) {
  auto run_id = idle_line_id(routes, params);
  if (!run_id) return std::unexpected(run_id.error());
  auto& service = routes.service();
  if (method == "wyk.production.rollbackPlan") return oc::plan_rollback(service, *run_id);
  if (method == "wyk.production.revisionPlan") {
    // Needs no type check of its own: check_shared_rules has already refused a revisionId that is
    // not a text for this method.
    return oc::plan_revision_restore(service, *run_id, params["revisionId"].get_ref<const std::string&>());
  }
  if (method == "wyk.production.planLighting") return oc::plan_lighting(service, *run_id);
  // Reached by falling through, for faceTrackingPlan. Another method sent to this function needs
  // its own branch above, or it would be answered as a face tracking plan. The shared rules do not
  // cover menuId, hence the checked read.
  auto menu = line_text_param(params, "menuId");
  if (!menu) return std::unexpected(menu.error());
  return oc::plan_face_tracking_patch(service, *run_id, *menu);
}

// Expects a method that has a row and params that passed the checks. What no branch claims ends in
// admission, so a new query needs a branch here. Admission also gets the envelope, from which the
// task takes its correlationId.
Reply run_method(ProductionLineRoutes& routes, std::string_view method, const Value& params, const Value& envelope) {
  if (method == "wyk.production.get") return get_line(routes, params);
  if (method == "wyk.production.list") return list_lines(routes);
  if (method == "wyk.production.plan") return plan_assembly(routes, params);
  if (method == "wyk.production.previewImage") return preview_image(routes, params);
  if (one_of(method, {"wyk.production.rollbackPlan", "wyk.production.revisionPlan", "wyk.production.planLighting",
                      "wyk.production.faceTrackingPlan"})) {
    return review(routes, method, params);
  }
  if (is_recipe_or_fit_method(method)) return run_recipe_or_fit_method(routes, method, params);
  return admit_line_command(routes, method, params, envelope);
}

// Error parameters are optional; without them the reply is built with an empty list.
Value line_error_reply(const RequestIds& ids, const oc::AppErrorV1& e) {
  ErrorParams params;
  if (e.params) {
    for (const auto& [name, value] : *e.params) params.emplace_back(name, value);
  }
  return build_error_response(ids.request_id, ids.correlation_id, e.code, e.message_key, category_text(e.category),
                              params);
}

}  // namespace line_family_impl
using namespace line_family_impl;

bool params_hold_exactly(std::span<const std::string_view> keys, bool optional_avatar, const Value& params) {
  // Starts at one for schemaVersion. With each required key proved present, an equal count rules
  // out extras: get expects 2, so runId plus one unknown key makes 3 and fails.
  std::size_t expected = 1;
  if (!params.contains("schemaVersion")) return false;
  for (auto key : keys) {
    if (key.empty()) continue;
    ++expected;
    if (!params.contains(key)) return false;
  }
  // The optional key raises the count only when it is there: applyRecipe accepts 5 members without
  // it and 6 with it. Where the row does not allow it, it is left uncounted and the sizes differ.
  if (optional_avatar && params.contains("avatarGlobalObjectId")) ++expected;
  if (params.size() != expected) return false;
  const auto& version = params["schemaVersion"];
  // The version must be the text "0.1"; the number 0.1 is refused.
  return version.is_string() && version.get_ref<const std::string&>() == "0.1";
}

// Searches for the character, not for a string literal: find("\0") would look for an empty text
// and match at position 0 of any input.
bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An absent key and a value of another type give the same error, so a runId of 5 answers "Missing
// runId.". An empty text counts as present and is left to the caller.
std::expected<std::string, oc::AppErrorV1> line_text_param(const Value& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::unexpected(invalid("Missing " + std::string(key) + "."));
  return it->get<std::string>();
}

// Edits the serialized document, so the run itself keeps the members left out of the reply. The
// array tests let a document without these lists pass through.
Value encode_run_reply(const oc::ProductionRun& run) {
  Value v = oc::serialize_production_run(run);
  if (auto it = v.find("sources"); it != v.end() && it->is_array()) {
    for (auto& source : *it) support::json::remove_member_swap_last(source, "assetPaths");
  }
  for (auto key : {"snapshotSources", "appliedFits", "observedAt"}) support::json::remove_member_swap_last(v, key);
  if (auto it = v.find("revisions"); it != v.end() && it->is_array()) {
    for (auto& revision : *it) support::json::remove_member_swap_last(revision, "state");
  }
  return v;
}

// Takes the run by value and returns it changed; nothing is written back to the store. The lane is
// asked first because a queued or running entry alone settles that the line is still being worked
// on.
oc::ProductionRun settle_interrupted_production_run(oc::ProductionRun run, const ProductionLineRoutes& routes) {
  if (routes.is_line_in_lane(run.run_id)) return run;
  // A task restored unfinished from an earlier run of the provider keeps a
  // working state, but no body runs for it any more: its line settles like
  // one whose task ended.
  if (const auto task = oc::get_task(*routes.runtime(), run.task_id);
      task && !oc::task_state_is_terminal(task->state) && !task->stop_requested) {
    return run;
  }
  // Phase and step are judged separately. An "assembling" line whose last step is "running"
  // becomes "inspect_required" with that step "interrupted"; a line in another phase keeps its
  // phase even if its last step changes. Earlier steps are left alone.
  if (is_working_phase(run.phase)) run.phase = "inspect_required";
  if (!run.steps.empty() && run.steps.back().state == "running") run.steps.back().state = "interrupted";
  return run;
}

// Collects candidates from two places, since a task that was still waiting may not be named by its
// line yet. If the line list fails, the recorded lane entries are still worked through.
void finish_interrupted_line_tasks(const ProductionLineRoutes& routes) {
  // The tasks the lines name, and those the lane held (waiting, or not yet
  // at their line).
  std::vector<std::pair<std::string, std::string>> tasks;  // task id, run id
  if (auto lines = oc::list_line_records(routes.service())) {
    for (const auto& line : *lines) tasks.emplace_back(line.task_id, line.run_id);
  }
  for (const auto& entry : read_recorded_lane_entries(routes.service().data_root()))
    tasks.emplace_back(entry.task_id, entry.run_id);
  // A task found in both places appears twice. Once the first pass has ended it, the second finds
  // a terminal state and skips it.
  for (const auto& [task_id, run_id] : tasks) {
    if (task_id.empty() || routes.is_line_in_lane(run_id)) continue;
    const auto task = oc::get_task(*routes.runtime(), task_id);
    // A stop request on an unfinished task is the mark that settling also uses for work no body
    // will continue. Unfinished tasks without it are left alone.
    if (!task || oc::task_state_is_terminal(task->state) || !task->stop_requested) continue;
    (void)oc::finish_interrupted_task(*routes.runtime(), task_id);
  }
}

std::expected<Value, oc::AppErrorV1> dispatch_wyk_production_method(ProductionLineRoutes& routes,
                                                                    std::string_view method, const Value& envelope) {
  // The release methods check their own envelope.
  if (std::ranges::find(RELEASE_METHODS, method) != RELEASE_METHODS.end()) {
    // An empty result lets the request go on to the common checks. The release names have no row
    // in the table, so such a request cannot reach run_method.
    if (auto released = release_routes_handle(routes, method, envelope)) return std::move(*released);
  }
  const MethodRow* row = find_row(method);
  const bool query = row && row->kind == MethodKind::query;
  const auto kind = envelope.find("kind");
  // For an unknown method `query` is false, so "command" is expected. Sent as a query it fails
  // here with params_invalid; sent as a command with a params object it gets method_invalid below.
  if (kind == envelope.end() || !kind->is_string() ||
      kind->get_ref<const std::string&>() != (query ? "query" : "command")) {
    return std::unexpected(invalid("Production method kind does not match its operation."));
  }
  const auto params_it = envelope.find("params");
  if (params_it == envelope.end() || !params_it->is_object()) return std::unexpected(invalid("Missing params."));
  const Value& params = *params_it;
  if (!row) return std::unexpected(host_wyk_production_error_text("method_invalid", "Unknown production method."));
  // Must come before the shared rules and the methods, which index some members without looking
  // for them first.
  if (!params_hold_exactly(row->keys, row->optional_avatar, params))
    return std::unexpected(invalid("Unknown keys or unsupported production version."));
  if (auto shared = check_shared_rules(method, params); !shared) return std::unexpected(shared.error());
  return run_method(routes, method, params, envelope);
}

Value handle_wyk_production(const std::shared_ptr<WykProductionRoutes>& handle, std::string_view method,
                            const Value& envelope, const RequestIds& ids) {
  // The cast yields null both for routes of another type and for an empty handle, so the two cases
  // share the unavailable reply.
  const auto routes = std::dynamic_pointer_cast<ProductionLineRoutes>(handle);
  if (!routes) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.wyk_production.unavailable",
                                "errors.wykProduction.unavailable", "unavailable");
  }
  auto value = dispatch_wyk_production_method(*routes, method, envelope);
  if (!value) return line_error_reply(ids, value.error());
  return build_ok_response(ids.request_id, std::move(*value));
}

}  // namespace qor::host
