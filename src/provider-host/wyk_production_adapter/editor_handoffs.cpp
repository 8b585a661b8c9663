/*
 * Hands a finished line's work project to an interactive Unity editor, once to open it and once to
 * upload its avatar, by trading JSON files in the project's bridge folder. Both hand-offs run in
 * the same order: check the editor, find the avatar identity, open the project folder, install the
 * package if the project is closed, delete old answers, write the request, start the editor, then
 * poll. The order matters, because an answer that turns up while polling must belong to the
 * request just written. Answers pass strict shape checks here before their members become receipts
 * or progress lines.
 */
#include "provider-host/wyk_production_adapter/editor_handoffs.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "orchestrator/io_error.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "unity-bridge/bridge_request.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

namespace fs = std::filesystem;
namespace orch = orchestrator;
using support::json::Value;

namespace {

constexpr const char* OPEN_REQUEST = "wyk-open.json";
constexpr const char* OPEN_RECEIPT = "wyk-open.result.json";
constexpr const char* UPLOAD_REQUEST = "wyk-upload.json";
constexpr const char* UPLOAD_PROGRESS = "wyk-upload.progress.json";
constexpr const char* UPLOAD_RESULT = "wyk-upload.result.json";
constexpr const char* UPLOAD_CANCEL = "wyk-upload.cancel";
constexpr const char* HAND_OFF_SCHEMA = "0.1";
constexpr std::size_t REVIEW_TEXT_CHARS = 600;
constexpr std::size_t REVIEW_LIST_MAX = 64;

// The kind is checked before the text is read, so a number, a null or a document that is no object
// compares unequal instead of failing the read.
bool text_equals(const Value& doc, const char* key, std::string_view wanted) {
  return doc.is_object() && doc.contains(key) && doc[key].is_string() &&
         doc[key].get_ref<const std::string&>() == wanted;
}

// A missing member and one of another kind look the same to callers. An empty text is still
// returned as a text, so a caller that treats empty as absent has to test for it.
std::optional<std::string> text_member_of(const Value& doc, const char* key) {
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  return doc[key].get<std::string>();
}

// Unicode scalar values of valid UTF-8 text.
std::size_t review_scalar_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are skipped, so one character counts once
  // however many bytes it takes: C3 A9 gives 1, because C3 is counted and A9 is not.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// A text of `min` to 600 characters without NUL.
bool is_bounded_report_text(const Value& value, std::size_t min = 0) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t chars = review_scalar_count(text);
  // The limit is in characters, not bytes, so 600 two-byte characters (1,200 bytes) still fit. A
  // NUL counts as a character like any other, hence the separate search for it.
  return chars >= min && chars <= REVIEW_TEXT_CHARS && text.find('\0') == std::string::npos;
}

// The match is exact, including case. Callers look the member up first, so they must know that it
// exists before they pass it in.
template <std::size_t N>
bool is_one_of(const Value& value, const std::array<std::string_view, N>& words) {
  return value.is_string() && std::ranges::find(words, value.get_ref<const std::string&>()) != words.end();
}

// Equal size plus every wanted key present leaves no room for an extra key, provided the wanted
// keys are distinct. Callers run this first, which makes their later lookups by key valid on a
// constant document.
bool has_exactly(const Value& doc, std::initializer_list<const char*> keys) {
  if (!doc.is_object() || doc.size() != keys.size()) return false;
  return std::ranges::all_of(keys, [&](const char* key) { return doc.contains(key); });
}

// One bad entry refuses the whole list. An empty list passes and so does one of 64 entries, while
// 65 is too many. An issue must carry some text.
bool upload_report_issues_valid(const Value& issues) {
  static constexpr std::array<std::string_view, 3> levels = {"info", "warning", "error"};
  if (!issues.is_array() || issues.size() > REVIEW_LIST_MAX) return false;
  return std::ranges::all_of(issues, [](const Value& issue) {
    return has_exactly(issue, {"level", "text", "canFix"}) && is_one_of(issue["level"], levels) &&
           is_bounded_report_text(issue["text"], 1) && issue["canFix"].is_boolean();
  });
}

