/*
 * Has the port run fix texts and folds Unity's answer into the caller's line, within a step the
 * caller has begun. Cancellation and the editor version are checked before a field is taken from
 * the answer. From there on the line changes in place, so a later error leaves it partly updated,
 * and undoing that is left to the caller.
 */
#include "orchestrator/wyk_production/sdk_fix_run.h"

#include <algorithm>
#include <limits>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_steps.h"

namespace qor::orchestrator {

namespace {

// `result.facts.sdkFixesApplied` when it is a list of texts, else empty.
std::vector<std::string> sdk_fixes_reported_by_unity(const codec::Value& result) {
  if (!result.is_object()) return {};
  const auto facts = result.find("facts");
  // The end test must come first, since `facts` may not be dereferenced when the member is
  // missing.
  if (facts == result.end() || !facts->is_object()) return {};
  const auto applied = facts->find("sdkFixesApplied");
  if (applied == facts->end() || !applied->is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& item : *applied) {
    // A mixed list counts as unreadable as a whole, so no partial list is recorded.
    if (!item.is_string()) return {};
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

std::expected<void, AppErrorV1> run_sdk_fixes_in_unity(WykProductionService& service, ProductionRun& line,
                                                       const std::vector<std::string>& fixes, LineTask& task) {
  std::expected<UnityExchangeOutcome, AppErrorV1> outcome;
  {
    LineUnityProgressRelay relay(service, line, task);
    outcome = service.port().run_sdk_fixes(line, fixes, relay);
  }
  if (!outcome) return std::unexpected(outcome.error());
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  if (outcome->editor_version != line.editor.version) {
    return std::unexpected(production_error("editor_drift", "The actual Editor version changed."));
  }
  // Copied out while `outcome->facts` still holds the result; two lines on it is moved away.
  const std::vector<std::string> reported = sdk_fixes_reported_by_unity(outcome->facts);
  line.prefabs = std::move(outcome->prefabs);
  line.result = std::move(outcome->facts);
  line.unity_fingerprint = std::move(outcome->project_fingerprint);
  for (const std::string& fix : reported) {
    // With {"Fix B"} recorded and "Fix A", "Fix B" reported, the list becomes {"Fix B", "Fix A"}:
    // first application decides the order.
    if (std::ranges::find(line.sdk_fixes_applied, fix) == line.sdk_fixes_applied.end()) {
      line.sdk_fixes_applied.push_back(fix);
    }
  }
  const FingerprintProgressGuard guard = report_line_progress(service, line, task);
  auto fingerprint = service.port().project_fingerprint(line.project_root);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  line.project_fingerprint = std::move(*fingerprint);
  // The limit is tested last, so the new result and fingerprint are already in the line when this
  // fails.
  if (line.revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(production_error("revision_invalid", "Run revision exhausted."));
  }
  ++line.revision;
  return {};
}

}  // namespace qor::orchestrator
