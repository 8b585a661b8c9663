/*
 * Builds a draft plan from a stored recipe in one pass. The asset loop fills a table from asset id
 * to source, and the relation loop and the target then read that table, so it must be complete
 * before either runs. One resolution id ties the evidence records, the plan and the result
 * together. Evidence is written as the assets are walked but the plan only at the end, so a store
 * failure in between can leave evidence behind without a plan.
 */
#include "provider-host/routes/production/recipe_resolution.h"

#include <unordered_map>

#include "bdl-store/managed_files.h"
#include "orchestrator/approved_plan_store.h"
#include "orchestrator/production_evidence_store.h"
#include "provider-host/routes/common/area_errors.h"
#include "provider-host/routes/production/plan_hash.h"
#include "support/ids.h"
#include "support/time.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

using support::json::member_of;

// Takes null so that it can wrap a member lookup directly. The pointer leads into the JSON value
// and is good only while that value lives unchanged.
const std::string* resolution_text(const Value* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The fallback covers an absent member and one of another type; an empty string that is present is
// kept.
std::string resolution_text_or(const Value& object, std::string_view name, std::string_view fallback) {
  const std::string* t = resolution_text(member_of(object, name));
  return t ? *t : std::string(fallback);
}

// Anything but an array reads as empty, so the loops over it simply do not run. The empty value is
// static because a reference to it is returned.
const Value& resolution_array(const Value& object, std::string_view name) {
  static const Value empty = Value::array();
  const Value* v = member_of(object, name);
  return v && v->is_array() ? *v : empty;
}

// The source of times and ids for one run, taken from the input's functions where they are set. It
// keeps a reference, so the input must outlive it.
struct ResolutionRun {
  const RecipeResolutionInput& in;
  std::string now() const { return in.now_text ? in.now_text() : support::utc_now_text_millis(); }
  std::string fresh_id() const { return in.new_id ? in.new_id() : support::new_time_ordered_id(); }
};

// The first copy of role original; then the first admitted generated copy
// that is not superseded. Chosen by the item's mode as the table of
// outcomes says; none when the original is needed and there is none.
struct CopyChoice {
  // Points into the item's own artifact list, so the item must stay alive while this is used.
  const bdl::WarehouseArtifactFact* copy = nullptr;
  bool fallback_used = false;
};

// With a usable generated copy, generate mode takes it and the other mode takes the original, both
// without fallback. With none, the original is taken, and fallback_used is true only in generate
// mode. It is then true even if there is no original, so callers must test `copy` first.
std::expected<CopyChoice, bdl::BdlError> choose_copy(bdl::BdlStore& store, const bdl::WarehouseEntryDetail& item) {
  const bdl::WarehouseArtifactFact* original = nullptr;
  for (const auto& c : item.artifacts) {
    if (c.role == bdl::ArtifactRole::original) {
      original = &c;
      break;
    }
  }
  const bool generate = item.effective_artifact_mode == bdl::ArtifactMode::generate_vpm;
  for (const auto& c : item.artifacts) {
    if (c.role != bdl::ArtifactRole::generated_vpm || c.state != bdl::WarehouseArtifactState::clean) continue;
    // Asked in either mode, so a store failure here ends the choice even when the original would
    // have been taken.
    auto superseded = bdl::is_superseded_copy(store, item.warehouse_item_id, c.artifact_sha256);
    if (!superseded) return std::unexpected(superseded.error());
    if (*superseded) continue;
    return generate ? CopyChoice{&c, false} : CopyChoice{original, false};
  }
  return CopyChoice{original, generate};
}

Value missing_source(Value source_kind, Value item_id, const std::string& evidence_id) {
  Value s = Value::object();
  s["sourceKind"] = std::move(source_kind);
  s["artifactSha256"] = nullptr;
  s["warehouseItemId"] = std::move(item_id);
  s["fallbackUsed"] = false;
  s["missing"] = true;
  s["evidenceId"] = evidence_id;
  return s;
}

// Sources that were resolved carry no "missing" member at all, so absence means found.
bool is_missing(const Value& source) {
  const Value* m = member_of(source, "missing");
  return m && m->is_boolean() && m->get<bool>();
}

// An absent member stays absent in the copy instead of becoming null.
void copy_if_present(const Value& from, Value& to, std::string_view name) {
  if (const Value* v = member_of(from, name)) to[std::string(name)] = *v;
}

}  // namespace

