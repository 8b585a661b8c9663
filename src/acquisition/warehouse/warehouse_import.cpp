#include "acquisition/warehouse/warehouse_import.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "acquisition/warehouse/fs_checks.h"
#include "acquisition/warehouse/intake.h"
#include "acquisition/warehouse/wire_records.h"
#include "orchestrator/task_runtime/task_context.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using support::json::Value;

namespace {

std::string_view operation_of(ImportMode mode) {
  switch (mode) {
    case ImportMode::folders: return "library.importFolders";
    case ImportMode::paths: return "library.importPaths";
    case ImportMode::warehouse_folders: return "warehouse.import";
  }
  return "warehouse.import";
}

oc::TaskAppError import_error(const WarehouseImportError& e, const std::string& folder, const std::string& corr) {
  using K = WarehouseImportError::Kind;
  std::string code = "qor.warehouse.storeFailed";
  auto category = oc::ErrorCategory::internal;
  switch (e.kind) {
    case K::store: break;
    case K::io:
    case K::cancelled:
      code = "qor.warehouse.importIoFailed";
      category = oc::ErrorCategory::external_failure;
      break;
    case K::no_name:
    case K::inside_root:
      code = "qor.warehouse.invalidSource";
      category = oc::ErrorCategory::validation;
      break;
    case K::size_mismatch:
      code = "qor.warehouse.copySizeMismatch";
      category = oc::ErrorCategory::external_failure;
      break;
  }
  auto error = oc::app_error_new(std::move(code), category, "errors.warehouse.importFailed", corr);
  error = oc::app_error_with_param(std::move(error), "folder", folder);
  return oc::app_error_with_param(std::move(error), "reason", e.text);
}

// The task's progress, held back briefly so that the many small reports of
// an intake (one per file, each a journal write that waits for the disk)
// are written together: what was reported is written and published, in
// order, once the oldest held report is kHoldFor old (looked at with each
// copy report and each cancellation poll, so at least once per file and per
// MiB copied), once kMaxHeld are held, and before every report made at once
// (report_now). What is held when the body ends is written with the task's
// completion, in its journal write. Only when the reports reach the journal
// depends on time; which reports, and their order, never do. Each is held
// as its payload's compact text, which the journal stores and the event
// carries.
class HeldProgress {
 public:
  static constexpr auto kHoldFor = std::chrono::milliseconds(100);
  // As many as the intake reports after one record of its copies, so that
  // each record's reports take one journal write.
  static constexpr std::size_t kMaxHeld = 4096;

  explicit HeldProgress(oc::TaskContext& context) : context_(context) {}
  HeldProgress(const HeldProgress&) = delete;
  HeldProgress& operator=(const HeldProgress&) = delete;
  ~HeldProgress() { oc::hold_task_progress_texts(context_, std::exchange(held_, {})); }

  // A copy report.
  void report(std::string payload_text) {
    append(std::move(payload_text));
    if (held_.size() >= kMaxHeld) flush();
    else flush_if_due();
  }
  // A report of the body's own that its next step or its end follows at
  // once: held without looking at the time.
  void append(const Value& payload) { append(support::json::write_compact(payload)); }
  // A report written at once, after the held ones: the submission of
  // another task is told as it happens.
  void report_now(Value payload) {
    flush();
    oc::report_task_progress(context_, std::move(payload));
  }
  void flush_if_due() {
    if (!held_.empty() && std::chrono::steady_clock::now() - since_ >= kHoldFor) flush();
  }
  void flush() {
    if (held_.empty()) return;
    oc::report_task_progress_texts(context_, std::exchange(held_, {}));
  }

 private:
  void append(std::string payload_text) {
    if (held_.empty()) since_ = std::chrono::steady_clock::now();
    held_.push_back(std::move(payload_text));
  }

  oc::TaskContext& context_;                        // outlives this object
  std::vector<std::string> held_;                   // reported, not yet written
  std::chrono::steady_clock::time_point since_{};  // when the oldest held one came
};

Value payload(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, value] : members) v[std::string(k)] = value;
  return v;
}

// The compact text of payload({{"operation", operation}, {"files", files},
// {"bytes", bytes}}), written without the value: one copy progress report.
class CopyProgressText {
 public:
  explicit CopyProgressText(std::string_view operation) {
    head_ = R"({"operation":)";
    support::json::write_string(operation, head_);
    head_ += R"(,"files":)";
  }
  std::string operator()(std::uint64_t files, std::uint64_t bytes) const {
    std::string text;
    text.reserve(head_.size() + 2 * 20 + 10);
    text += head_;
    append_decimal(files, text);
    text += R"(,"bytes":)";
    append_decimal(bytes, text);
    text += '}';
    return text;
  }

 private:
  static void append_decimal(std::uint64_t n, std::string& out) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
  }
  std::string head_;
};

}  // namespace

