#pragma once
// The download event journal: the facts the desktop shell reports about each
// library download, appended to download_events and folded in journal order
// into the download's state under fixed sequence rules (an attempt starts,
// progresses, may be interrupted, resumed or restarted up to three attempts,
// and ends completed, cancelled or failed).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

enum class DownloadEventKind { started, progress, interrupted, completed, cancelled, failed };
// "started", "progress", ... as stored in the kind column.
std::string_view download_event_kind_word(DownloadEventKind k);
// "Started", "Progress", ... as used in messages.
std::string_view download_event_kind_text(DownloadEventKind k);

enum class DownloadFailureKind { policy, unknown };
std::string_view download_failure_kind_word(DownloadFailureKind k);

// One reported fact, as the wire layer has read it.
struct DownloadEventV01 {
  std::string schema_version = "0.1";
  std::string download_id;
  std::uint32_t attempt = 1;
  DownloadEventKind kind = DownloadEventKind::started;
  std::string source_url;
  std::optional<std::string> initiated_from_page_url;
  std::optional<std::vector<std::string>> url_chain;
  std::optional<std::string> suggested_file_name;
  std::optional<std::string> stored_path;
  std::optional<std::uint64_t> expected_bytes;
  std::optional<std::uint64_t> received_bytes;
  bool resumable = false;
  std::optional<DownloadFailureKind> failure_kind;
  std::string occurred_at;
};

// One journal row as read back.
struct StoredDownloadEvent {
  std::int64_t event_id = 0;
  std::string download_id;
  std::uint32_t attempt = 0;
  DownloadEventKind kind = DownloadEventKind::started;
  std::string source_url;
  std::optional<std::string> initiated_from_page_url;
  std::optional<std::vector<std::string>> url_chain;
  std::optional<std::string> suggested_file_name;
  std::optional<std::string> stored_path;
  std::optional<std::uint64_t> expected_bytes;
  std::optional<std::uint64_t> received_bytes;
  bool resumable = false;
  std::optional<DownloadFailureKind> failure_kind;
  std::string occurred_at;
  friend bool operator==(const StoredDownloadEvent&, const StoredDownloadEvent&) = default;
};

struct AppendedDownloadEvent {
  StoredDownloadEvent event;
  bool already_present = false;
};

enum class DownloadPhase { queued, downloading, interrupted, transfer_done, cancelled, failed };
// "Queued", "Downloading", "Interrupted", "TransferDone", "Cancelled", "Failed".
std::string_view download_phase_text(DownloadPhase p);

struct DownloadState {
  std::string download_id;
  DownloadPhase phase = DownloadPhase::queued;
  std::uint32_t attempt = 0;
  bool attempt_begun = false;
  bool resumable = false;
  std::optional<std::uint64_t> received_bytes;
  std::optional<std::uint64_t> expected_bytes;
  std::optional<std::string> stored_path;
  friend bool operator==(const DownloadState&, const DownloadState&) = default;
};

struct CompletedTransfer {
  std::string staging_key;  // "stg1:<download id>:<occurred_at of the completed event>"
  std::string download_id;
  std::string stored_path;
  std::string source_url;              // of the first event
  std::vector<std::string> url_chain;  // of the first event
  std::optional<std::string> suggested_file_name;
  std::uint64_t received_bytes = 0;
  friend bool operator==(const CompletedTransfer&, const CompletedTransfer&) = default;
};

struct DownloadEventError {
  struct UnsupportedSchema {
    std::string schema_version;
  };
  struct Store {
    BdlError error;
  };
  struct Terminal {
    std::string download_id;
    DownloadPhase phase;
  };
  struct Illegal {
    std::string download_id;
    DownloadEventKind kind;
    std::string_view reason;  // a fixed sentence with static storage
  };
  std::variant<UnsupportedSchema, Store, Terminal, Illegal> value;

  // "unsupported download event schema version 0.2", the store's text,
  // "download <id> is already terminal (Cancelled); no event may extend it",
  // "download <id>: Started event is illegal here: <reason>".
  std::string message() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value);
  }
};

template <class T>
using DownloadResult = std::expected<T, DownloadEventError>;

struct DownloadEventOutcome {
  enum class Kind { recorded, duplicate };
  Kind kind = Kind::recorded;
  DownloadState state;
};

// Checks the event's own fields (InvalidEvent "schema version", "download
// id", "attempt", "source url or timestamp"; CorruptValue "expected bytes" /
// "received bytes" above the signed 64-bit range) and inserts one row. When
// the same event (download, attempt, kind, occurred_at) is already stored,
// returns that row with already_present set and writes nothing.
BdlResult<AppendedDownloadEvent> append_download_event(BdlStore& store, const DownloadEventV01& event);

// The download's rows ordered by attempt, then event id, on a connection the
// caller has locked. A stored value outside its reader's rule is
// CorruptValue ("attempt", "expected bytes", "received bytes", "download
// event kind", "download failure kind"); a url chain that is not a JSON array
// of strings is the JSON failure.
BdlResult<std::vector<StoredDownloadEvent>> read_download_history(support::sqlite::Database& db,
                                                                  std::string_view download_id);
// read_download_history under the store's lock.
BdlResult<std::vector<StoredDownloadEvent>> load_download_history(BdlStore& store, std::string_view download_id);

// Folds a history in the given order; the first event that breaks the rules
// ends it with Illegal. An empty history is the Queued start state.
DownloadResult<DownloadState> validate_download_history(std::string_view download_id,
                                                        const std::vector<StoredDownloadEvent>& history);

// Checks a new event against the stored history and appends it. The same
// event again is Duplicate with the current state and writes nothing; a
// download in a final phase is Terminal; an event out of sequence is Illegal.
DownloadResult<DownloadEventOutcome> record_download_event(BdlStore& store, const DownloadEventV01& event);

// None when the download has no events, else its folded state.
DownloadResult<std::optional<DownloadState>> get_download_state(BdlStore& store, std::string_view download_id);

// The finished transfer when the download folds to TransferDone, else none.
DownloadResult<std::optional<CompletedTransfer>> completed_transfer(BdlStore& store, std::string_view download_id);

// The transfer described by an already folded TransferDone history (its last
// completed event and its first event); none when it holds no completed event.
std::optional<CompletedTransfer> completed_transfer_of(std::string_view download_id,
                                                       const std::vector<StoredDownloadEvent>& history);

}  // namespace qor::bdl
