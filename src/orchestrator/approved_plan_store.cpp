/*
 * Publishes plan documents as record files, reads them back and moves a draft to approved.
 * Publishing checks the document's own members first, then looks the id up through
 * find_approved_plan; approving reads and parses the file itself. Both end in write_plan_file, the
 * one place that writes. No state is kept between calls, so a lookup and the write after it are
 * separate steps that only the caller can keep from overlapping.
 */
#include "orchestrator/approved_plan_store.h"

#include <string>

namespace qor::orchestrator {

namespace fs = std::filesystem;
using support::json::Value;

namespace {

IoError plan_error(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

// The id becomes a file name, so this must pass before ".json" is appended: "a/b" would otherwise
// name a file in a subfolder.
std::expected<void, IoError> check_plan_id(std::string_view plan_id) {
  if (!is_build_record_id(plan_id)) return std::unexpected(plan_error(IoErrorKind::invalid_input, "invalid plan id"));
  return {};
}

// Accepts any JSON value: a non-object, a missing member and a member that is not a string all
// give false, so the number 0.3 does not match "0.3".
bool member_is_text(const Value& document, const char* key, std::string_view text) {
  if (!document.is_object()) return false;
  auto it = document.find(key);
  return it != document.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The plan hash writes what the stored text wrote as an integer in plain
// decimal, "-0" included.
std::expected<Value, IoError> parse_plan(const std::string& text) {
  auto document = support::json::parse(text, {.integer_negative_zero = true});
  if (!document) return std::unexpected(plan_error(IoErrorKind::invalid_data, document.error().message));
  return std::move(*document);
}

std::expected<void, IoError> write_plan_file(const StoreFolder& folder, std::string_view plan_id, const Value& document,
                                             const RecordFileSteps& steps) {
  if (auto checked = check_plan_id(plan_id); !checked) return checked;
  // Replace mode lets approval overwrite the draft. It also means this call refuses no duplicate;
  // for publishing, the lookup beforehand does that.
  auto stored = publish_record_text(folder, plan_id, support::json::write_pretty(document), RecordPublish::replace, steps);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

// The status as a debugging text shows an optional string: None, or
// Some("…") with quotes and backslashes escaped.
std::string unknown_status_message(const Value& document) {
  auto it = document.is_object() ? document.find("status") : document.end();
  if (!document.is_object() || it == document.end() || !it->is_string()) return "unknown plan status None";
  std::string message = "unknown plan status Some(\"";
  for (char c : it->get_ref<const std::string&>()) {
    // A stored text say "hi" comes out as say \"hi\"; other characters, control characters
    // included, pass through as they are.
    if (c == '"' || c == '\\') message += '\\';
    message += c;
  }
  return message + "\")";
}

}  // namespace

std::expected<void, IoError> publish_approved_plan(const StoreFolder& folder, std::string_view plan_id,
                                                   const Value& document, const RecordFileSteps& steps) {
  if (!member_is_text(document, "schemaVersion", "0.3")) {
    return std::unexpected(plan_error(IoErrorKind::invalid_input, "unsupported approved-plan schema version"));
  }
  if (!member_is_text(document, "planId", plan_id)) {
    return std::unexpected(plan_error(IoErrorKind::invalid_input, "planId mismatch between identity and document"));
  }
  if (!member_is_text(document, "status", "draft")) {
    return std::unexpected(plan_error(IoErrorKind::invalid_input, "a new plan must be published as draft"));
  }
  // The lookup also applies the id rule, which is why a bad id is reported after a bad member. A
  // file that exists but cannot be read or parsed ends the publish with that error instead of
  // being replaced.
  auto existing = find_approved_plan(folder, plan_id);
  if (!existing) return std::unexpected(existing.error());
  if (existing->has_value()) {
    return std::unexpected(
        plan_error(IoErrorKind::already_exists, "plan already exists; a revised plan is a new plan id"));
  }
  return write_plan_file(folder, plan_id, document, steps);
}

std::expected<std::optional<Value>, IoError> find_approved_plan(const StoreFolder& folder, std::string_view plan_id) {
  if (auto checked = check_plan_id(plan_id); !checked) return std::unexpected(checked.error());
  auto text = read_record_text(folder, std::string(plan_id) + ".json");
  if (!text) {
    // Only a missing file counts as "no such plan"; other read failures stay errors, so publishing
    // cannot mistake an unreadable plan for a free id.
    if (text.error().kind == IoErrorKind::not_found) return std::optional<Value>();
    return std::unexpected(text.error());
  }
  auto document = parse_plan(*text);
  if (!document) return std::unexpected(document.error());
  return std::optional<Value>(std::move(*document));
}

std::expected<std::vector<Value>, IoError> list_approved_plans(const StoreFolder& folder) {
  auto ids = list_record_ids(folder);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Value> plans;
  for (const std::string& id : *ids) {
    auto found = find_approved_plan(folder, id);
    if (!found) return std::unexpected(found.error());
    // Empty when the file vanished between the listing and this read; such a plan is left out
    // without failing the listing.
    if (found->has_value()) plans.push_back(std::move(**found));
  }
  return plans;
}

std::expected<bool, IoError> approve_plan(const StoreFolder& folder, std::string_view plan_id,
                                          const RecordFileSteps& steps) {
  if (auto checked = check_plan_id(plan_id); !checked) return std::unexpected(checked.error());
  // Read directly and not through find_approved_plan, so a missing plan stays a not_found error.
  auto text = read_record_text(folder, std::string(plan_id) + ".json");
  if (!text) return std::unexpected(text.error());
  auto document = parse_plan(*text);
  if (!document) return std::unexpected(document.error());
  if (member_is_text(*document, "status", "approved")) return true;
  if (member_is_text(*document, "status", "superseded")) {
    return std::unexpected(plan_error(IoErrorKind::invalid_input, "plan is superseded and cannot be approved"));
  }
  // Passing this check also proves that the document is an object with a status member, so the
  // assignment below replaces a value in place and adds nothing.
  if (!member_is_text(*document, "status", "draft")) {
    return std::unexpected(plan_error(IoErrorKind::invalid_data, unknown_status_message(*document)));
  }
  (*document)["status"] = "approved";
  if (auto written = write_plan_file(folder, plan_id, *document, steps); !written) {
    return std::unexpected(written.error());
  }
  return false;
}

}  // namespace qor::orchestrator
