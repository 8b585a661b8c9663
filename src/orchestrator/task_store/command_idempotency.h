#pragma once
// Receipts of idempotent commands, and the cancellation command. A receipt
// is keyed by command kind and idempotency key, carries the caller's request
// fingerprint (compared byte for byte) and the response first given; a
// repeat with the same fingerprint gets that response back and changes
// nothing, another fingerprint is a conflict. A receipt is written in the
// same transaction as the effect it reports and never changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orchestrator/task_contract.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/json/json.h"

namespace qor::orchestrator {

inline constexpr std::string_view kCancellationCommandKind = "task.requestCancellation";

enum class CancellationOutcome { requested, already_requested, already_terminal };

// The cancellation command's response, kept as its receipt.
struct StoredCancellationResult {
  std::string task_id;
  std::uint64_t revision = 0;   // the task's revision after the command
  TaskState state = TaskState::queued;
  CancellationOutcome outcome = CancellationOutcome::requested;

  bool operator==(const StoredCancellationResult&) const = default;
};

// Compact JSON: {"taskId":…,"revision":…,"state":…,"outcome":…}.
std::string write_stored_cancellation_result(const StoredCancellationResult& result);
// Reads one whole JSON text: the object form (members in any order, unknown
// members skipped) or the four-element array form. A missing or repeated
// member, another type, or a state or outcome outside its words: Json.
TaskStoreResult<StoredCancellationResult> read_stored_cancellation_result(std::string_view text);
// "requested", "already_requested" or "already_terminal".
std::string_view cancellation_outcome_word(CancellationOutcome outcome);

struct CommandAcceptance {
  struct Inserted { StoredTask task; TaskEvent event; };
  struct Replayed { std::string task_id; support::json::Value response; };
  std::variant<Inserted, Replayed> value;
};

struct CancellationCommandResult {
  // `event` is present only for the outcome `requested`.
  struct Recorded { StoredCancellationResult result; std::optional<TaskEvent> event; };
  struct Replayed { StoredCancellationResult result; };
  std::variant<Recorded, Replayed> value;
};

struct IdempotencyReceipt {
  std::string idempotency_key;
  std::string request_fingerprint;
  std::string task_id;
  bool operator==(const IdempotencyReceipt&) const = default;
};

// Creates the task, its accepted event and the receipt (`receipt` stored as
// compact JSON, created_at the task's) in one transaction, or replays an
// earlier acceptance of (kind, key). Another fingerprint under that key:
// IdempotencyConflict. An empty key is refused (CorruptValue {"idempotency
// key", ""}): receipts are permanent, and one empty key would make every
// later keyless command a conflict. Any failure leaves the journal as it was.
TaskStoreResult<CommandAcceptance> task_store_accept_idempotent_command(
    SqliteTaskStore& store, std::string_view command_kind, std::string_view idempotency_key,
    std::string_view request_fingerprint, const NewTask& task, const support::json::Value& receipt);

// The whole cancellation command in one transaction: replays the receipt of
// `idempotency_key`, or records a request on the task (outcome requested,
// revision + 1, one cancel_requested event whose payload names the command
// and the observed revision when given), or reports it already requested or
// already terminal; then stores the receipt. The task's state never changes
// here. Unknown task: UnknownTask, no receipt. An empty key means the caller
// has no command id: the command is carried out without receipt lookup or
// receipt, and the event payload has no commandId.
TaskStoreResult<CancellationCommandResult> task_store_request_cancellation(
    SqliteTaskStore& store, std::string_view idempotency_key, std::string_view request_fingerprint,
    std::string_view task_id, std::optional<std::uint64_t> observed_revision, std::string_view now);

// The receipts of one command kind, ordered by key.
TaskStoreResult<std::vector<IdempotencyReceipt>> task_store_list_idempotency_keys(
    SqliteTaskStore& store, std::string_view command_kind);

// The receipt under which a command of `command_kind` created `task_id`: its
// stored response, or none when no such receipt exists. A stored response
// that is not valid JSON: Json.
TaskStoreResult<std::optional<support::json::Value>> task_store_find_task_receipt(SqliteTaskStore& store,
                                                                                  std::string_view command_kind,
                                                                                  std::string_view task_id);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::CancellationOutcome> {
  static constexpr std::string_view names[] = {"requested", "already_requested", "already_terminal"};
};

template <>
struct Record<orchestrator::StoredCancellationResult> {
  static constexpr std::string_view name = "StoredCancellationResult";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<orchestrator::StoredCancellationResult>& members();
};

}  // namespace qor::codec
