/*
 * Builds the JSON replies for success and failure, and the error values and texts that feed them.
 * A task-journal failure goes through map_task_store_error, which picks code and category and
 * takes the parameters of a moved database from database_moved_params; build_error_response then
 * turns that spec into a reply. Keys are written in the order of assignment, so reordering
 * statements changes the bytes sent. No function here keeps state between calls.
 */
#include "provider-host/host/replies.h"

#include <cmath>
#include <cstdio>

#include "support/quoted.h"

namespace qor::host {

namespace oc = orchestrator;

Value build_ok_response(std::string_view request_id, Value value) {
  Value reply = Value::object();
  reply["contractVersion"] = CONTRACT_VERSION;
  reply["requestId"] = request_id;
  reply["ok"] = true;
  reply["value"] = std::move(value);
  return reply;
}

// Wraps twice: the result goes into a versioned value, and build_ok_response puts that into the
// common reply. The inner schemaVersion is separate from the outer contractVersion.
Value ok_operation_response(std::string_view request_id, std::string_view operation, Value result) {
  Value value = Value::object();
  value["schemaVersion"] = "0.6";
  value["operation"] = operation;
  value["result"] = std::move(result);
  return build_ok_response(request_id, std::move(value));
}

Value param_value_json(const ParamValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  // JSON has no infinity or NaN, so such a number becomes null. Both branches are wrapped in Value
  // because the conditional needs one common type.
  if (const double* d = std::get_if<double>(&v)) return std::isfinite(*d) ? Value(*d) : Value(nullptr);
  return std::get<std::string>(v);
}

Value build_error_response(std::string_view request_id, std::string_view correlation_id,
                           std::string_view code, std::string_view message_key,
                           std::string_view category, const ErrorParams& params) {
  Value error = Value::object();
  error["contractVersion"] = CONTRACT_VERSION;
  error["code"] = code;
  error["category"] = category;
  error["messageKey"] = message_key;
  error["recoverable"] = true;
  error["retryable"] = false;
  error["correlationId"] = correlation_id;
  if (!params.empty()) {
    Value p = Value::object();
    // Assignment by name overwrites, so b=3.0, a=true, b="x" gives {"b":"x","a":true}.
    for (const auto& [name, value] : params) p[name] = param_value_json(value);
    error["params"] = std::move(p);
  }
  Value reply = Value::object();
  reply["contractVersion"] = CONTRACT_VERSION;
  reply["requestId"] = request_id;
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

Value build_error_response(std::string_view request_id, std::string_view correlation_id,
                           const RouteErrorSpec& spec, const ErrorParams& params) {
  if (spec.params.empty()) {
    return build_error_response(request_id, correlation_id, spec.code, spec.message_key, spec.category, params);
  }
  // The spec's parameters go in first and the call's after them, so a name found in both keeps the
  // spec's place and takes the call's value.
  ErrorParams all = spec.params;
  all.insert(all.end(), params.begin(), params.end());
  return build_error_response(request_id, correlation_id, spec.code, spec.message_key, spec.category, all);
}

std::string_view category_text(ErrorCategory c) { return codec::Words<ErrorCategory>::names[static_cast<int>(c)]; }

namespace {

// Indexed by the numeric value of ErrorCategory in app_error_debug_text, so a category added or
// moved in the enum needs the same change here.
constexpr std::string_view kCategoryDebugNames[] = {"Validation", "Conflict",    "Permission",
                                                    "Dependency", "Unavailable", "Timeout",
                                                    "Cancelled",  "ExternalFailure", "Internal"};

void debug_quoted(std::string_view s, std::string& out) { support::append_quoted(out, s); }

// Shortest round-trip digits; integral values keep ".0" (2.5, 3.0, 1e16).
void debug_number(double d, std::string& out) {
  // param_value_json gives null for these; the diagnostic text keeps NaN and the sign of an
  // infinity.
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
  out += support::json::write_f64(d);
}

void debug_map(const oc::ParamMap& m, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : m) {
    if (!first) out += ", ";
    first = false;
    debug_quoted(name, out);
    out += ": ";
    // The variant's type is spelt out around the value, so the number 1 and the text 1 stay
    // distinct: Number(1.0) and Text("1").
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "Flag(true)" : "Flag(false)";
    } else if (const double* d = std::get_if<double>(&value)) {
      out += "Number(";
      debug_number(*d, out);
      out += ')';
    } else {
      out += "Text(";
      debug_quoted(std::get<std::string>(value), out);
      out += ')';
    }
  }
  out += '}';
}

// Keeps an absent map apart from an empty one: None against Some({}).
void debug_optional_map(const std::optional<oc::ParamMap>& m, std::string& out) {
  if (!m) { out += "None"; return; }
  out += "Some(";
  debug_map(*m, out);
  out += ')';
}

}  // namespace

