/*
 * Keeps one write-once JSON document per inspection in a store folder and condenses bridge results
 * into dimension records. Recording checks the document, reads the store to refuse a malformed or
 * taken identity, then publishes under a new name; listing sends each identity it finds through
 * that same read. The summary functions touch no files: a result becomes one dimension value, and
 * the overall status and the note are derived from the `status` texts of those values. Calls share
 * no state in memory, so the folder alone tells whether an identity is taken.
 */
#include "orchestrator/inspection_evidence/inspection_evidence.h"

#include <algorithm>

namespace qor::orchestrator {

namespace fs = std::filesystem;
using support::json::Value;

namespace {

constexpr std::size_t kMaxInspectionIdBytes = 128;

IoError inspection_error(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

IoError invalid_inspection_id() { return inspection_error(IoErrorKind::invalid_input, "invalid inspection id"); }

// A non-object, a missing key and a value of another type all give false, so the number 0.1 does
// not match the text "0.1". The type is tested before get_ref takes the string.
bool is_text(const Value& document, const char* key, std::string_view expected) {
  if (!document.is_object()) return false;
  const auto found = document.find(key);
  return found != document.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// A copy of the diagnostic's `key`, null where it has none.
Value diagnostic_member(const Value& diagnostic, const char* key) {
  if (!diagnostic.is_object()) return nullptr;
  const auto found = diagnostic.find(key);
  return found == diagnostic.end() ? Value(nullptr) : *found;
}

// `code`, `severity` and `message` are present in the check even when null, while `metrics` is
// left out altogether unless it is an object.
Value inspection_check(const Value& diagnostic) {
  Value check = Value::object();
  check["code"] = diagnostic_member(diagnostic, "code");
  check["severity"] = diagnostic_member(diagnostic, "severity");
  check["message"] = diagnostic_member(diagnostic, "message");
  if (diagnostic.is_object()) {
    const auto metrics = diagnostic.find("metrics");
    if (metrics != diagnostic.end() && metrics->is_object()) check["metrics"] = *metrics;
  }
  return check;
}

// The numeric structure figures of a performance result, in fixed order.
Value performance_metrics(const Value& result) {
  Value metrics = Value::object();
  if (!result.is_object()) return metrics;
  const auto data = result.find("data");
  if (data == result.end() || !data->is_object()) return metrics;
  // A figure that is missing or not a number is skipped, not set to null: with "bones":"12" there
  // is no `bones` member. The object therefore stays empty when nothing qualifies, which the
  // caller tests for.
  for (const char* key : {"triangles", "materialSlots", "skinnedMeshRenderers", "bones"}) {
    const auto found = data->find(key);
    if (found != data->end() && found->is_number()) metrics[key] = *found;
  }
  return metrics;
}

}  // namespace

// The id becomes a file name. As neither "." nor "/" passes, an accepted id names an entry
// directly in the store folder and its file name cannot begin with a dot.
bool is_valid_inspection_id(std::string_view inspection_id) {
  if (inspection_id.empty() || inspection_id.size() > kMaxInspectionIdBytes) return false;
  return std::ranges::all_of(inspection_id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::expected<fs::path, IoError> record_inspection_evidence(const StoreFolder& store, std::string_view inspection_id,
                                                            const Value& document, const RecordFileSteps& steps) {
  // Both document checks come before the store is touched, so a refused document does not even
  // create the folder.
  if (!is_text(document, "schemaVersion", "0.1")) {
    return std::unexpected(
        inspection_error(IoErrorKind::invalid_input, "unsupported inspection evidence schema version"));
  }
  if (!is_text(document, "inspectionId", inspection_id)) {
    return std::unexpected(
        inspection_error(IoErrorKind::invalid_input, "inspectionId mismatch between identity and document"));
  }
  // This read also applies the id rule, which nothing above has done: "a/b" with a matching
  // document gets this far and fails here. A stored file that does not parse ends the write with
  // invalid_data instead of being replaced.
  auto existing = read_inspection_evidence(store, inspection_id);
  if (!existing) return std::unexpected(existing.error());
  if (existing->has_value()) {
    return std::unexpected(inspection_error(IoErrorKind::already_exists,
                                            "inspection evidence already exists; observations are immutable"));
  }
  // The link refuses a name taken since the check above.
  return publish_record_text(store, inspection_id, support::json::write_pretty(document), RecordPublish::link_new,
                             steps);
}

std::expected<std::optional<Value>, IoError> read_inspection_evidence(const StoreFolder& store,
                                                                      std::string_view inspection_id) {
  if (!is_valid_inspection_id(inspection_id)) return std::unexpected(invalid_inspection_id());
  auto text = read_record_text(store, std::string(inspection_id) + ".json");
  if (!text) {
    // Absence is an answer, not an error: recording takes the empty optional as a free identity.
    // Other read errors are passed on, so an unreadable file is not mistaken for a free name.
    if (text.error().kind == IoErrorKind::not_found) return std::optional<Value>();
    return std::unexpected(text.error());
  }
  auto document = support::json::parse(*text);
  if (!document) return std::unexpected(inspection_error(IoErrorKind::invalid_data, document.error().message));
  return std::optional<Value>(std::move(*document));
}

std::expected<std::vector<Value>, IoError> list_inspection_evidence(const StoreFolder& store) {
  auto ids = list_record_ids(store);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Value> documents;
  for (const std::string& id : *ids) {
    auto document = read_inspection_evidence(store, id);
    if (!document) return std::unexpected(document.error());
    if (document->has_value()) documents.push_back(std::move(**document));
  }
  return documents;
}

Value summarize_bridge_inspection(std::size_t index, std::string_view basis, const std::optional<Value>& result) {
  // An index past the table gives an empty word instead of reading outside the array.
  const std::string_view word = index < INSPECTION_DIMENSIONS.size() ? INSPECTION_DIMENSIONS[index].word : "";
  // The JSON text shows members in the order they are set, so reordering these assignments changes
  // the written document.
  Value dimension = Value::object();
  dimension["kind"] = std::string(word);
  // No result at all is "unavailable"; a result without diagnostics, such as {}, goes on below and
  // ends as "pass" with no checks.
  if (!result) {
    dimension["status"] = "unavailable";
    dimension["basis"] = "none";
    dimension["checks"] = Value::array();
    return dimension;
  }
  Value checks = Value::array();
  const Value* diagnostics = nullptr;
  if (result->is_object()) {
    // Diagnostics that are not an array count as none, so {"severity":"error"} in their place does
    // not fail the dimension.
    const auto found = result->find("diagnostics");
    if (found != result->end() && found->is_array()) diagnostics = &*found;
  }
  if (diagnostics) {
    for (const Value& diagnostic : *diagnostics) checks.push_back(inspection_check(diagnostic));
  }
  if (word == "performance") {
    Value metrics = performance_metrics(*result);
    // The figures replace whatever metrics the first diagnostic brought; when no figure qualified,
    // those metrics stay.
    if (!metrics.empty() && !checks.empty()) checks[0]["metrics"] = std::move(metrics);
  }
  std::string_view status = "pass";
  if (diagnostics) {
    for (const Value& diagnostic : *diagnostics) {
      if (!diagnostic.is_object()) continue;
      // An error is final, so the scan stops; a warning is not, because a later error still
      // outranks it: info, warning, error gives "fail".
      if (is_text(diagnostic, "severity", "error")) {
        status = "fail";
        break;
      }
      if (is_text(diagnostic, "severity", "warning")) status = "warn";
    }
  }
  dimension["status"] = std::string(status);
  dimension["basis"] = std::string(basis);
  dimension["checks"] = std::move(checks);
  return dimension;
}

std::string inspection_check_status(const std::vector<Value>& dimensions) {
  std::string status = "pass";
  for (const Value& dimension : dimensions) {
    if (is_text(dimension, "status", "fail")) return "fail";
    // The scan goes on after a "warn", since a later dimension may still fail: warn, fail,
    // unavailable gives "fail".
    if (is_text(dimension, "status", "warn") || is_text(dimension, "status", "unavailable")) status = "warn";
  }
  return status;
}

std::string inspection_evidence_note(const std::vector<Value>& dimensions) {
  std::string note = "性能维 basis=bridge_local_estimate 为本地结构估算，不是 VRChat 官方性能等级。";
  std::string absent;
  for (const Value& dimension : dimensions) {
    if (!is_text(dimension, "status", "unavailable")) continue;
    const auto kind = dimension.find("kind");
    // The separator goes in before each word but the first, so dimensions 1 and 4 absent read
    // "performance、upload_readiness".
    if (!absent.empty()) absent += "、";
    if (kind != dimension.end() && kind->is_string()) absent += kind->get_ref<const std::string&>();
  }
  if (!absent.empty()) note += "本次未观测维度（" + absent + "）以 unavailable 如实缺席。";
  return note;
}

}  // namespace qor::orchestrator