// Same rules as for issues, except that a stat's text may be empty while its category may not.
// "None" is no rating here, although a review's overall word may be "None".
bool upload_report_stats_valid(const Value& stats) {
  static constexpr std::array<std::string_view, 5> ratings = {"Good", "Poor", "Medium", "VeryPoor", "Excellent"};
  if (!stats.is_array() || stats.size() > REVIEW_LIST_MAX) return false;
  return std::ranges::all_of(stats, [](const Value& stat) {
    return has_exactly(stat, {"category", "rating", "text"}) && is_bounded_report_text(stat["category"], 1) &&
           is_one_of(stat["rating"], ratings) && is_bounded_report_text(stat["text"]);
  });
}

fs::path bridge_file(const orch::ProductionRun& line, const char* name) {
  return bridge::bridge_folder(fs::path(line.project_root)) / name;
}

// The line's bridge file `name` relative to its opened project.
std::string bridge_file_below(const support::BeneathDir& project, const orch::ProductionRun& line, const char* name) {
  // The reads below the opened project take a relative name. If the path cannot be expressed below
  // the project, the usual bridge location is spelled out instead.
  auto relative = project.below(bridge_file(line, name));
  return relative ? std::move(*relative) : std::string(".qor/bridge/") + name;
}

// Deletes the line's bridge file `name`; a missing one is fine. The system's
// error text otherwise.
std::expected<void, std::string> remove_if_there(const support::BeneathDir& project, const char* name) {
  return remove_bridge_file(project, name);
}

AppErrorV1 upload_failed(std::string detail) { return host_wyk_production_error("upload_failed", std::move(detail)); }

// The three members that tie a document to one upload. The request and the cancel file both start
// from them, and read_upload_document demands the same three in the editor's answers.
Value upload_document_head(const orch::ProductionRun& line, std::string_view upload_id) {
  Value doc = Value::object();
  doc["schemaVersion"] = HAND_OFF_SCHEMA;
  doc["runId"] = line.run_id;
  doc["uploadId"] = std::string(upload_id);
  return doc;
}

// Writes an upload document through a fresh temporary file and a rename.
std::expected<void, std::string> write_upload_document(const support::BeneathDir& project, const char* name,
                                                       const Value& doc) {
  return write_bridge_file(project, name, support::json::write_pretty(doc));
}

// Starts the line's editor for a hand-off unless the desktop shell does.
std::expected<void, AppErrorV1> launch_unless_desktop(const WykUnityHost& host, const orch::ProductionRun& line) {
  // Success here means only that there is nothing to start from this side. The caller goes on to
  // poll in the same way, and its time limit covers an editor that does not appear.
  if (handoff_from_desktop(host)) return {};
  return host.launch_editor(line);
}

}  // namespace

// A missing result, missing facts and a missing identity all arrive at the same check as a value
// that is no text, so one test and one error cover them.
std::expected<std::string, AppErrorV1> line_avatar_identity(const orch::ProductionRun& line) {
  const Value& facts = codec::member_or_null(line.result, "facts");
  const Value& identity = codec::member_or_null(facts, "avatarGlobalObjectId");
  if (!identity.is_string() || identity.get_ref<const std::string&>().empty())
    return std::unexpected(host_wyk_production_error_text("result_invalid", wyk_detail::RESULT_NO_AVATAR));
  return identity.get<std::string>();
}

