/*
 * Records the steps of an operation on its line and shares live progress through two channels:
 * task events, and the service's progress registry, which is keyed by run id and read by the line
 * query. begin_line_step and finish_line_step save the line themselves, while
 * recheck_line_in_unity only changes it in memory and relies on a later save. Registry entries are
 * removed by the destructors of the relay and the fingerprint guard, so the lifetimes of these two
 * objects must not overlap for one run.
 */
#include "orchestrator/wyk_production/line_steps.h"

#include <limits>
#include <variant>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_progress.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/time.h"

namespace qor::orchestrator {

namespace {

// Tries text, then a flag, and treats what is left as a double, so true gives "true" and a string
// is used without quotes.
std::string param_text(const ParamValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  return support::json::write_f64(std::get<double>(value));
}

void remove_progress_entry(WykProductionService& service, const std::string& run_id) {
  service.progress.lock()->erase(run_id);
}

}  // namespace

std::expected<void, AppErrorV1> begin_line_step(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                std::string_view key, std::string_view name) {
  if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
  // One time is used both for the end of the former step and the start of the new one, so no gap
  // appears between them.
  const std::string now = service.now_text_millis();
  if (!line.steps.empty() && line.steps.back().state == "running") {
    line.steps.back().state = "succeeded";
    line.steps.back().ended_at = now;
  }
  line.steps.push_back(ProductionStep{std::string(key), std::string(name), "running", "", now, std::nullopt});
  // Saved before it is published, so a listener that reacts to the event finds the step in the
  // store. A failed save publishes nothing.
  if (auto saved = save_line(service, line); !saved) return saved;
  task.report_progress(build_line_progress(line.run_id, line.steps.back()));
  return {};
}

void close_running_step(const WykProductionService& service, ProductionRun& line, std::string_view state) {
  // A step that is already closed keeps its state and end time.
  if (line.steps.empty() || line.steps.back().state != "running") return;
  line.steps.back().state = std::string(state);
  line.steps.back().ended_at = service.now_text_millis();
}

std::string production_failure_text(const AppErrorV1& error) {
  std::string text = error.code;
  // Without parameters the text is the bare code, such as "qor.task.cancelled".
  if (!error.params || error.params->empty()) return text;
  text += " \u2014 ";
  bool first = true;
  for (const auto& [name, value] : *error.params) {
    if (!first) text += "; ";
    first = false;
    text += name + ": " + param_text(value);
  }
  return text;
}

std::expected<void, AppErrorV1> finish_line_step(WykProductionService& service, ProductionRun& line,
                                                 std::expected<void, AppErrorV1> outcome) {
  if (outcome) {
    // The phase is not touched on success; the operation has to set it before it calls this
    // function.
    close_running_step(service, line, "succeeded");
    return save_line(service, line);
  }
  const AppErrorV1& error = outcome.error();
  if (error.category == ErrorCategory::cancelled) {
    close_running_step(service, line, "stopped");
    // Imported sources decide between the two phases: with them the line is "stopped" and can be
    // used further, without them it is "cancelled".
    if (!line.sources.empty()) {
      line.phase = "stopped";
      line.error.reset();
    } else {
      line.phase = "cancelled";
      line.error = error.code;
    }
  } else {
    std::string failure = production_failure_text(error);
    close_running_step(service, line, "failed");
    // close_running_step skips a step that was already closed, so the state is set here once more.
    // Such a step keeps its earlier end time.
    if (!line.steps.empty()) {
      line.steps.back().state = "failed";
      line.steps.back().detail = failure;
    }
    line.phase = "failed";
    // The text is moved only now, after its copy went into the step's detail.
    line.error = std::move(failure);
  }
  if (auto saved = save_line(service, line); !saved) return saved;
  return outcome;
}

std::optional<support::json::Value> get_line_progress(WykProductionService& service, const ProductionRun& line) {
  if (line.steps.empty()) return std::nullopt;
  const ProductionStep& step = line.steps.back();
  if (step.state != "running" || !step.started_at) return std::nullopt;
  const auto started = support::parse_utc_timestamp_millis(*step.started_at);
  if (!started) return std::nullopt;
  const auto now = support::parse_utc_timestamp_millis(service.now_text_millis());

  support::json::Value progress = build_line_progress(line.run_id, step);
  // Each removal puts the last member into the gap, which changes the order: operation, runId,
  // step, name, startedAt becomes startedAt, runId, step, name and then startedAt, name, step.
  support::json::remove_member_swap_last(progress, "operation");
  support::json::remove_member_swap_last(progress, "runId");
  // An unreadable current time or a clock that was set back gives 0. Whole seconds are cut, not
  // rounded: 1999 ms gives 1.
  const std::int64_t elapsed = now ? *now - *started : 0;
  progress["elapsedSeconds"] = static_cast<std::uint64_t>(elapsed > 0 ? elapsed / 1000 : 0);
  const auto durations = compute_usual_step_durations(service);
  const auto usual = durations.find(step.key);
  progress["usualSeconds"] = usual == durations.end() ? support::json::Value() : support::json::Value(usual->second);
  {
    // The lock is taken after the step durations are computed and is held until the entry is
    // encoded, because the iterator is only valid while the registry cannot change.
    auto registry = service.progress.lock();
    const auto entry = registry->find(line.run_id);
    if (entry != registry->end()) progress["unity"] = codec::encode(entry->second);
  }
  return progress;
}

FingerprintProgressGuard::~FingerprintProgressGuard() { remove_progress_entry(service_, run_id_); }

FingerprintProgressGuard report_line_progress(WykProductionService& service, const ProductionRun& line,
                                              LineTask& task) {
  UnityProgress progress;
  progress.stage = UnityStage::fingerprint;
  progress.last_activity_at = service.now_text_millis();
  (*service.progress.lock())[line.run_id] = progress;
  if (!line.steps.empty() && line.steps.back().state == "running") {
    support::json::Value event = build_line_progress(line.run_id, line.steps.back());
    event["unity"] = codec::encode(progress);
    task.report_progress(std::move(event));
  }
  // The guard is built directly in the caller's variable. A temporary destroyed here would remove
  // the entry that was just stored.
  return FingerprintProgressGuard(service, line.run_id);
}

LineUnityProgressRelay::LineUnityProgressRelay(WykProductionService& service, const ProductionRun& line,
                                               LineTask& task)
    : service_(service),
      task_(task),
      run_id_(line.run_id),
      // A line without steps is a caller's fault; it must not crash the provider.
      step_(line.steps.empty() ? ProductionStep{} : line.steps.back()) {}

LineUnityProgressRelay::~LineUnityProgressRelay() { remove_progress_entry(service_, run_id_); }

void LineUnityProgressRelay::report(const UnityProgress& progress) {
  (*service_.progress.lock())[run_id_] = progress;
  // Held until the event is sent and remembered, so two reports arriving together cannot both pass
  // as the first.
  auto last = last_.lock();
  // The steady clock keeps the intervals right when the wall clock is changed.
  const auto now = service_.clocks().steady();
  bool publish = !last->has_value();
  if (!publish) {
    const Published& before = **last;
    const auto since = now - before.at;
    // Compared with the last published report, not the last received one, so held-back changes add
    // up. If 3 of 10 was published, 4 of 10 after 0.4 s stays in the registry only, and 5 of 10
    // after 1.2 s goes out.
    publish = progress.stage != before.progress.stage ||
              ((progress.current != before.progress.current || progress.total != before.progress.total) &&
               since >= std::chrono::seconds(1)) ||
              (progress.last_activity_at != before.progress.last_activity_at && since >= std::chrono::seconds(15));
  }
  if (!publish) return;
  support::json::Value event = build_line_progress(run_id_, step_);
  event["unity"] = codec::encode(progress);
  task_.report_progress(std::move(event));
  *last = Published{progress, now};
}

std::expected<void, AppErrorV1> recheck_line_in_unity(WykProductionService& service, ProductionRun& line,
                                                      LineTask& task) {
  std::expected<UnityExchangeOutcome, AppErrorV1> outcome;
  {
    // The inner block ends the relay before the fingerprint stage is registered. If it lived
    // longer, its destructor would remove that later entry.
    LineUnityProgressRelay relay(service, line, task);
    outcome = service.port().inspect_in_unity(line, relay);
  }
  if (!outcome) return std::unexpected(outcome.error());
  // Checked before the first assignment, so a run by another editor leaves the line as it was.
  if (outcome->editor_version != line.editor.version) {
    return std::unexpected(
        production_error("editor_drift", "Running Editor identity differs from the selected Editor."));
  }
  line.prefabs = std::move(outcome->prefabs);
  line.unity_fingerprint = std::move(outcome->project_fingerprint);
  line.result = std::move(outcome->facts);

  // Cleared first, so missing or undecodable changes leave an empty list and not those of an
  // earlier inspection.
  line.fit_changes.clear();
  if (line.result.is_object()) {
    const auto facts = line.result.find("facts");
    if (facts != line.result.end() && facts->is_object()) {
      const auto changes = facts->find("fitChanges");
      if (changes != facts->end()) {
        if (auto decoded = codec::decode<std::vector<GarmentFitChanges>>(*changes)) line.fit_changes = std::move(*decoded);
      }
    }
  }
  line.observed_at = service.clocks().wall->now_text_100ns();

  // The guard needs a name to live through the fingerprint call; an unnamed result would remove
  // its entry at once.
  const FingerprintProgressGuard guard = report_line_progress(service, line, task);
  auto fingerprint = service.port().project_fingerprint(line.project_root);
  // The line already holds the new inspection here, but still the old project fingerprint and
  // revision.
  if (!fingerprint) return std::unexpected(fingerprint.error());
  line.project_fingerprint = std::move(*fingerprint);
  // Refuses the highest value, since one more increment would wrap the revision to 0.
  if (line.revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(production_error("revision_invalid", "Run revision exhausted."));
  }
  ++line.revision;
  return {};
}

}  // namespace qor::orchestrator
