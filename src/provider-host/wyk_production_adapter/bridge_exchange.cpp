/*
 * Carries one bridge command through Unity on a line's work project and turns the answer into an
 * outcome, or returns the first error met. The request is built as JSON, written into the project
 * and named in the command by path and hash; the command id then ties together the log watch, the
 * result file and the previews. After the run the answer is checked piece by piece, and some
 * checks also edit it, so the facts of the outcome are the checked form rather than the raw one.
 * The project is reached through the folder handle opened at the start. The open-project refusal
 * must come before the lock file is removed, and the answer's data may be moved into the outcome
 * only after the last check has read it.
 */
#include "provider-host/wyk_production_adapter/bridge_exchange.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/face_tracking/facts_contract.h"
#include "orchestrator/wyk_production/previews.h"
#include "provider-host/routes/common/param_readers.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/asset_paths.h"
#include "provider-host/wyk_production_adapter/known_packages.h"
#include "provider-host/wyk_production_adapter/preview_receipts.h"
#include "provider-host/wyk_production_adapter/unity_run.h"
#include "provider-host/wyk_production_adapter/work_scene_ops.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/ids.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "unity-bridge/io_error.h"
#include "unity-bridge/log_watch.h"

namespace qor::host {

namespace fs = std::filesystem;
namespace orch = orchestrator;
using support::json::Value;

namespace {

// The most bytes read of the installed VPM manifest and of one material.
constexpr std::size_t EXCHANGE_MANIFEST_MAX_BYTES = 16 * 1024 * 1024;
constexpr std::size_t EXCHANGE_MATERIAL_MAX_BYTES = 16 * 1024 * 1024;
// The most outfits an observed selection may hold.
constexpr std::size_t OBSERVED_OUTFITS_MAX = 64;

// Starts with a space because the count is put directly in front, as in "3 preview images were
// left out".
constexpr std::string_view PREVIEWS_LEFT_OUT_TEXT =
    " preview images were left out because their files are missing or too large.";

// Decides which commands carry the line's recorded fingerprint. wyk_prepare is not among them
// although it is no dry run, so a first preparation is sent without one.
bool exchange_writes_scene(bridge::BridgeOperation operation) {
  using Op = bridge::BridgeOperation;
  return operation == Op::wyk_assemble || operation == Op::wyk_sdk_fix || operation == Op::wyk_ft_patch;
}

AppErrorV1 receipt_invalid_error(std::string detail) {
  return host_wyk_production_error("receipt_invalid", std::move(detail));
}

// The preview folders the line still references: the third "/" segment of
// each preview path it offers.
std::set<std::string> referenced_preview_folders(const orch::ProductionRun& run) {
  // A set, since several previews commonly share one folder and the caller only asks whether a
  // name is contained.
  std::set<std::string> names;
  for (const std::string& path : orch::previews_from_facts(run)) {
    const std::size_t first = path.find('/');
    if (first == std::string::npos) continue;
    const std::size_t second = path.find('/', first + 1);
    if (second == std::string::npos) continue;
    const std::size_t third = path.find('/', second + 1);
    // In ".qor/previews/kept/front.png" the second slash is at 13 and the third at 18, so 4
    // characters from 14 give "kept". Without a third slash the rest of the path is the name.
    names.insert(path.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1));
  }
  return names;
}

// The result is dropped, as having no lock file is the ordinary case. Call this only after finding
// that no editor has the project open; both callers here do so first.
void remove_stale_lock(const support::BeneathDir& project) { (void)project.remove_entry("Temp/UnityLockfile"); }

// The editor writes each observed outfit with its `fit` (its outfit record
// is the request's), which a selection record does not carry; the facts keep
// the observation without it, so that every later reader of the line's
// observed selections (the recipe save, the apply review and its outcome
// check, the selection rules) reads them as selections.
void drop_observed_fits(Value& observed) {
  // Each member is tested with `contains` before it is indexed, because indexing a mutable object
  // can add the member.
  if (!observed.is_object() || !observed.contains("outfits") || !observed["outfits"].is_array()) return;
  for (Value& outfit : observed["outfits"])
    if (outfit.is_object()) outfit.erase("fit");
}

// `observedSelection` of `data`, checked: the empty selection becomes null;
// anything else must read as a selection with an avatar and 1 to 64
// outfits. The owned avatars' observations lose their outfits' `fit` too.
std::expected<void, AppErrorV1> check_observed_selection(Value& data) {
  // Done before the early return below, so the avatars' observations are stripped even when the
  // answer has no observation at the top level.
  if (data.contains("avatars") && data["avatars"].is_array())
    for (Value& avatar : data["avatars"])
      if (avatar.is_object() && avatar.contains("observedSelection")) drop_observed_fits(avatar["observedSelection"]);
  if (!data.contains("observedSelection")) return {};
  Value& observed = data["observedSelection"];
  // Exactly {"avatarPrefab": "", "outfits": []} counts as the empty selection. With a further
  // member it goes on to the checks below, which refuse an empty avatar.
  const bool empty = observed.is_object() && observed.size() == 2 && observed.contains("avatarPrefab") &&
                     observed["avatarPrefab"] == "" && observed.contains("outfits") &&
                     observed["outfits"].is_array() && observed["outfits"].empty();
  if (empty) {
    observed = nullptr;
    return {};
  }
  // Strips `data` in place, so the form that is decoded here is also the form the outcome's facts
  // keep.
  drop_observed_fits(observed);
  auto selection = codec::decode<orch::AssemblySelection>(observed);
  if (!selection) return std::unexpected(production_error_from_json("receipt_invalid", std::move(selection.error())));
  if (selection->avatar_prefab.empty() || selection->outfits.empty() ||
      selection->outfits.size() > OBSERVED_OUTFITS_MAX)
    return std::unexpected(receipt_invalid_error("Invalid observed scene selection."));
  return {};
}

// The installed packages of the work project by id: each `locked` member's
// text `version`.
std::expected<std::map<std::string, std::string>, AppErrorV1> installed_package_versions(
    const support::BeneathDir& project) {
  // A manifest that cannot be read, exceeds the size cap or does not parse fails the whole
  // exchange as receipt_invalid, since the package versions are part of the outcome.
  auto text = support::read_untrusted_beneath(project, "Packages/vpm-manifest.json", EXCHANGE_MANIFEST_MAX_BYTES);
  if (!text) return std::unexpected(receipt_invalid_error(std::move(text.error().message)));
  auto manifest = support::json::parse(*text);
  if (!manifest) return std::unexpected(production_error_from_json("receipt_invalid", std::move(manifest.error())));
  if (!manifest->is_object() || !manifest->contains("locked") || !(*manifest)["locked"].is_object())
    return std::unexpected(receipt_invalid_error("Installed VPM lock is missing."));
  std::map<std::string, std::string> versions;
  // An entry without a text version is skipped rather than refused, so that package simply does
  // not appear among the installed ones.
  for (const auto& [id, entry] : (*manifest)["locked"].items())
    if (entry.is_object() && entry.contains("version") && entry["version"].is_string())
      versions[id] = entry["version"].get<std::string>();
  return versions;
}

// The package guide warnings for the materials whose shader is missing.
std::vector<orch::Diagnostic> missing_shader_diagnostics(const support::BeneathDir& project, const Value& data,
                                                         const std::map<std::string, std::string>& installed) {
  if (!data.contains("missingShaderMaterials") || !data["missingShaderMaterials"].is_array()) return {};
  std::vector<std::string> materials;
  // The warnings are advice only, so an unusable entry is passed over and never fails the
  // exchange. Of "../b.mat", "Assets/A/b.txt", 5 and "Assets/A/B.MAT" only the last is read.
  for (const Value& entry : data["missingShaderMaterials"]) {
    if (!entry.is_string()) continue;
    const std::string& path = entry.get_ref<const std::string&>();
    // The path comes from Unity's answer and is checked before any file is opened with it. Lower
    // case serves the extension test alone; the file is read under the name as given.
    if (!is_safe_asset_path(path) || !support::to_ascii_lowercase(path).ends_with(".mat")) continue;
    if (auto bytes = support::read_untrusted_beneath(project, path, EXCHANGE_MATERIAL_MAX_BYTES))
      materials.push_back(std::move(*bytes));
  }
  // With no material text there is nothing to match, and the known packages are not consulted.
  if (materials.empty()) return {};
  return package_guide_diagnostics(known_packages(), materials, installed);
}

}  // namespace