std::expected<Value, AppErrorV1> open_work_project_in_unity(const WykUnityHost& host, const orch::ProductionRun& line,
                                                            HandOffTask& task) {
  // The editor and the avatar are checked before the project is touched, so a refusal at this
  // point leaves no package and no request behind.
  if (auto editor = host.verify_editor(line.editor.path); !editor) return std::unexpected(std::move(editor.error()));
  auto avatar = line_avatar_identity(line);
  if (!avatar) return std::unexpected(std::move(avatar.error()));
  const fs::path root(line.project_root);
  // Looked at below the project, opened below the data folder, no name on
  // the way followed as a link.
  const auto project = host.open_project(line.project_root);
  if (!project)
    return std::unexpected(host_wyk_production_error("open_failed", orch::io_error_from(project.error()).message));
  if (!is_unity_project_open(*project))
    if (auto package = install_work_project_package(*project); !package) return std::unexpected(std::move(package.error()));

  const std::string receipt_file = bridge_file_below(*project, line, OPEN_RECEIPT);
  // Only a definite "not there" skips the removal. If the status cannot be read, the removal is
  // tried anyway and its error text is what the caller gets. An old receipt must go before the
  // request is written: it names the same run, so the loop below would take it for the new answer.
  const auto there = project->status(receipt_file);
  if (!there || *there) {
    if (auto removed = remove_if_there(*project, OPEN_RECEIPT); !removed)
      return std::unexpected(host_wyk_production_error("open_failed", std::move(removed.error())));
  }
  // The request carries no id of its own beyond the run, which is why a receipt can be matched by
  // runId alone.
  Value request = Value::object();
  request["schemaVersion"] = HAND_OFF_SCHEMA;
  request["runId"] = line.run_id;
  request["avatarGlobalObjectId"] = *avatar;
  if (auto written = write_bridge_file(*project, OPEN_REQUEST, support::json::write_compact(request)); !written)
    return std::unexpected(host_wyk_production_error("open_failed", std::move(written.error())));

  if (!is_unity_project_open(*project)) host.ensure_hub();
  // One timestamp serves as both the start and the last activity, so the two are equal in the
  // payload.
  const std::string started = support::format_utc_timestamp_millis(host.clock->now());
  Value progress = Value::object();
  progress["operation"] = "wyk.production";
  progress["runId"] = line.run_id;
  progress["step"] = "open";
  progress["name"] = "Open the work project in Unity";
  progress["startedAt"] = started;
  progress["unity"] = Value{{"stage", "starting"}, {"lastActivityAt", started}};
  // Published before the launch, so observers see this step even when starting the editor fails.
  // It is the one progress payload of the open hand-off.
  task.report_progress(std::move(progress));
  if (auto launched = launch_unless_desktop(host, line); !launched) return std::unexpected(std::move(launched.error()));

  // The wait is measured from here, after the launch call has returned, so time spent in that call
  // does not use up the limit.
  const support::SystemTime start = host.clock->now();
  while (true) {
    // The limit is inclusive and comes before the read. With 250 ms turns, 2,400 sleeps make
    // exactly 600 s and end the wait.
    if (host.clock->now() - start >= OPEN_WAIT_LIMIT)
      return std::unexpected(host_wyk_production_error_text("sdk_handoff_timeout", wyk_detail::SDK_HANDOFF_TIMEOUT));
    // Cancelling withdraws the request, whereas a timeout leaves it in place. A failed removal is
    // ignored, since the cancellation is the error the caller needs to see.
    if (auto going = task.check_cancelled(); !going) {
      (void)remove_if_there(*project, OPEN_REQUEST);
      return std::unexpected(std::move(going.error()));
    }
    // A receipt that cannot be read or parsed yet falls through to the sleep and is read again on
    // the next turn.
    if (auto text = support::read_untrusted_beneath(*project, receipt_file, OPEN_RECEIPT_MAX_BYTES)) {
      if (auto receipt = support::json::parse(*text)) {
        // From here a parsed receipt ends the wait on every branch. A runId that is missing or no
        // text counts as another line's, and so does JSON that is no object, so the lookups below
        // work on an object.
        if (!text_equals(*receipt, "runId", line.run_id))
          return std::unexpected(host_wyk_production_error_text("open_failed", wyk_detail::OPEN_OTHER_LINE));
        if (text_equals(*receipt, "reason", "editor_unavailable"))
          return std::unexpected(host_wyk_production_error_text("editor_unavailable", wyk_detail::EDITOR_NOT_STARTED));
        // Only the JSON value true counts. False, a missing member or another kind ends as an
        // incomplete hand-off.
        if (receipt->contains("avatarSelected") && (*receipt)["avatarSelected"] == true) return std::move(*receipt);
        return std::unexpected(
            host_wyk_production_error_text("sdk_handoff_incomplete", wyk_detail::SDK_HANDOFF_INCOMPLETE));
      }
    }
    host.sleep(HAND_OFF_POLL_INTERVAL);
  }
}