oc::TaskBodyResult run_recipe_job(const RecipeResolutionInput& in) {
  const ResolutionRun run{in};
  auto read = oc::read_recipe_document(in.recipes, in.recipe_id);
  // Two layers: the outer one fails when the store cannot be read, the inner one is empty when
  // there is no such recipe.
  if (!read) return std::unexpected(build_recipe_store_failed_error(in.correlation_id, read.error().text()));
  if (!read->has_value()) {
    return std::unexpected(app_error_new("qor.recipe.not_found", ErrorCategory::validation, "errors.recipe.notFound",
                                         in.correlation_id));
  }
  const oc::StoredRecipeDocument& stored = **read;
  const Value& recipe = stored.recipe;
  bdl::BdlStore& store = *in.bdl_store;

  auto global = bdl::get_global_default_mode(store);
  if (!global) return std::unexpected(build_warehouse_store_failed_error(in.correlation_id, global.error()));
  // Read once before the loop, so all assets of a run are looked up with the same default.
  const bdl::ArtifactMode default_mode = global->value_or(in.default_mode);

  const std::string resolution_id = run.fresh_id();
  // Holds found and missing sources alike. An asset id without a row is one the recipe does not
  // list or lists without a sourceRef.
  std::unordered_map<std::string, Value> table;
  Value evidence_ids = Value::array();
  std::uint64_t missing_count = 0;

  // Returns the evidence id whether or not the write worked. With two missing assets and one
  // failed write, both sources say missing, while missingCount is 1 and evidenceIds has one entry.
  const auto record_missing = [&](std::string subject, std::string detail) {
    oc::ProductionEvidenceV01 evidence;
    evidence.schema_version = "0.1";
    evidence.evidence_id = run.fresh_id();
    evidence.kind = oc::EvidenceKind::missing_asset;
    evidence.subject = oc::EvidenceSubject{std::move(subject), std::nullopt};
    evidence.observed_at = run.now();
    evidence.detail = std::move(detail);
    evidence.source_ref.local_resolution_id = resolution_id;
    // A failed write is dropped: the source still names the id, which is
    // then neither listed nor counted.
    if (oc::write_production_evidence(in.evidence, evidence)) {
      evidence_ids.push_back(evidence.evidence_id);
      ++missing_count;
    }
    return evidence.evidence_id;
  };

  for (const Value& asset : resolution_array(recipe, "assets")) {
    const std::string asset_id = resolution_text_or(asset, "id", "");
    const Value* source_ref = member_of(asset, "sourceRef");
    // Such an asset gets no table row and no evidence; relations that use it end up in the skipped
    // list.
    if (source_ref == nullptr) continue;
    static const Value no_members = Value::object();
    // A sourceRef that is not an object is read as one without members, so it takes the provider
    // branch with the subject "provider:unknown:unknown".
    const Value& ref = source_ref->is_object() ? *source_ref : no_members;
    Value resolved;
    if (const std::string* item_id = resolution_text(member_of(ref, "warehouseItemId"))) {
      auto item = bdl::get_warehouse_item(store, *item_id, default_mode);
      if (!item) return std::unexpected(build_warehouse_store_failed_error(in.correlation_id, item.error()));
      // Stays without a copy when the warehouse has no such entry, so that case and an entry with
      // no usable copy share the missing branch below.
      CopyChoice choice;
      if (item->has_value()) {
        auto chosen = choose_copy(store, **item);
        if (!chosen) return std::unexpected(build_warehouse_store_failed_error(in.correlation_id, chosen.error()));
        choice = *chosen;
      }
      if (choice.copy != nullptr) {
        resolved = Value::object();
        // The texts are copied into the JSON here because the chosen copy goes away with `item` at
        // the end of this block.
        resolved["sourceKind"] = std::string(bdl::artifact_role_word(choice.copy->role));
        resolved["artifactSha256"] = choice.copy->artifact_sha256;
        resolved["warehouseItemId"] = *item_id;
        resolved["fallbackUsed"] = choice.fallback_used;
      } else {
        const std::string evidence_id = record_missing(
            "warehouse:" + *item_id, "Local Resolution found no entry or no clean artifact for this asset");
        resolved = missing_source(resolution_text_or(ref, "role", "original"), *item_id, evidence_id);
      }
    } else {
      const std::string evidence_id =
          record_missing("provider:" + resolution_text_or(ref, "provider", "unknown") + ":" +
                             resolution_text_or(ref, "productId", "unknown"),
                         "provider-sourced asset has no import record on this machine");
      resolved = missing_source("original", nullptr, evidence_id);
    }
    // When two assets have the same id, the later one replaces the earlier.
    table.insert_or_assign(asset_id, std::move(resolved));
  }

  const Value& instances = resolution_array(recipe, "instances");
  // The first instance with the id wins, unlike the asset table, where the last does. The pointer
  // leads into the stored recipe.
  const auto find_instance = [&](const std::string& id) -> const Value* {
    for (const Value& instance : instances) {
      const std::string* own = resolution_text(member_of(instance, "id"));
      if (own && *own == id) return &instance;
    }
    return nullptr;
  };

  Value jobs = Value::array();
  Value skipped = Value::array();
  for (const Value& relation : resolution_array(recipe, "relations")) {
    const std::string kind = resolution_text_or(relation, "kind", "");
    const std::string relation_id = resolution_text_or(relation, "id", "");
    const Value* instance = find_instance(resolution_text_or(relation, "assetInstanceId", ""));
    const std::string asset_id = instance ? resolution_text_or(*instance, "assetId", "") : std::string();
    auto found = table.find(asset_id);
    // A relation without a usable source does not fail the task. Its own id is listed, since no
    // job id has been made for it.
    if (found == table.end() || is_missing(found->second)) {
      skipped.push_back(relation_id);
      continue;
    }
    Value inputs = Value::object();
    inputs["assetId"] = asset_id;
    inputs["resolvedSource"] = found->second;
    // A kind not named here still becomes a job, with only the asset id and its source as inputs.
    if (kind == "set_object_active" || kind == "exclude_object") {
      for (std::string_view name : {"selector", "active", "targetInstanceId"}) copy_if_present(relation, inputs, name);
    } else if (kind == "attach_to_bone") {
      for (std::string_view name : {"bone", "localTransform"}) copy_if_present(relation, inputs, name);
      const Value* entrypoint = instance ? member_of(*instance, "entrypoint") : nullptr;
      // The selector id comes from the instance's entrypoint, not from the relation like the other
      // inputs.
      if (entrypoint && entrypoint->is_object()) copy_if_present(*entrypoint, inputs, "selectorId");
    }
    Value job = Value::object();
    job["jobId"] = run.fresh_id();
    job["kind"] = kind;
    job["inputs"] = std::move(inputs);
    jobs.push_back(std::move(job));
  }

  Value target = Value::object();
  const Value* recipe_target = member_of(recipe, "target");
  const Value* avatar = recipe_target ? member_of(*recipe_target, "avatarInstanceId") : nullptr;
  target["avatarInstanceId"] = avatar ? *avatar : Value(nullptr);
  // Stays null unless avatar id, instance, asset id and table row are all found. A missing source
  // is copied here as it is, whereas a job with one would be skipped.
  target["resolvedSource"] = nullptr;
  if (const std::string* avatar_id = resolution_text(avatar)) {
    if (const Value* instance = find_instance(*avatar_id)) {
      if (const std::string* asset_id = resolution_text(member_of(*instance, "assetId"))) {
        if (auto found = table.find(*asset_id); found != table.end()) target["resolvedSource"] = found->second;
      }
    }
  }

  const std::string created_at = run.now();
  const std::string plan_id = run.fresh_id();
  Value plan = Value::object();
  plan["schemaVersion"] = "0.3";
  plan["planId"] = plan_id;
  const Value* recipe_id_member = member_of(recipe, "recipeId");
  // The id written in the recipe goes before the one asked for.
  plan["recipeId"] = recipe_id_member ? *recipe_id_member : Value(in.recipe_id);
  plan["recipeRevision"] = stored.revision;
  plan["localResolutionId"] = resolution_id;
  plan["environmentId"] = run.fresh_id();
  plan["createdAt"] = created_at;
  plan["approvedAt"] = created_at;
  Value fingerprint = Value::object();
  fingerprint["expectedProjectFingerprint"] = "not_verified_at_resolution";
  plan["fingerprint"] = std::move(fingerprint);
  plan["target"] = std::move(target);
  plan["jobs"] = std::move(jobs);
  plan["status"] = "draft";
  // Must come after all other members are set: one added or changed later would not be in what was
  // hashed.
  plan["planHash"] = compute_plan_hash(plan);

  // A failure here returns no result, but evidence written above stays in its store.
  if (auto published = oc::publish_approved_plan(in.plans, plan_id, plan); !published) {
    return std::unexpected(app_error_with_param(
        app_error_new("qor.plan.store_failed", ErrorCategory::internal, "errors.plan.storeFailed", in.correlation_id),
        "detail", ParamValue{published.error().message}));
  }

  Value result = Value::object();
  result["planId"] = plan_id;
  result["planStatus"] = "draft";
  result["localResolutionId"] = resolution_id;
  result["missingCount"] = missing_count;
  result["evidenceIds"] = std::move(evidence_ids);
  result["skippedJobIds"] = std::move(skipped);
  return result;
}

}  // namespace qor::host
