/*
 * Guards the border between the journal's columns and the program's types: numbers that do not fit
 * the other side's range and malformed JSON come back as errors, not as altered values.
 */
#include "orchestrator/task_store/store_values.h"

#include <limits>

namespace qor::orchestrator {

TaskStoreResult<std::int64_t> revision_param(std::uint64_t revision) {
  // Without this check the cast would turn 2^63 into a negative number. 9223372036854775807 still
  // passes, 9223372036854775808 does not.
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
  auto v = support::json::parse(text);
  if (!v) return std::unexpected(TaskStoreError::Json{std::move(v.error().message)});
  return std::move(*v);
}

std::string write_json_column(const support::json::Value& value) {
  return support::json::write_compact(value);
}

void write_json_column(const support::json::Value& value, std::string& out) {
  support::json::write_compact(value, out);
}

}  // namespace qor::orchestrator