// All failures look alike to the caller, which simply polls again. The upload id is compared as
// well as the run id because one run can be uploaded more than once, and a late answer to an
// earlier upload must not end this one.
std::optional<Value> read_upload_document(const support::BeneathDir& folder, std::string_view relative,
                                          std::string_view run_id, std::string_view upload_id) {
  auto text = support::read_untrusted_beneath(folder, relative, UPLOAD_DOCUMENT_MAX_BYTES);
  if (!text) return std::nullopt;
  auto doc = support::json::parse(*text);
  if (!doc || !text_equals(*doc, "schemaVersion", HAND_OFF_SCHEMA) || !text_equals(*doc, "runId", run_id) ||
      !text_equals(*doc, "uploadId", upload_id))
    return std::nullopt;
  return std::move(*doc);
}

std::optional<orch::UploadLine> upload_progress_line(const Value& document) {
  static constexpr std::array<std::string_view, 7> stages = {"starting", "sdk_panel", "sign_in",  "checking",
                                                             "building", "uploading", "finishing"};
  if (!document.contains("stage") || !is_one_of(document["stage"], stages)) return std::nullopt;
  orch::UploadLine line;
  line.stage = document["stage"].get<std::string>();
  // A progress outside 0 to 1, or one that is no number, is left unset while the stage is still
  // reported: -1 and 1.5 give none, 0 and 1 are kept.
  if (document.contains("progress") && document["progress"].is_number()) {
    const double value = document["progress"].get<double>();
    if (value >= 0.0 && value <= 1.0) line.progress = value;
  }
  // A long status is cut and not refused, so 300 characters become 200.
  if (auto status = text_member_of(document, "status")) line.status = support::truncate_text(*status, UPLOAD_STATUS_CHARS);
  return line;
}

// The key check comes first because the lookups after it rely on all six members being there. Any
// defect, even in a single issue or stat, refuses the review as a whole.
bool is_valid_sdk_review(const Value& review) {
  static constexpr std::array<std::string_view, 2> states = {"checked", "partial"};
  static constexpr std::array<std::string_view, 3> platforms = {"", "android", "pc"};
  static constexpr std::array<std::string_view, 7> overalls = {"",       "None",     "Good",     "Poor",
                                                               "Medium", "VeryPoor", "Excellent"};
  return has_exactly(review, {"state", "platform", "overall", "detail", "issues", "stats"}) &&
         is_one_of(review["state"], states) && is_one_of(review["platform"], platforms) &&
         is_one_of(review["overall"], overalls) && is_bounded_report_text(review["detail"]) &&
         upload_report_issues_valid(review["issues"]) && upload_report_stats_valid(review["stats"]);
}

