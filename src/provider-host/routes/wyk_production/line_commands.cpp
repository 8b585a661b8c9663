/*
 * Checks production line commands and carries them out as tasks. Admission reads the parameters in
 * a fixed order, stops at the first refusal and gathers what it accepted in one command object.
 * That object moves into a task body, which later picks the operation by method name. Changing the
 * capacity is the exception, answered directly without a task. Creating a line also happens during
 * admission, so the reply can already name it.
 */
#include "provider-host/routes/wyk_production/line_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "orchestrator/wyk_production/assembly.h"
#include "orchestrator/wyk_production/face_tracking/creator_patch.h"
#include "orchestrator/wyk_production/lighting_apply.h"
#include "orchestrator/wyk_production/lighting_files.h"
#include "orchestrator/wyk_production/line_housekeeping.h"
#include "orchestrator/wyk_production/line_preparation.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/material_change.h"
#include "orchestrator/wyk_production/revisions/version_restore.h"
#include "orchestrator/wyk_production/rollback.h"
#include "orchestrator/wyk_production/saved_recipes.h"
#include "orchestrator/wyk_production/sdk_fix.h"
#include "orchestrator/wyk_recipe_apply.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/codec/codec.h"
#include "support/ids.h"

namespace qor::host {

namespace oc = orchestrator;
using support::json::Value;

namespace line_commands_impl {

// The text is a string_view and need not end in a null character, so its length is passed to the
// format explicitly.
[[noreturn]] void stop_program(std::string_view why) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

// For fields that must have been filled before the task runs. An empty one ends the process
// instead of becoming a task error. The result refers into the optional, so the command has to
// outlive its use.
template <class T>
const T& validated(const std::optional<T>& v, std::string_view why) {
  if (!v) stop_program(why);
  return *v;
}

oc::AppErrorV1 command_invalid(std::string_view sentence) {
  return host_wyk_production_error_text("params_invalid", sentence);
}

// Covers the operations that report only success or an error. Opening in Unity yields a value of
// its own and is handled by the caller before it gets here.
std::expected<void, oc::AppErrorV1> run_operation(ProductionLineCommand& c, oc::LineTask& line_task) {
  auto& service = c.routes->service();
  const std::string_view m = c.method;
  const auto& id = c.run_id;
  // Both ways of preparing share a branch because they differ only in how admission created the
  // line.
  if (m == "wyk.production.prepare" || m == "wyk.production.prepareRecipe") {
    return oc::prepare_line(service, id, line_task);
  }
  if (m == "wyk.production.sdkFix") return oc::apply_sdk_fixes_to_line(service, id, c.fixes, line_task);
  // The one operation here that is not given the task handle.
  if (m == "wyk.production.delete") return oc::delete_line(service, id);
  if (m == "wyk.production.assemble") {
    return oc::assemble_line(service, id, validated(c.selection, "assemble selection validated"), c.plan_digest,
                             line_task);
  }
  if (m == "wyk.production.rollback") return oc::rollback_line(service, id, c.plan_digest, line_task);
  if (m == "wyk.production.reinspect") return oc::reinspect_line(service, id, line_task);
  if (m == "wyk.production.applyRecipe") {
    return oc::apply_recipe(service, id, validated(c.recipe_id, "Recipe application validated"),
                            c.avatar_global_object_id, c.choice, c.plan_digest, line_task);
  }
  if (m == "wyk.production.applyLighting") return oc::apply_lighting(service, id, c.plan_digest, c.materials, line_task);
  if (m == "wyk.production.changeSources") return oc::change_line_sources(service, id, c.sources, line_task);
  if (m == "wyk.production.restoreRevision") {
    return oc::restore_revision(service, id, validated(c.revision_id, "version record identity validated"),
                                c.plan_digest, line_task);
  }
  if (m == "wyk.production.faceTrackingPatch") {
    // The literal true is the user's confirmation: admission refuses this method unless
    // confirmTrustedCode was true.
    return oc::apply_face_tracking_to_line(service, id, validated(c.menu_id, "confirmed menu"), c.plan_digest, true,
                                           line_task);
  }
  return std::unexpected(host_wyk_production_error_text("method_invalid", "Unknown production action."));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Counts UTF-8 characters, not bytes, by skipping continuation bytes, whose top two bits are 10.
// For "é", bytes C3 A9, the second gives A9 & C0 = 80 and is skipped, so the count is 1.
std::size_t sdk_fix_scalar_count(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// All or nothing: one element that is not text rejects the whole list. An empty array gives an
// empty list, not a refusal, so both callers check for emptiness themselves.
std::optional<std::vector<std::string>> texts_of(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::vector<oc::SourceChoice>, oc::AppErrorV1> decode_sources(const Value& v) {
  auto choices = codec::decode<std::vector<oc::SourceChoice>>(v);
  if (!choices) return std::unexpected(host_wyk_production_error("sources_invalid", choices.error().message));
  return std::move(*choices);
}

std::expected<Value, oc::AppErrorV1> set_capacity(ProductionLineRoutes& routes, const Value& params) {
  const auto& value = params["capacity"];
  // The type is tested first, so the conversions below run only on whole numbers; 2.5 or "2" is
  // refused with the same sentence as 0 or 4.
  const bool whole = value.is_number_unsigned() || value.is_number_integer();
  if (!whole || value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 3) {
    return std::unexpected(command_invalid("Capacity must be 1, 2 or 3."));
  }
  const auto capacity = value.get<std::uint64_t>();
  if (auto set = routes.set_production_capacity(capacity); !set) return std::unexpected(set.error());
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["capacity"] = capacity;
  return reply;
}

// The two prepare methods work on a line created moments earlier in the same admission, and open
// is meant to bring the project up, so these three skip the check.
bool needs_closed_project(std::string_view m) {
  return m != "wyk.production.open" && m != "wyk.production.prepare" && m != "wyk.production.prepareRecipe";
}

}  // namespace line_commands_impl
using namespace line_commands_impl;

// The limit of 600 is in characters, so a name of 600 two-byte characters, 1200 bytes long, still
// passes. Empty names and names with a null character do not.
bool has_invalid_sdk_fix_name(const std::vector<std::string>& fixes) {
  return std::ranges::any_of(fixes, [](const std::string& f) {
    return f.empty() || sdk_fix_scalar_count(f) > 600 || contains_nul(f);
  });
}

oc::TaskBodyResult run_production_line_command(ProductionLineCommand command, oc::TaskContext& task) {
  oc::TaskContextLineTask line_task(task);
  if (command.method == "wyk.production.open") {
    auto opened = oc::open_line_in_unity(command.routes->service(), command.run_id, line_task);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::optional<Value>(std::move(*opened));
  }
  if (auto done = run_operation(command, line_task); !done) return std::unexpected(std::move(done.error()));
  // Asked only after the operation succeeded, so an operation's own error takes precedence over a
  // cancellation. A cancelled task ends with no result value.
  if (oc::is_task_cancel_requested(task)) return std::optional<Value>();
  Value result = Value::object();
  result["schemaVersion"] = "0.1";
  result["operation"] = "wyk.production";
  result["runId"] = command.run_id;
  return std::optional<Value>(std::move(result));
}

// The order of the steps decides which error a caller sees when several things are wrong, so
// moving one changes replies. No task exists until the last step, and a refusal before that leaves
// nothing queued.
std::expected<Value, oc::AppErrorV1> admit_line_command(ProductionLineRoutes& routes, std::string_view method,
                                                        const Value& params, const Value& envelope) {
  if (method == "wyk.production.setCapacity") return set_capacity(routes, params);
  auto& service = routes.service();
  ProductionLineCommand command;
  command.method = std::string(method);
  // 1. The line.
  if (method == "wyk.production.prepare") {
    auto choices = decode_sources(params["sources"]);
    if (!choices) return std::unexpected(choices.error());
    // The sources are decoded before this, and the editor path is read before create_line, so
    // malformed parameters leave no line behind.
    command.run_id = "n3-" + support::new_time_ordered_id();
    auto editor = line_text_param(params, "editorPath");
    if (!editor) return std::unexpected(editor.error());
    if (auto made = oc::create_line(service, command.run_id, *choices, *editor); !made) {
      return std::unexpected(made.error());
    }
  } else if (method == "wyk.production.prepareRecipe") {
    command.run_id = "n3-" + support::new_time_ordered_id();
    auto recipe = line_text_param(params, "recipeId");
    if (!recipe) return std::unexpected(recipe.error());
    auto editor = line_text_param(params, "editorPath");
    if (!editor) return std::unexpected(editor.error());
    if (auto made = oc::prepare_line_from_recipe(service, command.run_id, *recipe, *editor); !made) {
      return std::unexpected(made.error());
    }
  } else {
    auto run_id = line_text_param(params, "runId");
    if (!run_id) return std::unexpected(run_id.error());
    command.run_id = std::move(*run_id);
  }
  // 2. open: the hand-off target, when nothing else could change it first.
  if (method == "wyk.production.open" && oc::is_lane_idle(*routes.lane())) {
    // The resolved target itself is dropped; the call serves to report an error at once instead of
    // from the task. While the lane has other work the check is skipped, since that work may still
    // change the answer.
    if (auto target = oc::resolve_sdk_handoff_target(service, command.run_id); !target) {
      return std::unexpected(target.error());
    }
  }
  // 3. The project must be closed.
  if (needs_closed_project(method)) {
    // This comes before the method's remaining parameters are read, so a changeSources request
    // with both an open project and bad sources is answered with the project's error.
    if (auto closed = oc::ensure_line_project_closed(service, command.run_id); !closed) {
      return std::unexpected(closed.error());
    }
  }
  // 4. delete refuses a busy line.
  if (method == "wyk.production.delete" && routes.is_line_in_lane(command.run_id)) {
    return std::unexpected(host_wyk_production_error_text("busy", "This line has work running or waiting."));
  }
  // 5. changeSources: the new choices.
  if (method == "wyk.production.changeSources") {
    auto choices = decode_sources(params["sources"]);
    if (!choices) return std::unexpected(choices.error());
    // Decoding settles only the shape of the list; whether the choices are acceptable is checked
    // separately here.
    if (auto valid = oc::validate_source_choices(*choices); !valid) return std::unexpected(valid.error());
    command.sources = std::move(*choices);
  }
  // 6. The assembly selection.
  if (auto it = params.find("selection"); it != params.end()) {
    auto selection = codec::decode<oc::AssemblySelection>(*it);
    if (!selection) return std::unexpected(host_wyk_production_error("selection_invalid", selection.error().message));
    command.selection = std::move(*selection);
  }
  // 7. The reviewed digest.
  if (auto it = params.find("planDigest"); it != params.end() && it->is_string()) command.plan_digest = it->get<std::string>();
  // 8. applyRecipe: how, and which recipe.
  if (method == "wyk.production.applyRecipe") {
    // The word, or the tagged form whose one member is null; the codec's
    // message is not passed on.
    const auto member = params.find("choice");
    // A missing choice is decoded as a null value, so it takes the same path as a malformed one.
    auto choice = codec::decode<oc::RecipeApplyChoice>(member != params.end() ? *member : Value());
    if (!choice) return std::unexpected(command_invalid("Choose how to apply the reviewed Recipe."));
    command.choice = *choice;
    auto recipe = line_text_param(params, "recipeId");
    if (!recipe) return std::unexpected(recipe.error());
    command.recipe_id = std::move(*recipe);
    if (auto it = params.find("avatarGlobalObjectId"); it != params.end()) command.avatar_global_object_id = it->get<std::string>();
  }
  // 9. sdkFix: the names.
  if (method == "wyk.production.sdkFix") {
    auto fixes = texts_of(params["fixes"]);
    if (!fixes) return std::unexpected(command_invalid("Name the SDK items to fix."));
    if (fixes->empty() || fixes->size() > 16 || has_invalid_sdk_fix_name(*fixes)) {
      return std::unexpected(command_invalid("Name between one and sixteen SDK items to fix."));
    }
    command.fixes = std::move(*fixes);
  }
  // 10. faceTrackingPatch: the confirmed menu.
  if (method == "wyk.production.faceTrackingPatch") {
    auto menu = line_text_param(params, "menuId");
    if (!menu) return std::unexpected(menu.error());
    const auto& confirm = params["confirmTrustedCode"];
    // The menu id must be exactly 64 lowercase hex digits, and the confirmation a JSON true: 1 or
    // "true" does not count. The type is tested before the value is read. All of these failures
    // share one answer.
    if (menu->size() != 64 || !std::ranges::all_of(*menu, is_lower_hex) || !confirm.is_boolean() ||
        !confirm.get<bool>()) {
      return std::unexpected(host_wyk_production_error_text(
          "confirmation_required", "Confirm the reviewed imported menu and its code/replay limits."));
    }
    command.menu_id = std::move(*menu);
  }
  // 11. applyLighting: the reviewed materials.
  if (method == "wyk.production.applyLighting") {
    auto materials = texts_of(params["materials"]);
    if (!materials) return std::unexpected(command_invalid("Name the reviewed materials to change."));
    // Used only to detect duplicates: a list naming the same path twice has two entries but one
    // distinct one. The command keeps the list in the order it was sent.
    const std::set<std::string> distinct(materials->begin(), materials->end());
    if (materials->empty() || materials->size() > 512 || distinct.size() != materials->size() ||
        !std::ranges::all_of(*materials, [](const std::string& p) { return oc::is_valid_material_path(p); })) {
      return std::unexpected(command_invalid("Name distinct reviewed materials to change."));
    }
    command.materials = std::move(*materials);
  }
  if (method == "wyk.production.restoreRevision") command.revision_id = params["revisionId"].get<std::string>();
  // 12-14. The task.
  command.routes = std::static_pointer_cast<ProductionLineRoutes>(routes.shared_from_this());
  // Copied now because the command is moved into the task body below, while the submission and the
  // reply still need the id.
  const std::string run_id = command.run_id;
  oc::TaskSpec spec;
  // Comes from the envelope around the request, not from the params. When it is absent or not
  // text, the task keeps the default and the request goes on.
  if (auto it = envelope.find("correlationId"); it != envelope.end() && it->is_string()) {
    spec.correlation_id = it->get<std::string>();
  }
  // The command holds a shared pointer to the routes, so they stay alive as long as this body
  // does. Running the body moves the command out, which is why the lambda is mutable and good for
  // one run only.
  spec.body = [command = std::move(command)](oc::TaskContext& task) mutable {
    return run_production_line_command(std::move(command), task);
  };
  auto receipt = routes.submit_line_task(std::move(spec), run_id, std::string(method));
  if (!receipt) return std::unexpected(receipt.error());
  // This reply says only that the work was accepted; success or failure is found later under the
  // task id.
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["operation"] = method;
  reply["runId"] = run_id;
  reply["taskId"] = receipt->task_id;
  return reply;
}

}  // namespace qor::host