bridge::BridgeRunner new_bridge_exchange_config(const orch::ProductionEditor& editor,
                                                std::shared_ptr<const orch::ProcessRunner> process_runner) {
  bridge::BridgeRunner runner;
  runner.editor_path = editor.path;
  runner.time_limit = BRIDGE_EXCHANGE_TIME_LIMIT;
  runner.process_runner = std::move(process_runner);
  // run_bridge_exchange switches this on for its own runner; any other user of the configuration
  // starts with it off.
  runner.production = false;
  return runner;
}

// The role is written as its wire word, so `auto_` becomes "auto". A source without asset paths
// still gets its entry, with an empty list.
Value build_bridge_source_entries(const std::vector<orch::PreparedSource>& sources) {
  Value entries = Value::array();
  for (const orch::PreparedSource& source : sources) {
    Value entry = Value::object();
    entry["sourceId"] = source.source_id;
    entry["role"] = std::string(codec::word(source.role));
    entry["assetPaths"] = source.asset_paths;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Members are written in the order they are assigned, and that order is part of the bytes that get
// hashed. Moving an assignment changes the request text and its hash even though the content is
// equal.
Value build_production_request(const orch::ProductionRun& run, const BridgeExchangeRequest& request) {
  Value plan = Value::object();
  plan["schemaVersion"] = "0.1";
  plan["runId"] = run.run_id;
  plan["sources"] = build_bridge_source_entries(run.sources);
  // No selection is written as an explicit null, unlike the optional members further down, which
  // are left out. The fits are not looked at in that case.
  if (request.selection == nullptr) {
    plan["selection"] = nullptr;
  } else {
    Value selection = codec::encode(*request.selection);
    for (Value& outfit : selection["outfits"]) {
      // The first fit with the outfit's source id wins and later ones are ignored. The search
      // starts afresh for each outfit, so two outfits of one source get the same fit.
      const auto fit = std::ranges::find_if(request.fits, [&](const orch::GarmentFit& candidate) {
        return outfit["sourceId"] == candidate.source_id;
      });
      if (fit != request.fits.end()) outfit["fit"] = Value{{"objects", codec::encode(fit->objects)}};
    }
    plan["selection"] = std::move(selection);
  }
  if (request.apply_target != nullptr) plan["applyTarget"] = codec::encode(*request.apply_target);
  // The pointer decides, not the content: null leaves the member out, while an empty list of fixes
  // is written as an empty array.
  if (request.sdk_fixes != nullptr) plan["sdkFixes"] = *request.sdk_fixes;
  if (request.face_tracking_patch != nullptr) plan["faceTrackingPatch"] = codec::encode(*request.face_tracking_patch);
  return plan;
}

// Sources holding "Assets/A/b.mat" and "Assets/A/c.mat" give 3: the two files and the folder
// "Assets/A".
std::uint32_t expected_import_count(const std::vector<orch::PreparedSource>& sources) {
  std::vector<std::string> paths;
  for (const orch::PreparedSource& source : sources)
    paths.insert(paths.end(), source.asset_paths.begin(), source.asset_paths.end());
  const std::vector<std::string> expanded = expand_asset_ancestors(paths);
  // A path listed by two sources, or listed both as a path and as a parent folder, must count
  // once, or the expected total would be too high.
  const std::set<std::string> distinct(expanded.begin(), expanded.end());
  // Capped before the cast, so a larger count stays at the maximum instead of wrapping to a small
  // number.
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(distinct.size(), std::numeric_limits<std::uint32_t>::max()));
}

void remove_unreferenced_preview_folders(const support::BeneathDir& project, const orch::ProductionRun& run) {
  // This runs before the new command creates its own folder, so that folder is not at risk now.
  // The next exchange removes it unless the line refers to it by then.
  const std::set<std::string> kept = referenced_preview_folders(run);
  auto previews = project.open_folder(".qor/previews");
  if (!previews) return;
  auto entries = previews->list();
  if (!entries) return;
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type != support::BeneathEntryType::folder || kept.contains(entry.name)) continue;
    (void)previews->remove_tree(entry.name);
  }
}