// The outcome is the one member a receipt cannot do without. Anything else that is missing or
// malformed falls back to unset, false or empty, so a poorly filled document does not hide how the
// upload ended.
std::expected<orch::UploadReceipt, AppErrorV1> upload_receipt_from(const Value& document) {
  static constexpr std::array<std::string_view, 3> outcomes = {"succeeded", "failed", "cancelled"};
  static constexpr std::array<std::string_view, 2> sign_ins = {"panel", "qor_session"};
  if (!document.contains("outcome") || !is_one_of(document["outcome"], outcomes))
    return std::unexpected(host_wyk_production_error_text("receipt_invalid", wyk_detail::UPLOAD_OUTCOME_UNKNOWN));
  orch::UploadReceipt receipt;
  receipt.outcome = document["outcome"].get<std::string>();
  // An empty id is treated as no id, so receivers need to test only for presence. The reason below
  // is handled in the same way.
  if (auto id = text_member_of(document, "blueprintId"); id && !id->empty()) receipt.blueprint_id = std::move(*id);
  receipt.first_upload = document.contains("firstUpload") && document["firstUpload"] == true;
  if (auto reason = text_member_of(document, "reason"); reason && !reason->empty()) receipt.reason = std::move(*reason);
  receipt.detail = text_member_of(document, "detail").value_or("");
  if (document.contains("errors") && document["errors"].is_array())
    for (const Value& error : document["errors"]) {
      // The cap counts kept texts, not entries looked at. Of 40 entries with a number at index 3,
      // the kept ones are e0 to e2 and e4 to e32, which makes 32.
      if (receipt.errors.size() == UPLOAD_RECEIPT_ERRORS_MAX) break;
      if (error.is_string()) receipt.errors.push_back(error.get<std::string>());
    }
  if (document.contains("sdkSignIn") && is_one_of(document["sdkSignIn"], sign_ins))
    receipt.sdk_sign_in = document["sdkSignIn"].get<std::string>();
  // A review of the wrong shape is dropped without an error, and the outcome still stands.
  if (document.contains("sdkReview") && is_valid_sdk_review(document["sdkReview"]))
    receipt.sdk_review = document["sdkReview"];
  return receipt;
}

