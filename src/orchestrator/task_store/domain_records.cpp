/*
 * Stores and looks up rows of production_domain_records through the store's locked connection. The
 * insert runs in a transaction of its own and leaves an existing id alone. The lookup fetches one
 * row and parses its two JSON columns, so malformed JSON surfaces on reading, not on writing.
 */
#include "orchestrator/task_store/domain_records.h"

#include "orchestrator/task_store/store_values.h"

namespace qor::orchestrator {

namespace sql = support::sqlite;

// The result does not tell a fresh insert from a skipped duplicate. A caller that needs to know
// whose record stands has to read it back with task_store_get_domain_record.
TaskStoreResult<void> task_store_insert_domain_record(SqliteTaskStore& store, std::string_view domain_id,
                                                      std::string_view kind, std::string_view task_id,
                                                      std::string_view document_json,
                                                      std::string_view binding_json,
                                                      std::string_view created_at) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // DO NOTHING covers only a clash on domain_id. Other constraint failures still come back as
  // errors from run_statement, before the commit.
  auto st = prepare_bound(db,
                          "INSERT INTO production_domain_records(domain_id, kind, task_id, document_json, "
                          "binding_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                          "ON CONFLICT(domain_id) DO NOTHING",
                          domain_id, kind, task_id, document_json, binding_json, created_at);
  if (!st) return std::unexpected(st.error());
  if (auto r = run_statement(*st); !r) return r;
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

TaskStoreResult<std::optional<StoredDomainRecord>> task_store_get_domain_record(
    SqliteTaskStore& store, std::string_view domain_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.db(),
                          "SELECT kind, task_id, document_json, binding_json "
                          "FROM production_domain_records WHERE domain_id = ?1",
                          domain_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  // No such id is a success holding an empty optional, which callers must tell apart from an
  // error.
  if (!*row) return std::optional<StoredDomainRecord>();
  auto kind = st->get_text(0);
  if (!kind) return std::unexpected(db_error(kind.error()));
  auto task_id = st->get_text(1);
  if (!task_id) return std::unexpected(db_error(task_id.error()));
  auto document_text = st->get_text(2);
  if (!document_text) return std::unexpected(db_error(document_text.error()));
  auto binding_text = st->get_text(3);
  if (!binding_text) return std::unexpected(db_error(binding_text.error()));
  // Parsing starts once all four columns are read, document first, so when both texts are
  // malformed the document's error is the one reported.
  auto document = parse_json_column(*document_text);
  if (!document) return std::unexpected(document.error());
  auto binding = parse_json_column(*binding_text);
  if (!binding) return std::unexpected(binding.error());
  return StoredDomainRecord{std::move(*kind), std::move(*task_id), std::move(*document),
                            std::move(*binding)};
}

}  // namespace qor::orchestrator
