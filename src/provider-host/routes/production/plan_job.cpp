/*
 * Takes an approved plan through a chain of checks, one bridge run and one published build record,
 * and ends at the first step that fails. Approval, content hash, recipe revision and editor
 * version are checked before the plan file is staged, so a refused plan never reaches the bridge.
 * After the run, outcome_of reduces the result to one word and walk_steps pairs the editor's steps
 * with the plan's jobs by position. RunFacts carries the run-wide values into that walk, and
 * StepWalk brings the job records and deviations back to be moved into the record.
 */
#include "provider-host/routes/production/plan_job.h"

#include <optional>
#include <vector>

#include "orchestrator/approved_plan_store.h"
#include "orchestrator/environment/editor_targets.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/production_evidence_store.h"
#include "provider-host/routes/common/area_errors.h"
#include "provider-host/routes/production/plan_hash.h"
#include "support/codec/codec.h"
#include "support/ids.h"
#include "support/time.h"
#include "unity-bridge/production_job_staging.h"
#include "provider-host/host/roots.h"

namespace qor::host {

namespace oc = orchestrator;
namespace json = support::json;

namespace {

using support::json::member_of;

using Selection = oc::EditorSelection;

// Gives null both for an absent member and for one that is not a string, so callers treat the two
// alike. The pointer refers into the JSON value and is good only while that value lives unchanged.
const std::string* job_text(const Value* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// A copy of the member, null when absent.
Value copy_or_null(const Value& object, std::string_view name) {
  const Value* v = member_of(object, name);
  return v ? *v : Value(nullptr);
}

// The fallback covers a missing or non-text member; an empty string that is present is returned as
// it stands.
std::string text_or(const Value& object, std::string_view name, std::string_view fallback) {
  const std::string* t = job_text(member_of(object, name));
  return t ? *t : std::string(fallback);
}

// `recipeRevision` when it is a non-negative whole number, else 1.
std::uint64_t expected_revision(const Value& plan) {
  const Value* v = member_of(plan, "recipeRevision");
  // Unsigned values are taken first because the signed read below could not hold one above the
  // signed 64-bit maximum. With the rest of the chain, 2 gives 2, while -1, 2.5 and the text "2"
  // all give 1.
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 1;
}

AppErrorV1 job_error(std::string_view code, ErrorCategory category, std::string_view key, const PlanExecutionInput& in) {
  return app_error_new(code, category, key, in.correlation_id);
}

// Puts the version the recipe asks for into the error beside the detail, so each refusal names the
// requirement in the same way.
AppErrorV1 unmet(const PlanExecutionInput& in, const oc::UnityVersion& required, const std::string& detail) {
  return build_job_environment_unmet_error(in.correlation_id, required.text, detail);
}

std::string joined_versions(const std::vector<std::string>& versions) {
  std::string out;
  for (const std::string& v : versions) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// The editor check against the recipe's constraint; none when the editor of
// the selection may run the plan.
std::optional<AppErrorV1> environment_refusal(const PlanExecutionInput& in, const oc::UnityVersion& required) {
  // The selection holds one of three alternatives. They are tried in turn, and each branch
  // returns, so the code after the second one can rely on the third.
  if (const auto* configured = std::get_if<Selection::Configured>(&in.editor_selection.value)) {
    const auto found = oc::find_unity_version_in_path(configured->path);
    const auto version = found ? oc::parse_unity_version(*found) : std::nullopt;
    if (!version) {
      return unmet(in, required,
                   "the confirmed editor path carries no parseable Unity version; the constraint cannot be verified "
                   "and the editor is never silently used");
    }
    // The versions must be equal, with no allowance for a near match: a path carrying
    // 2022.3.22f1c1 is refused when the recipe requires 2022.3.22f1.
    if (*version == required) return std::nullopt;
    return unmet(in, required,
                 "the confirmed editor carries version " + *found + ", but the recipe requires " + required.text);
  }
  // A detected editor is refused even when its version is the required one, because it has not
  // been confirmed in setup yet.
  if (const auto* detected = std::get_if<Selection::Found>(&in.editor_selection.value)) {
    return unmet(in, required,
                 "the detected production-target editor (" + detected->editor.version.text +
                     ") awaits the first-use confirmation in setup; production execution stays unavailable");
  }
  // std::get throws on a different alternative, so this line depends on Configured and Found
  // having returned above.
  const auto& failure = std::get<Selection::Unavailable>(in.editor_selection.value).failure.value;
  using Failure = oc::EditorSelectionFailure;
  if (std::holds_alternative<Failure::NotDetected>(failure)) {
    return unmet(in, required, "no Unity editor installation detected on this machine");
  }
  if (const auto* off = std::get_if<Failure::NoProductionTarget>(&failure)) {
    return unmet(in, required,
                 "the detected editors are off target: " + joined_versions(off->observed_versions) +
                     "; install the production target or confirm a verified editor in setup");
  }
  // Detection that failed says nothing about which editors exist, so it is reported as an external
  // failure with its reason and not as an unmet constraint.
  return app_error_with_param(job_error("qor.job.environment_check_failed", ErrorCategory::external_failure,
                                        "errors.job.environmentCheckFailed", in),
                              "detail", ParamValue{std::get<Failure::DetectionFailed>(failure).reason});
}

// The recipe's `environment.unityVersionConstraint` when it is a text that
// reads as a Unity version.
std::optional<oc::UnityVersion> version_constraint(const Value& recipe) {
  // Absent members, a constraint that is not text and a text that does not parse, such as
  // "2022.3", all come out as no constraint, and the caller then skips the editor check.
  const Value* environment = member_of(recipe, "environment");
  const std::string* text = environment ? job_text(member_of(*environment, "unityVersionConstraint")) : nullptr;
  if (!text) return std::nullopt;
  return oc::parse_unity_version(*text);
}

// Keeps the order in which the bridge gave the diagnostics; the severity is stored as its codec
// word, not as a number.
Value diagnostics_json(const bridge::UnityResult& result) {
  Value out = Value::array();
  for (const oc::Diagnostic& d : result.diagnostics) {
    Value item = Value::object();
    item["code"] = d.code;
    item["severity"] = std::string(codec::word(d.severity));
    item["message"] = d.message;
    out.push_back(std::move(item));
  }
  return out;
}

std::string outcome_of(const bridge::UnityResult& result) {
  // The bridge status decides first, so warnings can tell apart two kinds of success but never
  // soften a failure. Both "rejected" and "failed" results are recorded as "failed".
  if (result.status != bridge::UnityResultStatus::succeeded) return "failed";
  for (const oc::Diagnostic& d : result.diagnostics) {
    if (d.severity == oc::DiagnosticSeverity::warning) return "succeeded_with_warnings";
  }
  return "succeeded";
}

// The id is a JSON value and not a string because it may be null, as when a plan without jobs gets
// surplus steps.
Value deviation(Value job_id, std::string_view kind, std::string detail) {
  Value out = Value::object();
  out["jobId"] = std::move(job_id);
  out["deviationKind"] = std::string(kind);
  out["detail"] = std::move(detail);
  return out;
}

// What the walk over the editor's steps keeps.
struct StepWalk {
  // Holds one record for each step that was executed or failed, in step order. Skipped, pending
  // and unreadable steps add none, so an index here need not equal the job's index in the plan.
  Value records = Value::array();
  Value deviations = Value::array();
};

// The facts of one run that every job record repeats.
struct RunFacts {
  std::string command_id;
  std::string plan_hash;
  bool replayed = false;
  Value changed_paths;
  Value diagnostics;
  // The code of the first diagnostic of error severity; empty when there is none, in which case a
  // failed job is recorded with "unknown".
  std::optional<std::string> reject_reason;
};

// The source a step reports against the one its job declares: a
// "source_fallback" deviation when kind or digest differ (both absent counts
// as equal), and the step's source as the one used.
Value step_source_used(const Value& step_source, const Value* declared, const Value& job_id, StepWalk& walk) {
  const Value* step_kind = member_of(step_source, "sourceKind");
  const Value* step_digest = member_of(step_source, "artifactSha256");
  // Two absent members are equal, but an absent member differs from one that is present with null.
  const auto same = [](const Value* a, const Value* b) { return (!a && !b) || (a && b && json::equal_strict(*a, *b)); };
  const Value* declared_kind = declared ? member_of(*declared, "sourceKind") : nullptr;
  const Value* declared_digest = declared ? member_of(*declared, "artifactSha256") : nullptr;
  // A job that declares no source deviates as soon as its step reports one, even if that source is
  // "original".
  if (!declared || !same(declared_kind, step_kind) || !same(declared_digest, step_digest)) {
    const std::string* kind_text = job_text(step_kind);
    // The message quotes text values only. A digest of 7 reads as "null" in the detail, while the
    // source returned below keeps the 7.
    const std::string* digest_text = job_text(step_digest);
    const std::string* declared_text = job_text(declared_kind);
    walk.deviations.push_back(deviation(
        job_id, "source_fallback",
        "receipt consumed sourceKind=" + (kind_text ? *kind_text : std::string("unknown")) +
            " artifactSha256=" + (digest_text ? *digest_text : std::string("null")) + " but the plan declares " +
            (declared_text ? *declared_text : std::string("no declared source"))));
  }
  // Built with a fixed member order and explicit nulls, so the recorded shape does not depend on
  // how the editor ordered or left out its members.
  Value used = Value::object();
  used["sourceKind"] = step_kind ? *step_kind : Value(nullptr);
  used["artifactSha256"] = step_digest ? *step_digest : Value(nullptr);
  used["warehouseItemId"] = copy_or_null(step_source, "warehouseItemId");
  return used;
}

// Holds each step against its job, in order.
StepWalk walk_steps(const Value* steps, const Value* jobs, const RunFacts& run, const std::string& outcome) {
  StepWalk walk;
  // Zero jobs also stands for a null `jobs`, so job_at may be called only with an index below this
  // count.
  const std::size_t job_count = jobs ? jobs->size() : 0;
  const auto job_at = [&](std::size_t k) -> const Value& { return (*jobs)[k]; };
  // Separates skips that follow a failure from skips that a guard caused.
  bool failed_before = false;
  const std::size_t step_count = steps ? steps->size() : 0;
  for (std::size_t k = 0; k < step_count; ++k) {
    const Value& step = (*steps)[k];
    // Surplus steps are reported once for the whole run and end the walk. With 3 steps and 2 jobs,
    // the step at index 2 adds a single deviation that names the last job; with no jobs the id is
    // null.
    if (k >= job_count) {
      walk.deviations.push_back(deviation(
          job_count > 0 ? copy_or_null(job_at(job_count - 1), "jobId") : Value(nullptr), "partial_completion",
          "bridge returned " + std::to_string(step_count) + " steps but the plan declares " +
              std::to_string(job_count) + " jobs; surplus steps have no planned identity"));
      break;
    }
    const Value& job = job_at(k);
    const std::string* status = job_text(member_of(step, "status"));
    // A step without a text status proves nothing about its job, so it adds neither a record nor a
    // deviation here; the shortfall shows in the count after the loop.
    if (!status) continue;
    if (*status == "skipped" || *status == "pending") {
      // Once a step has failed, later skipped or pending steps are its consequence and get no
      // entry of their own. Executed, failed, pending, pending gives two records and one closing
      // deviation, with no "guard_skip".
      if (!failed_before) {
        const std::string* warning = job_text(member_of(step, "warning"));
        walk.deviations.push_back(deviation(copy_or_null(job, "jobId"), "guard_skip",
                                            warning && !warning->empty() ? *warning
                                                                         : "bridge skipped this job before execution"));
      }
      continue;
    }
    // Unknown status words are passed over, which leaves exactly two cases for the record below.
    if (*status != "failed" && *status != "executed") continue;
    const bool failed = *status == "failed";
    failed_before = failed_before || failed;

    const Value* inputs = member_of(job, "inputs");
    const Value* declared = inputs ? member_of(*inputs, "resolvedSource") : nullptr;
    // A job that declares no source is taken to use the original one with a null digest. This
    // value is recorded only when the step reports no source itself.
    Value expected = declared ? *declared : Value{{"sourceKind", "original"}, {"artifactSha256", nullptr}};
    // `fallbackUsed` belongs to the declaration and not to the source used. The removal moves the
    // last member into its place: sourceKind, fallbackUsed, artifactSha256, warehouseItemId
    // becomes sourceKind, warehouseItemId, artifactSha256.
    json::remove_member_swap_last(expected, "fallbackUsed");
    const Value* step_source = member_of(step, "resolvedSource");
    // What the editor reports wins over what the plan declares. The untouched `declared` is passed
    // for the comparison, so null there still means that nothing was declared.
    Value used = step_source && !step_source->is_null()
                     ? step_source_used(*step_source, declared, copy_or_null(job, "jobId"), walk)
                     : std::move(expected);

    Value record = Value::object();
    record["jobId"] = copy_or_null(job, "jobId");
    record["kind"] = copy_or_null(job, "kind");
    record["commandId"] = run.command_id;
    record["planHash"] = run.plan_hash;
    record["dryRun"] = false;
    record["replayed"] = run.replayed;
    record["status"] = failed ? "failed" : "succeeded";
    record["resolvedSourceUsed"] = std::move(used);
    // The bridge reports paths and diagnostics for the run and not per step. Every job record
    // therefore repeats all paths, while the diagnostics go to failed jobs alone.
    record["changedPaths"] = run.changed_paths;
    record["diagnostics"] = failed ? run.diagnostics : Value::array();
    if (failed) record["rejectReason"] = run.reject_reason.value_or("unknown");
    walk.records.push_back(std::move(record));
  }
  // The condition keeps the index used below in range and implies that `jobs` is not null. With 2
  // records for 4 jobs, the deviation names the job at index 2 and says that 2 of 4 are covered.
  if (walk.records.size() < job_count) {
    walk.deviations.push_back(deviation(copy_or_null(job_at(walk.records.size()), "jobId"), "partial_completion",
                                        "receipt prefix covers " + std::to_string(walk.records.size()) + " of " +
                                            std::to_string(job_count) + " planned jobs (top-level status: " +
                                            outcome + ")"));
  }
  return walk;
}

std::string clock_text(const PlanExecutionInput& in) { return in.now_text ? in.now_text() : support::utc_now_text_millis(); }
std::string fresh_id(const PlanExecutionInput& in) { return in.new_id ? in.new_id() : support::new_time_ordered_id(); }

}  // namespace

// The order of the steps is part of the contract, since callers see the first failure only. A
// draft plan with a wrong hash is reported as not approved, and a hash mismatch comes before any
// question about the recipe.
oc::TaskBodyResult run_plan_job(const PlanExecutionInput& in) {
  auto found = oc::find_approved_plan(in.plans, in.plan_id);
  // The store answers in two layers: an error means that reading failed, and an empty optional
  // means that there is no such plan. The recipe lookup below has the same shape.
  if (!found) return std::unexpected(build_plan_store_failed_error(in.correlation_id, {found.error().message}));
  if (!found->has_value()) {
    return std::unexpected(job_error("qor.plan.not_found", ErrorCategory::validation, "errors.plan.notFound", in));
  }
  // Refers into `found`, which must stay alive and unchanged until the function returns.
  const Value& plan = **found;

  const std::string* status = job_text(member_of(plan, "status"));
  if (!status || *status != "approved") {
    return std::unexpected(app_error_with_param(
        job_error("qor.plan.not_approved", ErrorCategory::conflict, "errors.plan.notApproved", in), "status",
        ParamValue{status ? *status : std::string("unknown")}));
  }
  // Approval changes `status` after the hash was stored; because the hash leaves that member out,
  // an approved plan still matches.
  const std::string plan_hash = compute_plan_hash(plan);
  const std::string* stored_hash = job_text(member_of(plan, "planHash"));
  if (!stored_hash || *stored_hash != plan_hash) {
    return std::unexpected(
        job_error("qor.plan.hash_mismatch", ErrorCategory::conflict, "errors.plan.hashMismatch", in));
  }

  const std::string recipe_id = text_or(plan, "recipeId", "");
  const std::uint64_t revision = expected_revision(plan);
  auto recipe = oc::read_recipe_document(in.recipes, recipe_id);
  if (!recipe) return std::unexpected(build_recipe_store_failed_error(in.correlation_id, recipe.error().text()));
  if (!recipe->has_value()) {
    return std::unexpected(job_error("qor.recipe.not_found", ErrorCategory::validation, "errors.recipe.notFound", in));
  }
  const oc::StoredRecipeDocument& document = **recipe;
  // Equality is required, so a stored recipe that is older than the plan expects is refused as
  // well as a newer one.
  if (document.revision != revision) {
    AppErrorV1 e = job_error("qor.recipe.revision_conflict", ErrorCategory::conflict, "errors.recipe.revisionConflict", in);
    // Parameters carry numbers as doubles, so revision 2 appears in the error as 2.0.
    e = app_error_with_param(std::move(e), "currentRevision", ParamValue{static_cast<double>(document.revision)});
    return std::unexpected(app_error_with_param(std::move(e), "expectedRevision", ParamValue{static_cast<double>(revision)}));
  }
  // Without a readable constraint the editor selection is not looked at, and even an unavailable
  // editor does not stop the job here.
  if (const auto required = version_constraint(document.recipe)) {
    if (auto refused = environment_refusal(in, *required)) return std::unexpected(std::move(*refused));
  }

  // Digested before the run from the same values that were checked above, so the record describes
  // the inputs of this run even if the stores change meanwhile.
  const std::string recipe_digest = json::digest_json_value(document.recipe);
  const std::string resolution_digest = local_resolution_digest(plan);
  const std::string schema_version = text_or(plan, "schemaVersion", "0.3");
  // This id names the staged plan file and the bridge command, and it reappears in each job
  // record, which ties the three together. It is drawn before the build id; tests with numbered
  // ids rely on that order.
  const std::string command_id = "job-" + fresh_id(in);
  const std::string started_at = clock_text(in);

  // An unset work project would put the plan into the provider's own
  // working folder; the job refuses instead of writing there.
  if (in.project_root.text().empty()) {
    return std::unexpected(build_job_plan_file_failed_error(
        in.correlation_id, "no work project is configured (QOR_PROJECT_ROOT is unset)"));
  }
  auto project = support::open_or_make_root(provider_host::root_named_by_configuration(in.project_root));
  if (!project)
    return std::unexpected(
        build_job_plan_file_failed_error(in.correlation_id, "job 目录创建失败：" + project.error().message));
  // The staged file holds the whole plan, including the status and planHash that the digest leaves
  // out.
  auto staging = bridge::write_production_plan(*project, command_id, json::write_pretty(plan));
  if (!staging) return std::unexpected(build_job_plan_file_failed_error(in.correlation_id, staging.error()));
  const Value* fingerprint = member_of(plan, "fingerprint");
  // A missing fingerprint is passed on as an empty optional; preparing the command then fails, and
  // the bridge is not run.
  const std::string* expected_fingerprint = fingerprint ? job_text(member_of(*fingerprint, "expectedProjectFingerprint")) : nullptr;
  auto command = bridge::prepare_production_job(
      command_id, recipe_id, false,
      expected_fingerprint ? std::optional<std::string>(*expected_fingerprint) : std::nullopt, *staging,
      schema_version);
  if (!command) return std::unexpected(build_job_command_failed_error(in.correlation_id, command.error()));
  // An error here means that the run gave no result, and the job ends without a build record. A
  // result whose status is rejected or failed is not an error and goes on to be recorded.
  auto result = in.bridge_runner->run(bridge::BridgeProject{recipe_id, *project}, *command);
  if (!result) {
    return std::unexpected(build_job_bridge_failed_error(in.correlation_id, oc::display_unity_run_failure(result.error())));
  }

  const std::string outcome = outcome_of(*result);
  // The initializers are positional and must follow the member order of RunFacts.
  RunFacts run{command_id, plan_hash, result->replayed.value_or(false), Value::array(), diagnostics_json(*result), std::nullopt};
  for (const std::string& path : result->changed_paths) run.changed_paths.push_back(path);
  for (const oc::Diagnostic& d : result->diagnostics) {
    if (d.severity == oc::DiagnosticSeverity::error) {
      // The first error in bridge order is kept, and later ones stay visible in the diagnostics.
      run.reject_reason = d.code;
      break;
    }
  }
  // The data may be something other than an object, and both lists are passed as null unless they
  // are arrays. Three planned jobs without steps thus end as no records and one
  // "partial_completion".
  const Value* steps = result->data.is_object() ? member_of(result->data, "steps") : nullptr;
  const Value* jobs = member_of(plan, "jobs");
  StepWalk walk = walk_steps(steps && steps->is_array() ? steps : nullptr, jobs && jobs->is_array() ? jobs : nullptr,
                             run, outcome);

  Value recovery_points = Value::array();
  if (result->snapshot_id) {
    Value point = Value::object();
    point["snapshotId"] = *result->snapshot_id;
    point["phase"] = "pre_job";
    point["createdAt"] = clock_text(in);
    recovery_points.push_back(std::move(point));
  }
  // The evidence is listed after the run, so a failure here ends the job when the editor has
  // already worked, and no build record is published.
  auto evidence = oc::list_production_evidence(in.evidence, text_or(plan, "localResolutionId", ""));
  if (!evidence) return std::unexpected(build_evidence_listing_failed_error(in.correlation_id, evidence.error().message));
  const std::string finished_at = clock_text(in);
  const std::string build_id = fresh_id(in);

  Value record = Value::object();
  record["schemaVersion"] = "0.3";
  record["buildId"] = build_id;
  record["recipeId"] = copy_or_null(plan, "recipeId");
  const Value* recipe_revision = member_of(plan, "recipeRevision");
  // Records the plan's own value and not the number used in the comparison: a revision of 2.5 was
  // compared as 1 but is stored as 2.5.
  record["recipeRevision"] = recipe_revision ? *recipe_revision : Value(1);
  record["planId"] = in.plan_id;
  record["planHash"] = plan_hash;
  record["planSchemaVersion"] = schema_version;
  record["environmentId"] = copy_or_null(plan, "environmentId");
  record["startedAt"] = started_at;
  record["finishedAt"] = finished_at;
  record["status"] = outcome;
  record["inputs"] = Value{{"recipeDigest", recipe_digest}, {"localResolutionDigest", resolution_digest}, {"planHash", plan_hash}};
  // The counts are taken before the lists are moved into the record, because a moved-from list no
  // longer has a dependable size.
  const std::size_t jobs_recorded = walk.records.size();
  const std::size_t deviations_recorded = walk.deviations.size();
  record["jobs"] = std::move(walk.records);
  record["planDeviations"] = std::move(walk.deviations);
  record["recoveryPoints"] = std::move(recovery_points);
  Value evidence_ids = Value::array();
  for (const std::string& id : *evidence) evidence_ids.push_back(id);
  record["evidenceSummary"] = Value{{"evidenceIds", std::move(evidence_ids)}};
  // The result is built only after publishing succeeds, so a buildId handed back names a record
  // that was stored.
  if (auto published = oc::publish_build_record(in.records, build_id, record); !published) {
    return std::unexpected(build_record_store_failed_error(in.correlation_id, published.error().message));
  }

  Value out = Value::object();
  out["buildId"] = build_id;
  out["status"] = outcome;
  out["jobsRecorded"] = jobs_recorded;
  out["deviationsRecorded"] = deviations_recorded;
  return out;
}

}  // namespace qor::host
