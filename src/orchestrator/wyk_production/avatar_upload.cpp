/*
 * Runs one avatar upload for a releasable line and tracks it in two places: an entry in the
 * release record and an "upload" step on the line. run_avatar_upload checks the preconditions,
 * saves a running entry, starts the step and hands control to the port, which reports back through
 * record_upload_progress. That callback and the final judgement both load the release record from
 * disk, so the entry must be saved before the port is called. The receipt's reason, sign-in,
 * review and avatar id pass through the keep_ functions, which drop unknown or malformed values,
 * before judge_upload stores them.
 */
#include "orchestrator/wyk_production/avatar_upload.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/previews.h"
#include "orchestrator/wyk_production/release.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

constexpr std::string_view kUploadStepName = "Build and upload with the VRChat SDK";

constexpr std::array<std::string_view, 7> kUploadStages = {"sdk_panel", "sign_in",   "checking", "building",
                                                           "uploading", "finishing", "starting"};

constexpr std::array<std::string_view, 16> kUploadReasons = {
    "build",          "upload",          "timeout",          "unknown",           "ownership",
    "cancelled",      "validation",      "interrupted",      "build_blocked",     "avatar_missing",
    "scene_not_saved", "sign_in_required", "thumbnail_missing", "agreement_declined", "editor_unavailable",
    "no_publish_permission"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Out-of-range values are dropped and not clamped: 1.5 gives nothing, not 1.0. NaN is dropped too,
// since comparisons with it are false.
std::optional<double> progress_in_range(const std::optional<double>& value) {
  if (value && *value >= 0.0 && *value <= 1.0) return value;
  return std::nullopt;
}

// Searches from the back, so the latest entry wins if two share an id. The pointer leads into
// record.uploads and must not be used once that vector grows or shrinks.
UploadRecord* newest_upload(ReleaseRecord& record, std::string_view upload_id) {
  for (auto it = record.uploads.rbegin(); it != record.uploads.rend(); ++it) {
    if (it->upload_id == upload_id) return &*it;
  }
  return nullptr;
}

// The first preview marked "front" decides: if its path is missing or not valid the result is
// empty, and later previews aren't tried.
std::optional<std::string> front_preview_thumbnail(const ProductionRun& line) {
  const codec::Value& result = line.result;
  if (!result.is_object() || !result.contains("facts") || !result["facts"].is_object()) return std::nullopt;
  const auto previews = result["facts"].find("previews");
  if (previews == result["facts"].end() || !previews->is_array()) return std::nullopt;
  for (const codec::Value& preview : *previews) {
    if (!preview.is_object()) continue;
    const auto view = preview.find("view");
    if (view == preview.end() || !view->is_string() || view->get_ref<const std::string&>() != "front") continue;
    const auto path = preview.find("path");
    if (path != preview.end() && path->is_string() && is_valid_preview_path(path->get_ref<const std::string&>())) {
      return path->get<std::string>();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The record's end state from what the port answered; the task's outcome.
std::expected<void, AppErrorV1> judge_upload(const std::expected<UploadReceipt, AppErrorV1>& answer,
                                             UploadRecord& upload, ProductionRun& line, LineTask& task) {
  if (!answer) {
    const std::string reason(classify_upload_failure(answer.error()));
    // A port error classed as cancelled ends the entry as cancelled and not as failed. The caller
    // still gets the port's full error, while the entry keeps a shortened text.
    upload.state = reason == "cancelled" ? "cancelled" : "failed";
    upload.reason = reason;
    upload.detail = support::truncate_text(error_detail_or_code(answer.error()), 2000);
    return std::unexpected(answer.error());
  }
  const UploadReceipt& receipt = *answer;
  // Runs before the outcome is looked at, so a review from a failed upload is kept too. It changes
  // the line, which the caller has to save, and is added only where a facts object already exists.
  if (auto review = keep_checked_sdk_review(receipt.sdk_review);
      review && line.result.is_object() && line.result.contains("facts") && line.result["facts"].is_object()) {
    line.result["facts"]["sdkReview"] = std::move(*review);
  }
  upload.detail = support::truncate_text(receipt.detail, 2000);
  upload.errors.clear();
  for (std::size_t i = 0; i < receipt.errors.size() && i < 32; ++i) {
    upload.errors.push_back(support::truncate_text(receipt.errors[i], 500));
  }
  upload.first_upload = receipt.first_upload;
  upload.sdk_sign_in = keep_known_sdk_sign_in(receipt.sdk_sign_in);
  if (receipt.outcome == "succeeded") {
    // A reported success counts only with a well-formed avatar id. With "avtr_123" the entry ends
    // as failed with reason "unknown", and the task gets receipt_invalid.
    if (auto id = keep_valid_blueprint_id(receipt.blueprint_id)) {
      upload.state = "succeeded";
      upload.blueprint_id = std::move(id);
      upload.stage = "finishing";
      upload.progress = 1.0;
      return {};
    }
    upload.state = "failed";
    upload.reason = "unknown";
    return std::unexpected(
        production_error("receipt_invalid", "The SDK reported success without a VRChat Avatar ID."));
  }
  if (receipt.outcome == "cancelled") {
    upload.state = "cancelled";
    upload.reason = "cancelled";
    if (task.is_cancel_requested()) return std::unexpected(production_cancelled_error());
    return std::unexpected(production_error("upload_cancelled", "The upload was stopped."));
  }
  upload.state = "failed";
  // With detail "x", a receipt reason of "timeout" gives the message "timeout: x", while an
  // unlisted "disk" gives "unknown: x".
  upload.reason = keep_known_upload_reason(receipt.reason).value_or("unknown");
  return std::unexpected(production_error("upload_failed", fmt::format("{}: {}", *upload.reason, upload.detail)));
}

}  // namespace

std::expected<void, AppErrorV1> validate_avatar_name(std::string_view name) {
  const auto refused = [] {
    return std::unexpected(production_error("avatar_name_invalid", "Give the Avatar a name of 1 to 64 characters."));
  };
  // White space at either end is refused and not trimmed, so a name is either taken exactly as
  // given or not at all.
  if (!support::is_valid_utf8(name) || support::trim_white_space(name) != name) return refused();
  // Counts scalar values and not bytes: 64 characters of three bytes each are 192 bytes and still
  // within the limit.
  const std::size_t count = support::count_scalar_values(name);
  if (count < 1 || count > 64 || has_control_character(name)) return refused();
  return {};
}

// Accepts "avtr_" and 32 hex digits in groups of 8-4-4-4-12, 41 characters in all, in upper or
// lower case. The view is passed by value, so cutting its front leaves the caller's view alone.
bool is_valid_blueprint_id(std::string_view text) {
  if (!text.starts_with("avtr_")) return false;
  text.remove_prefix(5);
  constexpr std::array<std::size_t, 5> groups = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) {
      if (text.empty() || text[0] != '-') return false;
      text.remove_prefix(1);
    }
    // The size test must come first, or begin() plus the group length would run past the end.
    if (text.size() < groups[g] || !std::all_of(text.begin(), text.begin() + groups[g], is_hex_digit)) return false;
    text.remove_prefix(groups[g]);
  }
  return text.empty();
}

std::string upload_id_for_task(std::string_view task_id) { return "upload-" + collect_identifier_chars(task_id, 80); }

std::optional<std::string> keep_known_upload_reason(const std::optional<std::string>& reason) {
  return reason && is_one_of(kUploadReasons, *reason) ? reason : std::nullopt;
}

std::optional<std::string> keep_known_sdk_sign_in(const std::optional<std::string>& sign_in) {
  return sign_in && (*sign_in == "panel" || *sign_in == "qor_session") ? sign_in : std::nullopt;
}

std::optional<std::string> keep_valid_blueprint_id(const std::optional<std::string>& id) {
  return id && is_valid_blueprint_id(*id) ? id : std::nullopt;
}

std::optional<codec::Value> keep_checked_sdk_review(const std::optional<codec::Value>& review) {
  if (!review || !review->is_object()) return std::nullopt;
  const auto state = review->find("state");
  if (state == review->end() || !state->is_string()) return std::nullopt;
  const std::string& word = state->get_ref<const std::string&>();
  return word == "checked" || word == "partial" ? review : std::nullopt;
}

std::expected<void, AppErrorV1> check_upload_preconditions(WykProductionService& service, std::string_view run_id,
                                                           std::string_view name) {
  auto line = load_releasable_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (auto valid = validate_avatar_name(name); !valid) return valid;
  auto editor = service.port().verify_editor(line->editor.path);
  if (!editor) return std::unexpected(editor.error());
  if (editor->version != line->editor.version) {
    return std::unexpected(production_error("editor_drift", "The selected Editor identity changed."));
  }
  // An open project returns here, so the fingerprint is compared, and drift refused, only while
  // the project is closed.
  if (service.port().is_project_open(line->project_root)) return {};
  auto compared = compare_project_fingerprint(service, *line);
  if (!compared) return std::unexpected(compared.error());
  if (!compared->first) {
    return std::unexpected(production_error(
        "project_drift", "The work project changed since its last check. Check it again before uploading."));
  }
  return {};
}

void record_upload_progress(UploadProgressContext& context, const UploadLine& line) {
  if (!is_one_of(kUploadStages, line.stage)) return;
  // Compared with the last accepted line, so an immediate repeat neither rewrites the record nor
  // sends another progress event.
  if (context.last && context.last->stage == line.stage && context.last->status == line.status &&
      context.last->progress == line.progress) {
    return;
  }
  // Saving progress is best effort: when the record can't be loaded or saved, the event is still
  // sent and the upload goes on.
  if (auto record = load_release_record(context.service.data_root(), context.run_id)) {
    if (UploadRecord* upload = newest_upload(*record, context.upload_id)) {
      upload->stage = line.stage;
      upload->progress = progress_in_range(line.progress);
      upload->status = support::truncate_text(line.status, 200);
      (void)save_release_record(context.service.data_root(), *record);
    }
  }
  support::json::Value payload = support::json::Value::object();
  payload["operation"] = "wyk.production";
  payload["runId"] = context.run_id;
  payload["stage"] = "upload";
  payload["name"] = kUploadStepName;
  payload["upload"] = {{"stage", line.stage},
                       {"progress", line.progress ? support::json::Value(*line.progress) : support::json::Value()}};
  context.task.report_progress(std::move(payload));
  context.last = line;
}

std::expected<void, AppErrorV1> run_avatar_upload(WykProductionService& service, std::string_view run_id,
                                                  std::string_view name, LineTask& task) {
  if (auto ready = check_upload_preconditions(service, run_id, name); !ready) return ready;
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  auto record = load_release_record(service.data_root(), run_id);
  if (!record) return std::unexpected(record.error());
  const std::string now = service.now_text_millis();
  // Entries still marked running are closed before the new one is added, so the new entry isn't
  // caught by this loop.
  for (UploadRecord& earlier : record->uploads) {
    if (earlier.state != "running") continue;
    earlier.state = "failed";
    earlier.reason = "interrupted";
    earlier.ended_at = now;
  }
  const std::string upload_id = upload_id_for_task(task.id());
  UploadRecord opened;
  opened.upload_id = upload_id;
  opened.avatar_name = std::string(name);
  opened.started_at = now;
  opened.state = "running";
  opened.stage = "starting";
  record->uploads.push_back(std::move(opened));
  // Drops the oldest entries from the front; with one entry over the limit, just the first goes.
  if (record->uploads.size() > MAX_RELEASE_UPLOADS) {
    record->uploads.erase(record->uploads.begin(),
                          record->uploads.begin() + static_cast<std::ptrdiff_t>(record->uploads.size() - MAX_RELEASE_UPLOADS));
  }
  // Saved before the port starts, since the callback finds the entry by id on disk. If the process
  // dies during the upload, this entry is what the next run marks as interrupted.
  if (auto saved = save_release_record(service.data_root(), *record); !saved) return saved;
  line.task_id = task.id();
  if (auto begun = begin_line_step(service, line, task, "upload", kUploadStepName); !begun) return begun;

  // The callback captures this by reference and updates its last line through it, so it must
  // outlive the port call.
  UploadProgressContext context{service, std::string(run_id), upload_id, task, std::nullopt};
  const AvatarUploadRequest request{upload_id, std::string(name), front_preview_thumbnail(line)};
  const auto answer = service.port().upload_avatar(
      line, request, [&context](const UploadLine& progress) { record_upload_progress(context, progress); },
      task.context());

  // Loads again because the callback may have saved stage and progress meanwhile; writing the
  // earlier copy back would undo them.
  auto reread = load_release_record(service.data_root(), run_id);
  if (!reread) return std::unexpected(reread.error());
  UploadRecord* upload = newest_upload(*reread, upload_id);
  if (upload == nullptr) {
    return std::unexpected(production_error("release_invalid", "The upload record is missing."));
  }
  // Set before judging, so success, failure and cancel alike carry an end time.
  upload->ended_at = service.now_text_millis();
  std::expected<void, AppErrorV1> outcome = judge_upload(answer, *upload, line, task);
  // Both saves run for failed uploads too, with the release record first. A save error is returned
  // in place of the upload's own outcome.
  if (auto saved = save_release_record(service.data_root(), *reread); !saved) return saved;
  finish_release_step(line.steps, outcome);
  if (auto saved = save_line(service, line); !saved) return saved;
  return outcome;
}

}  // namespace qor::orchestrator