std::expected<orch::UploadReceipt, AppErrorV1> upload_avatar_through_editor(const WykUnityHost& host,
                                                                           const orch::ProductionRun& line,
                                                                           const orch::AvatarUploadRequest& request,
                                                                           const orch::UploadProgressCallback& progress,
                                                                           HandOffTask& task) {
  if (auto editor = host.verify_editor(line.editor.path); !editor) return std::unexpected(std::move(editor.error()));
  auto avatar = line_avatar_identity(line);
  if (!avatar) return std::unexpected(std::move(avatar.error()));
  const fs::path root(line.project_root);
  const auto project = host.open_project(line.project_root);
  if (!project) return std::unexpected(upload_failed(orch::io_error_from(project.error()).message));
  // Asked once and remembered, so the package and the launch below follow the same answer even if
  // the project opens in between.
  const bool was_open = is_unity_project_open(*project);
  if (!was_open)
    if (auto package = install_work_project_package(*project); !package) return std::unexpected(std::move(package.error()));
  // All three go before the new request appears, so the editor and the loop below start without
  // leftovers. One file that cannot be removed stops the upload before anything is requested.
  for (const char* stale : {UPLOAD_RESULT, UPLOAD_PROGRESS, UPLOAD_CANCEL})
    if (auto removed = remove_if_there(*project, stale); !removed)
      return std::unexpected(upload_failed(std::move(removed.error())));
  Value document = upload_document_head(line, request.upload_id);
  document["avatarGlobalObjectId"] = *avatar;
  document["avatarName"] = request.avatar_name;
  document["thumbnail"] = request.thumbnail.value_or("");
  document["rightsConfirmed"] = true;
  // Written before the launch, so the request is already there when a newly started editor looks
  // for it.
  if (auto written = write_upload_document(*project, UPLOAD_REQUEST, document); !written)
    return std::unexpected(upload_failed(std::move(written.error())));
  if (!was_open) {
    host.ensure_hub();
    if (auto launched = launch_unless_desktop(host, line); !launched) return std::unexpected(std::move(launched.error()));
  }

  // Waiting for the editor's answer.
  const auto drop_request = [&] { (void)remove_if_there(*project, UPLOAD_REQUEST); };
  const support::SystemTime start = host.clock->now();
  // Set once the editor has reported a known stage for this upload, and not cleared again. It
  // decides how a cancellation is carried out and turns off the first-progress limit.
  bool progress_shown = false;
  // Set together with the cancellation below, so once this has a value the kept error has one too.
  std::optional<support::SystemTime> cancel_sent_at;
  std::optional<AppErrorV1> cancellation;
  while (true) {
    // The result is looked at first on each turn, so an answer that has arrived wins over a
    // cancellation or a time limit noticed on the same turn.
    if (auto result = read_upload_document(*project, bridge_file_below(*project, line, UPLOAD_RESULT), line.run_id,
                                             request.upload_id)) {
      auto receipt = upload_receipt_from(*result);
      if (!receipt) return receipt;
      drop_request();
      return receipt;
    }
    if (auto shown = read_upload_document(*project, bridge_file_below(*project, line, UPLOAD_PROGRESS), line.run_id,
                                           request.upload_id))
      if (auto report = upload_progress_line(*shown)) {
        // The document stays on disk between turns, so the same report can be passed on every 250
        // ms. The callback has to cope with repeats.
        if (progress) progress(*report);
        progress_shown = true;
      }
    // After the cancel file is written the task is not asked again. The loop then waits for the
    // editor's answer.
    if (!cancel_sent_at) {
      if (auto going = task.check_cancelled(); !going) {
        // With no progress seen, withdrawing the request is enough. A failed removal is reported
        // here, because the editor could still find the request and start the upload.
        if (!progress_shown) {
          if (auto removed = remove_if_there(*project, UPLOAD_REQUEST); !removed)
            return std::unexpected(upload_failed(std::move(removed.error())));
          return std::unexpected(std::move(going.error()));
        }
        // The editor is already at work, so deleting the request would not stop it. It is told
        // through the cancel file and given time to answer.
        if (auto written = write_upload_document(*project, UPLOAD_CANCEL, upload_document_head(line, request.upload_id));
            !written)
          return std::unexpected(upload_failed(std::move(written.error())));
        cancel_sent_at = host.clock->now();
        cancellation = std::move(going.error());
      }
    }
    // Read once per turn, so the three limits below compare against the same moment.
    const support::SystemTime now = host.clock->now();
    // Strictly more than 30 s must pass, which at 250 ms a turn means the 121st sleep after the
    // cancel. A receipt that comes sooner is returned as it is, even if it says the upload
    // succeeded.
    if (cancel_sent_at && now - *cancel_sent_at > UPLOAD_CANCEL_ANSWER_LIMIT) {
      drop_request();
      return std::unexpected(std::move(*cancellation));
    }
    // An unknown stage or another upload's progress does not count as a first sign. Exactly 600 s
    // is still within the limit, so it takes 2,401 sleeps to end here.
    if (!progress_shown && now - start > UPLOAD_FIRST_PROGRESS_LIMIT) {
      if (auto removed = remove_if_there(*project, UPLOAD_REQUEST); !removed)
        return std::unexpected(upload_failed(std::move(removed.error())));
      return std::unexpected(host_wyk_production_error_text("editor_unavailable", wyk_detail::EDITOR_NO_UPLOAD_PANEL));
    }
    // The overall limit holds even while the editor keeps reporting. The cancel file asks it to
    // stop, and a failed write is ignored because the timeout is returned either way.
    if (now - start > UPLOAD_WAIT_LIMIT) {
      (void)write_upload_document(*project, UPLOAD_CANCEL, upload_document_head(line, request.upload_id));
      drop_request();
      return std::unexpected(host_wyk_production_error_text("upload_timeout", wyk_detail::UPLOAD_TIMEOUT));
    }
    host.sleep(HAND_OFF_POLL_INTERVAL);
  }
}

}  // namespace qor::host