std::string app_error_debug_text(const AppErrorV1& e) {
  std::string out = "AppErrorV1 { schema_version: ";
  out += std::to_string(e.schema_version);
  out += ", code: ";
  debug_quoted(e.code, out);
  out += ", category: ";
  out += kCategoryDebugNames[static_cast<int>(e.category)];
  out += ", message_key: ";
  debug_quoted(e.message_key, out);
  out += ", params: ";
  debug_optional_map(e.params, out);
  out += ", recoverable: ";
  out += e.recoverable ? "true" : "false";
  out += ", retryable: ";
  out += e.retryable ? "true" : "false";
  out += ", correlation_id: ";
  debug_quoted(e.correlation_id, out);
  out += ", field_path: ";
  if (e.field_path) {
    out += "Some(";
    debug_quoted(*e.field_path, out);
    out += ')';
  } else {
    out += "None";
  }
  out += ", redacted_context: ";
  debug_optional_map(e.redacted_context, out);
  out += " }";
  return out;
}

Value task_state_to_json(oc::TaskState state) {
  return std::string(codec::Words<oc::TaskState>::names[static_cast<int>(state)]);
}

RouteErrorSpec map_task_store_error(const oc::TaskStoreError& error) {
  const std::string key = "errors.provider.persistence";
  using E = oc::TaskStoreError;
  if (error.is<E::RevisionConflict>()) return {"qor.task.revision_conflict", key, "conflict"};
  if (error.is<E::UnknownTask>()) return {"qor.task.not_found", key, "validation"};
  if (error.is<E::IdempotencyConflict>()) return {"qor.command.id_conflict", key, "conflict"};
  if (error.is<E::LeaseFenceMismatch>()) return {"qor.project.lease_conflict", key, "internal"};
  if (error.is<E::LeaseInspectionRequired>()) return {"qor.project.inspect_required", key, "internal"};
  // Has the same code and category as the fallback below, but is the one case that can carry
  // parameters.
  if (const auto* db = std::get_if<E::Database>(&error.value)) {
    return {"qor.provider.persistence_failed", key, "internal", database_moved_params(db->error)};
  }
  return {"qor.provider.persistence_failed", key, "internal"};
}

ErrorParams database_moved_params(const support::sqlite::SqliteError& error) {
  // A moved database whose path is unknown gives no parameters either. The comparison is with
  // SQLite's extended code, so the plain read-only code does not match.
  if (error.code != SQLITE_READONLY_DBMOVED || error.file.empty()) return {};
  ErrorParams params{{"reason", ParamValue{std::string("database_moved")}}, {"database", ParamValue{error.file}}};
  if (!error.kept.empty()) params.emplace_back("kept", ParamValue{error.kept});
  return params;
}

std::string HostError::text() const {
  // There is no catch-all overload, so a new alternative in HostError does not compile until it
  // has a text here.
  struct Visitor {
    std::string operator()(const Io& e) const { return "Provider I/O failed: " + e.message; }
    std::string operator()(const Store& e) const { return "Provider store failed: " + e.message; }
    std::string operator()(const Encode& e) const { return "Provider frame encoding failed: " + e.message; }
    std::string operator()(const OversizedFrame&) const { return "Provider frame exceeded one MiB"; }
    std::string operator()(const AlreadyRunning&) const { return "another Provider already owns this store"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace qor::host