std::expected<orch::UnityExchangeOutcome, AppErrorV1> run_bridge_exchange(const WykUnityHost& host,
                                                                         const orch::ProductionRun& run,
                                                                         const BridgeExchangeRequest& request,
                                                                         orch::UnityProgressRelay& relay) {
  const fs::path root(run.project_root);
  // The editor is checked before the project is opened, so a refused editor leaves the project
  // untouched.
  if (auto editor = host.verify_editor(run.editor.path); !editor) return std::unexpected(std::move(editor.error()));
  // The work project lies below the data folder; every name below it is
  // resolved from it as opened here, no link followed.
  auto project = host.open_project(run.project_root);
  if (!project) return std::unexpected(production_error_from_io("project_failed", orch::io_error_from(project.error())));
  // Must stay ahead of the next step: the lock file of a running editor may not be deleted.
  if (auto closed = refuse_open_work_project(*project); !closed) return std::unexpected(std::move(closed.error()));
  remove_stale_lock(*project);
  if (auto package = install_work_project_package(*project); !package) return std::unexpected(std::move(package.error()));
  remove_unreferenced_preview_folders(*project, run);
  host.ensure_hub();

  // A new id for each call keeps the plan and the preview folder of repeated runs apart, and the
  // run id in front shows which line they belong to.
  const std::string command_id = run.run_id + "-" + support::new_time_ordered_id();
  // Serialised once; the same bytes are written to the file and hashed, so the hash in the command
  // matches the file it names.
  const std::string plan_bytes = support::json::write_pretty(build_production_request(run, request));
  const std::string plan_name = command_id + ".wyk-plan.json";
  if (auto written = write_bridge_file(*project, plan_name, plan_bytes); !written)
    return std::unexpected(host_wyk_production_error("request_failed", std::move(written.error())));

  bridge::BridgeCommand command;
  command.schema_version = 5;
  command.command_id = command_id;
  command.operation = request.operation;
  command.project_id = run.run_id;
  // Inspection is the only operation sent as a dry run.
  command.dry_run = request.operation == bridge::BridgeOperation::wyk_inspect;
  if (exchange_writes_scene(request.operation)) command.expected_project_fingerprint = run.unity_fingerprint;
  command.payload.plan_hash = support::sha256_hex(plan_bytes);
  command.payload.plan_ref = ".qor/bridge/" + plan_name;

  std::optional<std::uint32_t> import_count;
  // The total is worked out only for a preparation during the "inspect" step. Otherwise it stays
  // empty and importing reports carry a count without a total.
  if (request.operation == bridge::BridgeOperation::wyk_prepare && relay.step_key() == "inspect")
    import_count = expected_import_count(run.sources);
  auto hook_state = std::make_shared<UnityProgressHookState>(
      bridge::new_unity_log_watch(*project, command_id, import_count, host.clock), relay, host.clock);

  bridge::BridgeRunner runner = new_bridge_exchange_config(run.editor, host.process_runner);
  runner.production = true;
  const bridge::BridgeRunOutcome ran =
      bridge::run_bridge_command(runner, {run.run_id, *project}, command, unity_progress_hook(hook_state));
  // Done before the run's result is examined, so failed and successful runs both clean up. The
  // project is tested again because an editor may hold it now, and its lock must then stay.
  if (!is_unity_project_open(*project)) remove_stale_lock(*project);
  // The cause is sought with the project and command id at hand, so a missing licence or a
  // cancellation gets its own error code instead of bridge_failed.
  if (!ran) return std::unexpected(classify_unity_run_failure(ran.error(), *project, command_id));

  const bridge::UnityResult& result = *ran;
  // Checked before the status, so that even a failure report counts only when it answers this very
  // command.
  if (result.schema_version != 5 || result.command_id != command_id)
    return std::unexpected(receipt_invalid_error("Bridge returned another command/version."));
  // Every status but succeeded fails here. Two diagnostics "first" and "second" become the detail
  // "first\nsecond", whatever their severity; none give an empty detail.
  if (result.status != bridge::UnityResultStatus::succeeded) {
    std::string detail;
    for (std::size_t i = 0; i < result.diagnostics.size(); ++i)
      detail += (i == 0 ? "" : "\n") + result.diagnostics[i].message;
    return std::unexpected(host_wyk_production_error("bridge_failed", std::move(detail)));
  }
  {
    // The operation is compared against the text of the result file itself. The absolute result
    // path is made relative to the opened project first, so the read goes through that handle.
    auto relative = project->below(bridge::bridge_result_path(root, command_id));
    // A path that cannot be made relative is recast as a read error, which lets the single check
    // below handle both failures.
    auto text = relative ? support::read_untrusted_beneath(*project, *relative, bridge::BRIDGE_RESULT_MAX_BYTES)
                         : std::unexpected(support::UntrustedReadError{support::UntrustedReadError::Kind::io,
                                                                      relative.error().error_number,
                                                                      std::move(relative.error().message)});
    if (!text) return std::unexpected(receipt_invalid_error(std::move(text.error().message)));
    auto echo = support::json::parse(*text);
    if (!echo) return std::unexpected(production_error_from_json("receipt_invalid", std::move(echo.error())));
    const std::string_view wire = bridge::bridge_operation_wire_name(request.operation);
    // An answer that names no operation is refused like one that names a different operation.
    if (!echo->is_object() || !echo->contains("operation") || (*echo)["operation"] != wire)
      return std::unexpected(receipt_invalid_error("Bridge returned another operation."));
  }

  // A copy, since the checks below edit it. Data that is no object becomes an empty one, which
  // keeps the `contains` calls valid and cannot succeed, as the fingerprint is required.
  Value data = result.data.is_object() ? result.data : Value::object();
  // Face tracking facts are optional; they are parsed only to refuse malformed ones, and the JSON
  // itself goes into the outcome.
  if (data.contains("faceTracking"))
    if (auto facts = orch::parse_face_tracking_facts(data["faceTracking"]); !facts)
      return std::unexpected(std::move(facts.error()));
  std::vector<orch::Diagnostic> diagnostics = result.diagnostics;
  // Two grades of trouble: images that are absent or too large are only counted for a warning,
  // while a preview belonging to another command fails the exchange.
  auto left_out = validate_preview_list(data, &*project, command_id);
  if (!left_out) return std::unexpected(std::move(left_out.error()));
  if (!left_out->empty())
    diagnostics.push_back({"wyk.preview.failed", orch::DiagnosticSeverity::warning,
                           std::to_string(left_out->size()) + std::string(PREVIEWS_LEFT_OUT_TEXT)});
  // An absent member is decoded as null, which is not a list, so an answer without prefabs is
  // refused.
  auto prefabs = codec::decode<std::vector<orch::PrefabCandidate>>(codec::member_or_null(data, "prefabs"));
  if (!prefabs) return std::unexpected(production_error_from_json("receipt_invalid", std::move(prefabs.error())));
  if (!data.contains("projectFingerprint") || !data["projectFingerprint"].is_string() ||
      data["projectFingerprint"].get_ref<const std::string&>().empty())
    return std::unexpected(receipt_invalid_error("Missing project fingerprint."));
  // An empty version text is accepted here, unlike the empty fingerprint above.
  if (!data.contains("editorVersion") || !data["editorVersion"].is_string())
    return std::unexpected(receipt_invalid_error("Missing actual Editor version."));
  // Read after the run, so the versions are those in the project as the run left it.
  auto installed = installed_package_versions(*project);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (auto observed = check_observed_selection(data); !observed) return std::unexpected(std::move(observed.error()));
  // Appended last: the diagnostics hold Unity's own entries, then the preview warning, then the
  // package guides.
  for (orch::Diagnostic& guide : missing_shader_diagnostics(*project, data, *installed))
    diagnostics.push_back(std::move(guide));

  orch::UnityExchangeOutcome outcome;
  outcome.prefabs = std::move(*prefabs);
  // This and the editor version are copied out before `data` is moved into the facts below.
  outcome.project_fingerprint = data["projectFingerprint"].get<std::string>();
  outcome.editor_version = data["editorVersion"].get<std::string>();
  Value versions = Value::object();
  for (const auto& [id, version] : *installed) versions[id] = version;
  outcome.facts = Value::object();
  outcome.facts["facts"] = std::move(data);
  outcome.facts["packageVersions"] = std::move(versions);
  outcome.facts["diagnostics"] = codec::encode(diagnostics);
  // Both words are fixed: nothing in an exchange performs these two checks, so the outcome states
  // them as outstanding.
  outcome.facts["officialSdkChecks"] = "not_run";
  outcome.facts["visualReview"] = "pending";
  return outcome;
}

}  // namespace qor::host