oc::TaskBodyResult run_warehouse_import(const WarehouseImportRequest& request, oc::TaskContext& context) {
  const bool command_form = request.mode != ImportMode::warehouse_folders;
  WarehouseImportTaskResult result{request.correlation_id, request.sources.size(), 0, {}};
  HeldProgress held(context);
  for (std::size_t i = 0; i < request.sources.size(); ++i) {
    const auto& source = request.sources[i];
    const std::string folder = lossy_text(source.path());
    if (oc::is_task_cancel_requested(context)) {
      held.append(payload({{"kind", "warehouse.import.cancelled"},
                           {"cancelledBeforeFolder", folder},
                           {"foldersImported", i}}));
      return std::optional<Value>();
    }
    WarehouseIntakeContext intake{request.warehouse_root, DeliveryIntakeConfig{}};
    intake.config.store = request.store.get();
    intake.config.clock = request.clock;
    CancelPoll poll = [] { return false; };
    ExpansionProgress progress = [](std::uint64_t, std::uint64_t) {};
    if (command_form) {
      poll = [&context, &held] {
        held.flush_if_due();
        return oc::is_task_cancel_requested(context);
      };
      progress = [&held, text = CopyProgressText(operation_of(request.mode))](std::uint64_t files,
                                                                              std::uint64_t bytes) {
        held.report(text(files, bytes));
      };
    }
    auto report = intake_warehouse_source(intake, source, command_form, request.mode == ImportMode::paths, poll,
                                          progress);
    if (!report) {
      if (report.error().kind == WarehouseImportError::Kind::cancelled) return std::optional<Value>();
      return std::unexpected(import_error(report.error(), folder, request.correlation_id));
    }
    bool warn = !report->skipped.empty();
    for (const auto& e : report->expansions) warn = warn || e.state != ExpansionState::expanded;
    if (warn) oc::mark_task_warning(context);
    const std::string entry_id = report->entry.warehouse_item_id;
    bool imported_payload = true;
    if (request.auto_generation) {
      auto stored = bdl::get_global_default_mode(*request.store);
      if (!stored) {
        held.report_now(payload({{"kind", "warehouse.import.generationSubmitFailed"},
                                 {"warehouseItemId", entry_id},
                                 {"reason", stored.error().message()}}));
        imported_payload = false;
      } else if (stored->value_or(request.auto_generation->provider_default) == bdl::ArtifactMode::generate_vpm) {
        auto receipt = submit_vpm_generation_task(
            request.runtime, request.store, request.auto_generation->service, request.auto_generation->locks,
            VpmGenerationRequest{request.correlation_id + "-auto-" + entry_id, entry_id, request.warehouse_root,
                                 request.correlation_id, bdl::ArtifactMode::generate_vpm});
        if (receipt) {
          held.report_now(payload({{"kind", "warehouse.import.generationSubmitted"},
                                   {"warehouseItemId", entry_id},
                                   {"importCorrelationId", request.correlation_id}}));
        } else {
          const std::string reason =
              request.describe_error ? request.describe_error(receipt.error()) : receipt.error().code;
          held.report_now(payload({{"kind", "warehouse.import.generationSubmitFailed"},
                                   {"warehouseItemId", entry_id},
                                   {"reason", reason}}));
        }
      }
    }
    if (imported_payload) {
      held.append(payload({{"kind", "warehouse.import.folderImported"},
                           {"folder", folder},
                           {"entryId", entry_id},
                           {"foldersImported", i + 1}}));
    }
    result.reports.push_back(std::move(*report));
  }
  result.folders_imported = result.reports.size();
  // Written once, straight to its text: the journal stores it and the
  // completed event carries it as it is.
  std::string text = codec::encode_text(result);
  if (oc::is_task_cancel_requested(context)) return std::optional<Value>();
  return oc::task_result_as_text(context, std::move(text));
}

std::expected<oc::TaskReceipt, oc::TaskAppError> submit_warehouse_import(WarehouseImportRequest request,
                                                                         const std::optional<std::string>& command_id) {
  const oc::TaskRuntimeHandle runtime = request.runtime;
  std::optional<oc::CommandIdempotency> idempotency;
  if (request.mode != ImportMode::warehouse_folders && command_id) {
    Value sources = Value::array();
    for (const auto& s : request.sources) sources.push_back(lossy_text(s.path()));
    Value fingerprint = Value::object();
    fingerprint[request.mode == ImportMode::paths ? "sourcePaths" : "sourceFolders"] = std::move(sources);
    fingerprint["autoGenerate"] = request.auto_generation.has_value();
    idempotency = oc::CommandIdempotency{std::string(operation_of(request.mode)), *command_id,
                                         support::json::write_compact(fingerprint)};
  }
  std::string correlation = request.correlation_id;
  oc::TaskSpec spec{std::move(correlation), [request = std::move(request)](oc::TaskContext& c) {
                      return run_warehouse_import(request, c);
                    }};
  return oc::submit_task(runtime, std::move(spec), std::move(idempotency), std::nullopt);
}

}  // namespace qor::acquisition
