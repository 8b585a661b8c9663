#include "orchestrator/task_store/store_values.h"

#include <limits>

namespace qor::orchestrator {

TaskStoreResult<std::int64_t> revision_param(std::uint64_t revision) {
  if (revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(TaskStoreError::CorruptValue{"revision", std::to_string(revision)});
  }
  return static_cast<std::int64_t>(revision);
}

TaskStoreResult<std::uint64_t> stored_unsigned(std::int64_t value, std::string_view field) {
  if (value < 0) {
    return std::unexpected(TaskStoreError::CorruptValue{std::string(field), std::to_string(value)});
  }
  return static_cast<std::uint64_t>(value);
}

TaskStoreResult<support::json::Value> parse_json_column(std::string_view text) {
  // TEMPORARY until the system's JSON reader lands on main.
  try {
    return support::json::Value::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(TaskStoreError::Json{e.what()});
  }
}

std::string write_json_column(const support::json::Value& value) {
  // TEMPORARY until the system's JSON writer lands on main.
  return value.dump(-1, ' ', false, support::json::Value::error_handler_t::replace);
}

void append_json_string(std::string_view text, std::string& out) {
  // TEMPORARY until the system's JSON writer lands on main.
  out += support::json::Value(std::string(text)).dump(-1, ' ', false, support::json::Value::error_handler_t::replace);
}

}  // namespace qor::orchestrator
