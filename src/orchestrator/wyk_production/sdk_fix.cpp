/*
 * Applies the SDK's own fixes to a line's work project, and hands a finished line to an
 * interactive editor. The fix command loads the line, refuses a wrong phase, a bad choice or a
 * changed project, then runs two recorded steps: protect the project, then let Unity run the
 * fixes. Both steps change the same loaded `line` in place, and a `RestorePointTrace` tells the
 * command what they took, so a failure is undone before the step is closed. The hand-off checks
 * phase and editor first and leaves the line as it is.
 */
#include "orchestrator/wyk_production/sdk_fix.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/result_facts.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"

namespace qor::orchestrator {

namespace {

// True when the choice is 1 to 16 distinct texts, each one the SDK offers.
bool is_offered_sdk_choice(const std::vector<std::string>& fixes, const std::vector<std::string>& offered) {
  if (fixes.empty() || fixes.size() > MAX_SDK_FIX_CHOICES || offered.empty()) return false;
  for (auto fix = fixes.begin(); fix != fixes.end(); ++fix) {
    // Looks for the text among those before it: for {"Fix A", "Fix B", "Fix A"} the third search
    // stops at the first element, not at `fix`, so the choice is refused. The size check above
    // keeps this pairwise search to 16 texts.
    if (std::find(fixes.begin(), fix, *fix) != fix) return false;
    if (std::ranges::find(offered, *fix) == offered.end()) return false;
  }
  return true;
}

// `facts.sdkFixesApplied` of a Unity result when it is a list of texts,
// else empty.
std::vector<std::string> reported_sdk_fixes(const codec::Value& result) {
  const codec::Value* applied = find_result_member(result, {"facts", "sdkFixesApplied"});
  if (!applied || !applied->is_array()) return {};
  std::vector<std::string> texts;
  for (const codec::Value& text : *applied) {
    // One entry that is no text discards the whole list: ["Fix A", 3] gives an empty list, not
    // {"Fix A"}.
    if (!text.is_string()) return {};
    texts.push_back(text.get<std::string>());
  }
  return texts;
}

}  // namespace

std::vector<std::string> fixable_sdk_texts(const ProductionRun& line) {
  std::vector<std::string> texts;
  const codec::Value* issues = find_result_member(line.result, {"facts", "sdkReview", "issues"});
  if (!issues || !issues->is_array()) return texts;
  for (const codec::Value& issue : *issues) {
    const codec::Value* can_fix = find_result_member(issue, {"canFix"});
    const codec::Value* text = find_result_member(issue, {"text"});
    // The type is tested before the value is read, so a `canFix` of "true" or 1 does not count as
    // fixable. A bad issue is skipped alone; the others still count.
    if (can_fix && can_fix->is_boolean() && can_fix->get<bool>() && text && text->is_string()) {
      texts.push_back(text->get<std::string>());
    }
  }
  return texts;
}

std::expected<void, AppErrorV1> apply_sdk_fixes_to_line(WykProductionService& service, std::string_view run_id,
                                                        const std::vector<std::string>& fixes, LineTask& task) {
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  if (line.phase != "succeeded" && line.phase != "ready") {
    return std::unexpected(
        production_error("inspect_required", "Check the work project again before fixing it with the SDK."));
  }
  // Offers come from the stored result, so this needs no port call and runs before the project is
  // compared.
  if (!is_offered_sdk_choice(fixes, fixable_sdk_texts(line))) {
    return std::unexpected(production_error(
        "sdk_fix_unavailable",
        "Choose items the SDK's last check offers a fix for. Check the work project again if it changed."));
  }
  if (auto unchanged = ensure_project_unchanged(service, line); !unchanged) return unchanged;

  // A copy of its own, because the steps receive it as a view: a view of `line.phase` would read
  // "assembling" after the next assignments.
  const std::string previous_phase = line.phase;
  // These changes stay in memory until the first step saves, so a task cancelled before that finds
  // the stored line still in its old phase.
  line.task_id = task.id();
  line.phase = "assembling";
  line.error.reset();
  line.recovery.reset();

  RestorePointTrace trace;
  auto outcome = run_sdk_fix_steps(service, line, task, fixes, previous_phase, trace);
  // Undoing comes before the step is closed, so that `recovery` is already in the line then, and
  // before `outcome` is moved away.
  if (!outcome) restore_line_after_failure(service, line, trace);
  auto finished = finish_line_step(service, line, std::move(outcome));
  prune_after_operation(service, line, finished.has_value(), trace.snapshot_id);
  return finished;
}

std::expected<void, AppErrorV1> run_sdk_fix_steps(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                  const std::vector<std::string>& fixes,
                                                  std::string_view previous_phase, RestorePointTrace& trace) {
  // Must succeed before Unity touches the project; without a restore point a failed fix could not
  // be undone.
  if (auto taken = protect_line_project(service, line, task, RevisionKind::sdk_fix, trace); !taken) {
    return taken;
  }

  if (auto begun = begin_line_step(service, line, task, "sdk_fix", "Run the VRChat SDK's Auto Fix"); !begun) {
    return begun;
  }
  if (auto fixed = run_sdk_fixes_in_unity(service, line, fixes, task); !fixed) return fixed;
  // Reached on success only. After a failure the phase is still "assembling" when the command
  // closes the step.
  line.phase = std::string(previous_phase);
  // The plan was confirmed for the project as it was before the fixes.
  line.confirmed_digest.reset();
  return {};
}

std::expected<void, AppErrorV1> run_sdk_fixes_in_unity(WykProductionService& service, ProductionRun& line,
                                                       const std::vector<std::string>& fixes, LineTask& task) {
  std::expected<UnityExchangeOutcome, AppErrorV1> outcome;
  {
    // The block ends the relay before the line's fields are replaced below.
    LineUnityProgressRelay relay(service, line, task);
    outcome = service.port().run_sdk_fixes(line, fixes, relay);
  }
  if (!outcome) return std::unexpected(outcome.error());
  // Asked again after Unity has answered: a cancellation that arrives during a successful run
  // still drops the answer and leads to the undo.
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  if (outcome->editor_version != line.editor.version) {
    return std::unexpected(production_error("editor_drift", "The actual Editor version changed."));
  }
  // Must be read before `facts` is moved into the line.
  const std::vector<std::string> applied = reported_sdk_fixes(outcome->facts);
  line.prefabs = std::move(outcome->prefabs);
  line.result = std::move(outcome->facts);
  line.unity_fingerprint = std::move(outcome->project_fingerprint);
  for (const std::string& text : applied) {
    if (std::ranges::find(line.sdk_fixes_applied, text) == line.sdk_fixes_applied.end()) {
      line.sdk_fixes_applied.push_back(text);
    }
  }

  // Needs a name: an unnamed guard would be destroyed at the end of this statement, before the
  // fingerprint is taken.
  const FingerprintProgressGuard guard = report_line_progress(service, line, task);
  auto fingerprint = service.port().project_fingerprint(line.project_root);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  line.project_fingerprint = std::move(*fingerprint);
  // Adding one to the largest 64-bit value would wrap to 0, and a later state would carry a lower
  // revision.
  if (line.revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(production_error("revision_invalid", "Run revision exhausted."));
  }
  ++line.revision;
  return {};
}

std::expected<void, AppErrorV1> resolve_sdk_handoff_target(const WykProductionService& service,
                                                           std::string_view run_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  // Stricter than the fix command, which also accepts "ready".
  if (line->phase != "succeeded") {
    return std::unexpected(production_error("result_not_ready", "Assemble a result before opening the SDK handoff."));
  }
  auto editor = service.port().verify_editor(line->editor.path);
  if (!editor) return std::unexpected(editor.error());
  if (editor->version != line->editor.version) {
    return std::unexpected(production_error("editor_drift", "The selected Editor identity changed."));
  }
  return {};
}

std::expected<codec::Value, AppErrorV1> open_line_in_unity(const WykProductionService& service,
                                                           std::string_view run_id, LineTask& task) {
  if (auto target = resolve_sdk_handoff_target(service, run_id); !target) return std::unexpected(target.error());
  // The check above returns no line, so the port's argument is loaded here.
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  return service.port().open_in_unity(*line, task.context());
}

}  // namespace qor::orchestrator
