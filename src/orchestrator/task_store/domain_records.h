#pragma once
// Production domain records: binds a stable inspection or plan id to its
// document, the task attempt that produced it and the run context it was
// started with. Written once, first writer wins, never changed.

#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/json/json.h"

namespace qor::orchestrator {

struct StoredDomainRecord {
  std::string kind;  // as stored: "inspection" or "plan"
  std::string task_id;
  support::json::Value document;
  support::json::Value binding;
};

// Inserts the record unless `domain_id` is already taken, in which case the
// existing record stays exactly as it was and the call still succeeds. A kind
// other than "inspection" or "plan", or a new id whose task has no row:
// Database, nothing written. The JSON texts are stored as given.
TaskStoreResult<void> task_store_insert_domain_record(SqliteTaskStore& store, std::string_view domain_id,
                                                      std::string_view kind, std::string_view task_id,
                                                      std::string_view document_json,
                                                      std::string_view binding_json,
                                                      std::string_view created_at);

// The record under `domain_id`, or none. A stored document or binding that
// is not valid JSON: Json.
TaskStoreResult<std::optional<StoredDomainRecord>> task_store_get_domain_record(
    SqliteTaskStore& store, std::string_view domain_id);

}  // namespace qor::orchestrator
