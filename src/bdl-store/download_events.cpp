/*
 * Stores download events as rows of an SQLite table and works out a download's state by replaying
 * its rows; no folded state is kept between calls. Recording an event loads the history, folds it,
 * tests the new event against the result, inserts it and folds once more with the new row at the
 * end. Sequence rules live in the fold and in check_new_event, while field checks and the lookup
 * of an already stored row live in append_download_event. Loading and appending each take the
 * store's lock themselves, so code that already holds it reads through read_download_history.
 */
#include "bdl-store/download_events.h"

#include <fmt/format.h>

#include <limits>

#include "support/codec/codec.h"
#include "support/sqlite/rows.h"
#include "support/text.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

using K = DownloadEventKind;
using P = DownloadPhase;

constexpr std::string_view kCompletedFields =
    "the frozen schema requires storedPath and receivedBytes on download.completed";
constexpr std::string_view kAfterTerminal = "history holds events after a terminal fact";
constexpr std::string_view kAttemptMismatch = "event attempt does not match the running attempt";
// The fold reports this wording for a stored history, while check_new_event uses the slightly
// different kFreshAttemptNew for an incoming event. The tests compare refusal texts exactly, so
// the two are not interchangeable.
constexpr std::string_view kFreshAttemptHistory =
    "a fresh attempt only follows an interruption or a failure inside the attempt bound";
constexpr std::string_view kFreshAttemptNew =
    "a fresh attempt only follows an interruption or failure within the attempt bound";
constexpr std::string_view kFirstAttempt = "the first attempt must be 1";
constexpr std::string_view kProgressWithoutStart = "progress without a started event";
constexpr std::string_view kInterruptionOnlyActive = "interruption only interrupts an active transfer";
constexpr std::string_view kCompletionOnlyActive = "completion only concludes an active or resumed transfer";
constexpr std::string_view kProgressAfterEnd = "progress after the transfer concluded";

constexpr std::uint32_t kMaxAttempts = 3;
// SQLite integers are signed 64-bit. A larger count would turn negative when cast for binding, and
// read_bytes would then reject the row as corrupt.
constexpr std::uint64_t kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// read_event_row searches this list to turn a stored word back into a kind. A kind left out of it
// could still be written, but its rows would read back as corrupt.
constexpr K kKinds[] = {K::started, K::progress, K::interrupted, K::completed, K::cancelled, K::failed};

DownloadEventError illegal(std::string_view id, K kind, std::string_view reason) {
  return DownloadEventError{DownloadEventError::Illegal{std::string(id), kind, reason}};
}
DownloadEventError store_error(BdlError e) { return DownloadEventError{DownloadEventError::Store{std::move(e)}}; }

// A path made up only of blanks counts as missing, just like an absent one.
bool has_stored_path(const std::optional<std::string>& p) { return p && !support::is_blank(*p); }

// Tests only the number, so callers check the phase themselves. With attempt 2 running, 3 is
// allowed and 2 or 4 is not; with attempt 3 running, 4 is the next number but exceeds the bound.
bool fresh_attempt_allowed(const DownloadState& s, std::uint32_t attempt) {
  return attempt == s.attempt + 1 && attempt <= kMaxAttempts;
}

// Keeps three results apart: a column that can't be read is a database error, NULL is a successful
// empty optional, and a negative number is a corrupt value named after `field`.
BdlResult<std::optional<std::uint64_t>> read_bytes(const sq::Statement& st, int col, const char* field) {
  auto v = st.get_optional_int64(col);
  if (!v) return std::unexpected(database_error(v.error()));
  if (!*v) return std::optional<std::uint64_t>{};
  if (**v < 0) return std::unexpected(corrupt_value(field, std::to_string(**v)));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**v));
}

// Column numbers follow the SELECT list of kHistorySql, with 9 and 10 read further down through
// read_bytes. Reordering or inserting a column there means renumbering here.
BdlResult<StoredDownloadEvent> read_event_row(const sq::Statement& st) {
  StoredDownloadEvent e;
  auto id = st.get_int64(0);
  auto download = st.get_text(1);
  auto attempt = st.get_int64(2);
  auto kind = st.get_text(3);
  auto source = st.get_text(4);
  auto page = st.get_optional_text(5);
  auto chain = st.get_optional_text(6);
  auto name = st.get_optional_text(7);
  auto stored = st.get_optional_text(8);
  auto resumable = st.get_int64(11);
  auto failure = st.get_optional_text(12);
  auto at = st.get_text(13);
  if (!id) return std::unexpected(database_error(id.error()));
  if (!attempt) return std::unexpected(database_error(attempt.error()));
  if (!resumable) return std::unexpected(database_error(resumable.error()));
  // Every result is tested for an error before it is dereferenced below. The loops group the
  // results by type because a braced list of pointers needs one common type.
  for (auto* r : {&download, &kind, &source, &at}) {
    if (!*r) return std::unexpected(database_error(r->error()));
  }
  for (auto* r : {&page, &chain, &name, &stored, &failure}) {
    if (!*r) return std::unexpected(database_error(r->error()));
  }
  // Must come before the cast to 32 bits below, which would otherwise wrap: 4294967297 would
  // become attempt 1. Zero passes here, although append_download_event refuses to write it.
  if (*attempt < 0 || *attempt > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(corrupt_value("attempt", std::to_string(*attempt)));
  }
  auto expected = read_bytes(st, 9, "expected bytes");
  if (!expected) return std::unexpected(expected.error());
  auto received = read_bytes(st, 10, "received bytes");
  if (!received) return std::unexpected(received.error());
  bool known_kind = false;
  for (K k : kKinds) {
    if (download_event_kind_word(k) == *kind) {
      e.kind = k;
      known_kind = true;
    }
  }
  if (!known_kind) return std::unexpected(corrupt_value("download event kind", *kind));
  // NULL leaves failure_kind empty. A word other than these two is an error and is not folded into
  // unknown, so a new failure kind needs a branch here as well as in download_failure_kind_word.
  if (*failure) {
    if (**failure == "policy") {
      e.failure_kind = DownloadFailureKind::policy;
    } else if (**failure == "unknown") {
      e.failure_kind = DownloadFailureKind::unknown;
    } else {
      return std::unexpected(corrupt_value("download failure kind", **failure));
    }
  }
  // The chain is kept as JSON text in one column. Valid JSON with the wrong element type, such as
  // [1], fails here and makes the whole row unreadable.
  if (*chain) {
    auto list = codec::decode_text<std::vector<std::string>>(**chain);
    if (!list) return std::unexpected(json_error(list.error().message));
    e.url_chain = std::move(*list);
  }
  e.event_id = *id;
  e.download_id = std::move(*download);
  e.attempt = static_cast<std::uint32_t>(*attempt);
  e.source_url = std::move(*source);
  e.initiated_from_page_url = std::move(*page);
  e.suggested_file_name = std::move(*name);
  e.stored_path = std::move(*stored);
  e.expected_bytes = *expected;
  e.received_bytes = *received;
  e.resumable = *resumable != 0;
  e.occurred_at = std::move(*at);
  return e;
}

// Builds the row from the event just inserted, without reading it back. The values are positional,
// so their order must match the members of StoredDownloadEvent; neighbours of the same type could
// be swapped without a compile error.
StoredDownloadEvent as_stored(const DownloadEventV01& n, std::int64_t event_id) {
  return StoredDownloadEvent{event_id,         n.download_id,         n.attempt,
                             n.kind,           n.source_url,          n.initiated_from_page_url,
                             n.url_chain,      n.suggested_file_name, n.stored_path,
                             n.expected_bytes, n.received_bytes,      n.resumable,
                             n.failure_kind,   n.occurred_at};
}

// The checks a new event must pass against the folded state (beyond the
// fold's own), giving the reason of the refusal or none.
std::optional<DownloadEventError> check_new_event(const DownloadState& s, const DownloadEventV01& n) {
  // A cancelled download accepts nothing more. A failed one accepts only the start of the next
  // attempt, and only if an attempt had begun: a failure in attempt 1 lets started 2 through,
  // while a failure in attempt 3, or one recorded before any start, is final.
  if (s.phase == P::cancelled || s.phase == P::failed) {
    if (s.phase == P::failed && s.attempt_begun && n.kind == K::started && fresh_attempt_allowed(s, n.attempt)) {
      return std::nullopt;
    }
    return DownloadEventError{DownloadEventError::Terminal{n.download_id, s.phase}};
  }
  // The field check comes first, so a completion without a path or byte count gets that reason
  // even when its phase or attempt is wrong too.
  if (n.kind == K::completed) {
    if (!has_stored_path(n.stored_path) || !n.received_bytes) return illegal(n.download_id, n.kind, kCompletedFields);
    if (!s.attempt_begun) return illegal(n.download_id, n.kind, kCompletionOnlyActive);
    if (n.attempt != s.attempt) return illegal(n.download_id, n.kind, kAttemptMismatch);
    if (s.phase != P::downloading && s.phase != P::interrupted) {
      return illegal(n.download_id, n.kind, kCompletionOnlyActive);
    }
    return std::nullopt;
  }
  // A new start is accepted only from interrupted at this point, since a restart after a failure
  // has already returned above.
  if (s.attempt_begun) {
    if (n.kind == K::started) {
      if (s.phase != P::interrupted || !fresh_attempt_allowed(s, n.attempt)) {
        return illegal(n.download_id, n.kind, kFreshAttemptNew);
      }
      return std::nullopt;
    }
    if (n.attempt != s.attempt) return illegal(n.download_id, n.kind, kAttemptMismatch);
    // Progress is also accepted while interrupted: it resumes the same attempt without another
    // started event.
    if (n.kind == K::progress && s.phase != P::downloading && s.phase != P::interrupted) {
      return illegal(n.download_id, n.kind, kProgressAfterEnd);
    }
    if (n.kind == K::interrupted && s.phase != P::downloading) {
      return illegal(n.download_id, n.kind, kInterruptionOnlyActive);
    }
    // What gets this far is progress or an interruption in a fitting phase, or a cancelled or
    // failed event of the running attempt, which has no phase condition.
    return std::nullopt;
  }
  // No attempt has begun, so only a start numbered 1, a cancellation or a failure can open the
  // history. The last two fall to the default case.
  switch (n.kind) {
    case K::started:
      if (n.attempt != 1) return illegal(n.download_id, n.kind, kFirstAttempt);
      return std::nullopt;
    case K::progress:
      return illegal(n.download_id, n.kind, kProgressWithoutStart);
    case K::interrupted:
      return illegal(n.download_id, n.kind, kInterruptionOnlyActive);
    default:
      return std::nullopt;
  }
}

// The fold depends on this order: attempts ascending, then event_id within an attempt. occurred_at
// has no influence on it.
constexpr std::string_view kHistorySql =
    "SELECT event_id, download_id, attempt, kind, source_url, initiated_from_page_url, url_chain, "
    "suggested_file_name, stored_path, expected_bytes, received_bytes, resumable, failure_kind, occurred_at "
    "FROM download_events WHERE download_id = ?1 ORDER BY attempt, event_id";

}  // namespace

// Indexed by the enum's value, so the table must keep the order of DownloadEventKind. These words
// are written to the kind column and matched again by read_event_row; changing one makes rows
// already stored with it unreadable.
std::string_view download_event_kind_word(DownloadEventKind k) {
  static constexpr std::string_view words[] = {"started",   "progress",  "interrupted",
                                               "completed", "cancelled", "failed"};
  return words[static_cast<int>(k)];
}

std::string_view download_event_kind_text(DownloadEventKind k) {
  static constexpr std::string_view texts[] = {"Started",   "Progress",  "Interrupted",
                                               "Completed", "Cancelled", "Failed"};
  return texts[static_cast<int>(k)];
}

// read_event_row compares against the same two words, so both places must change together.
std::string_view download_failure_kind_word(DownloadFailureKind k) {
  return k == DownloadFailureKind::policy ? "policy" : "unknown";
}

// Indexed by the enum's value, in the order of DownloadPhase. These texts end up in the Terminal
// refusal message.
std::string_view download_phase_text(DownloadPhase p) {
  static constexpr std::string_view texts[] = {"Queued",       "Downloading", "Interrupted",
                                               "TransferDone", "Cancelled",   "Failed"};
  return texts[static_cast<int>(p)];
}

// Illegal is taken as whatever remains after the other three alternatives. A further alternative
// needs its own branch before that point, or std::get throws std::bad_variant_access.
std::string DownloadEventError::message() const {
  if (auto* e = std::get_if<UnsupportedSchema>(&value)) {
    return "unsupported download event schema version " + e->schema_version;
  }
  if (auto* e = std::get_if<Store>(&value)) return e->error.message();
  if (auto* e = std::get_if<Terminal>(&value)) {
    return fmt::format("download {} is already terminal ({}); no event may extend it", e->download_id,
                       download_phase_text(e->phase));
  }
  const auto& e = std::get<Illegal>(value);
  return fmt::format("download {}: {} event is illegal here: {}", e.download_id, download_event_kind_text(e.kind),
                     e.reason);
}

// A single unreadable row fails the whole call, and the rows collected before it are dropped, so a
// caller never folds a partial history.
BdlResult<std::vector<StoredDownloadEvent>> read_download_history(sq::Database& db, std::string_view download_id) {
  auto st = prepare_bound(db, kHistorySql, {download_id});
  if (!st) return std::unexpected(st.error());
  std::vector<StoredDownloadEvent> out;
  auto done = sq::visit_rows<>(*st, database_error, [&]() -> BdlResult<void> {
    auto e = read_event_row(*st);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

BdlResult<std::vector<StoredDownloadEvent>> load_download_history(BdlStore& store, std::string_view download_id) {
  auto conn = store.lock();
  return read_download_history(conn.get(), download_id);
}

// Applies no sequence rules: an event in the wrong order would be inserted, so the history must be
// checked first, as record_download_event does.
BdlResult<AppendedDownloadEvent> append_download_event(BdlStore& store, const DownloadEventV01& n) {
  if (n.schema_version != "0.1") return std::unexpected(invalid_event("schema version"));
  if (support::is_blank(n.download_id)) return std::unexpected(invalid_event("download id"));
  if (n.attempt == 0) return std::unexpected(invalid_event("attempt"));
  if (support::is_blank(n.source_url) || support::is_blank(n.occurred_at)) {
    return std::unexpected(invalid_event("source url or timestamp"));
  }
  std::optional<std::string> chain;
  if (n.url_chain) chain = codec::encode_text(*n.url_chain);
  auto conn = store.lock();
  auto& db = conn.get();
  if (n.expected_bytes && *n.expected_bytes > kMaxBytes) {
    return std::unexpected(corrupt_value("expected bytes", std::to_string(*n.expected_bytes)));
  }
  if (n.received_bytes && *n.received_bytes > kMaxBytes) {
    return std::unexpected(corrupt_value("received bytes", std::to_string(*n.received_bytes)));
  }
  std::optional<std::string> failure;
  if (n.failure_kind) failure = std::string(download_failure_kind_word(*n.failure_kind));
  // The cast can't change the value because both counts were compared with kMaxBytes above. An
  // absent count is bound as NULL and not as 0, and read_bytes keeps that difference.
  auto bind_i64 = [](const std::optional<std::uint64_t>& v) -> SqlParam {
    if (!v) return SqlParam(std::nullopt);
    return SqlParam(static_cast<std::int64_t>(*v));
  };
  // event_id is left out so that the database assigns it. The list of values must stay in the
  // order of the named columns.
  auto ins =
      execute(db,
              "INSERT INTO download_events (download_id, attempt, kind, source_url, initiated_from_page_url, "
              "url_chain, suggested_file_name, stored_path, expected_bytes, received_bytes, resumable, "
              "failure_kind, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
              {n.download_id, static_cast<std::int64_t>(n.attempt), download_event_kind_word(n.kind), n.source_url,
               n.initiated_from_page_url, chain, n.suggested_file_name, n.stored_path, bind_i64(n.expected_bytes),
               bind_i64(n.received_bytes), std::int64_t{n.resumable ? 1 : 0}, failure, n.occurred_at});
  // The row id is read while `conn` still holds the store's lock, so no other insert made under
  // that lock can come between.
  if (ins) return AppendedDownloadEvent{as_stored(n, db.last_insert_rowid()), false};
  const auto& err = ins.error();
  // SQLite's extended result codes carry the primary code in their low byte: a unique violation is
  // 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Without the mask it would be taken for an
  // ordinary database failure.
  if (!err.is<BdlError::Database>() || (err.as<BdlError::Database>().error.code & 0xff) != SQLITE_CONSTRAINT) {
    return std::unexpected(err);
  }
  // Reads on the connection already locked here; load_download_history would ask for the lock a
  // second time.
  auto history = read_download_history(db, n.download_id);
  if (!history) return std::unexpected(history.error());
  // A constraint failure alone doesn't prove a duplicate, so the row is looked up by its identity.
  // Other fields are not compared: the caller gets the stored row, even if the new event carried,
  // say, a different byte count. Without a match the result is an error.
  for (auto& e : *history) {
    if (e.attempt == n.attempt && e.kind == n.kind && e.occurred_at == n.occurred_at) {
      return AppendedDownloadEvent{std::move(e), true};
    }
  }
  return std::unexpected(invalid_event("duplicate event not found under its own identity"));
}

DownloadResult<DownloadState> validate_download_history(std::string_view download_id,
                                                        const std::vector<StoredDownloadEvent>& history) {
  DownloadState s;
  s.download_id = std::string(download_id);
  for (const auto& e : history) {
    if (e.kind == K::completed && (!has_stored_path(e.stored_path) || !e.received_bytes)) {
      return std::unexpected(illegal(download_id, e.kind, kCompletedFields));
    }
    if (s.phase == P::cancelled || s.phase == P::failed) {
      const bool restart =
          s.phase == P::failed && s.attempt_begun && e.kind == K::started && fresh_attempt_allowed(s, e.attempt);
      if (!restart) return std::unexpected(illegal(download_id, e.kind, kAfterTerminal));
    }
    // A started event is exempt because it carries the next number, which is tested in its own
    // case below.
    if (s.attempt_begun && e.kind != K::started && e.attempt != s.attempt) {
      return std::unexpected(illegal(download_id, e.kind, kAttemptMismatch));
    }
    switch (e.kind) {
      case K::started:
        if (s.attempt_begun) {
          if ((s.phase != P::interrupted && s.phase != P::failed) || !fresh_attempt_allowed(s, e.attempt)) {
            return std::unexpected(illegal(download_id, e.kind, kFreshAttemptHistory));
          }
        } else if (e.attempt != 1) {
          return std::unexpected(illegal(download_id, e.kind, kFirstAttempt));
        }
        // A start replaces the path and both byte counts even when it has none, so nothing of the
        // previous attempt carries over. If attempt 1 had a stored path and attempt 2 starts
        // without one, the state has no path.
        s.attempt = e.attempt;
        s.attempt_begun = true;
        s.phase = P::downloading;
        s.stored_path = e.stored_path;
        s.expected_bytes = e.expected_bytes;
        s.received_bytes = e.received_bytes;
        break;
      // Moves an interrupted transfer back to downloading under the same attempt number. The
      // received count is replaced, not added to, and becomes empty if the event has none.
      case K::progress:
        if (!s.attempt_begun) return std::unexpected(illegal(download_id, e.kind, kProgressWithoutStart));
        s.phase = P::downloading;
        s.received_bytes = e.received_bytes;
        break;
      case K::interrupted:
        if (!s.attempt_begun || s.phase != P::downloading) {
          return std::unexpected(illegal(download_id, e.kind, kInterruptionOnlyActive));
        }
        s.phase = P::interrupted;
        s.received_bytes = e.received_bytes;
        break;
      case K::completed:
        if (!s.attempt_begun || (s.phase != P::downloading && s.phase != P::interrupted)) {
          return std::unexpected(illegal(download_id, e.kind, kCompletionOnlyActive));
        }
        s.phase = P::transfer_done;
        s.received_bytes = e.received_bytes;
        break;
      // Either one may come before any start. attempt_begun then stays false, which is what later
      // keeps such a failure from being restarted.
      case K::cancelled:
      case K::failed:
        s.phase = e.kind == K::cancelled ? P::cancelled : P::failed;
        if (s.attempt_begun) s.received_bytes = e.received_bytes;
        break;
    }
    // resumable follows the latest event, whereas a path or expected size stays until an event
    // brings a new one.
    s.resumable = e.resumable;
    if (e.stored_path) s.stored_path = e.stored_path;
    if (e.expected_bytes) s.expected_bytes = e.expected_bytes;
  }
  return s;
}

// Tests the schema version before touching the store, so the caller gets UnsupportedSchema and not
// the invalid event error that the append would give.
DownloadResult<DownloadEventOutcome> record_download_event(BdlStore& store, const DownloadEventV01& n) {
  if (n.schema_version != "0.1") {
    return std::unexpected(DownloadEventError{DownloadEventError::UnsupportedSchema{n.schema_version}});
  }
  auto history = load_download_history(store, n.download_id);
  if (!history) return std::unexpected(store_error(history.error()));
  // Looked up before any sequence rule, so repeating a stored event is reported as a duplicate
  // even if the download has since ended or moved on. The state returned is the one after the
  // whole history, not after the repeated event.
  for (const auto& e : *history) {
    if (e.attempt == n.attempt && e.kind == n.kind && e.occurred_at == n.occurred_at) {
      auto s = validate_download_history(n.download_id, *history);
      if (!s) return std::unexpected(s.error());
      return DownloadEventOutcome{DownloadEventOutcome::Kind::duplicate, std::move(*s)};
    }
  }
  auto s = validate_download_history(n.download_id, *history);
  if (!s) return std::unexpected(s.error());
  // Runs before the insert, so a refused event leaves no row behind.
  if (auto refused = check_new_event(*s, n)) return std::unexpected(std::move(*refused));
  auto appended = append_download_event(store, n);
  if (!appended) return std::unexpected(store_error(appended.error()));
  // An accepted event belongs to the running attempt, starts the next one or opens an empty
  // history. The end is therefore where a fresh read, ordered by attempt and event id, would place
  // it.
  history->push_back(std::move(appended->event));
  auto after = validate_download_history(n.download_id, *history);
  if (!after) return std::unexpected(after.error());
  return DownloadEventOutcome{DownloadEventOutcome::Kind::recorded, std::move(*after)};
}

DownloadResult<std::optional<DownloadState>> get_download_state(BdlStore& store, std::string_view download_id) {
  auto history = load_download_history(store, download_id);
  if (!history) return std::unexpected(store_error(history.error()));
  // An empty history would fold to the queued state, so this return is what lets a caller tell an
  // unknown download apart.
  if (history->empty()) return std::optional<DownloadState>{};
  auto s = validate_download_history(download_id, *history);
  if (!s) return std::unexpected(s.error());
  return std::optional<DownloadState>(std::move(*s));
}

// Doesn't check the history itself. In a folded history a completed event has a path and a byte
// count, so the empty path and 0 used as fallbacks matter only for one that was never folded.
// Source and chain come from the first event, even if a later attempt used another address; the
// file name comes from the completed event.
std::optional<CompletedTransfer> completed_transfer_of(std::string_view download_id,
                                                       const std::vector<StoredDownloadEvent>& history) {
  const StoredDownloadEvent* done = nullptr;
  for (const auto& e : history) {
    if (e.kind == K::completed) done = &e;
  }
  if (!done || history.empty()) return std::nullopt;
  const auto& first = history.front();
  return CompletedTransfer{fmt::format("stg1:{}:{}", download_id, done->occurred_at),
                           std::string(download_id),
                           done->stored_path.value_or(""),
                           first.source_url,
                           first.url_chain.value_or(std::vector<std::string>{}),
                           done->suggested_file_name,
                           done->received_bytes.value_or(0)};
}

DownloadResult<std::optional<CompletedTransfer>> completed_transfer(BdlStore& store, std::string_view download_id) {
  auto history = load_download_history(store, download_id);
  if (!history) return std::unexpected(store_error(history.error()));
  auto s = validate_download_history(download_id, *history);
  if (!s) return std::unexpected(s.error());
  // An unknown download folds to queued and so gives none here, not an error. A completed event in
  // the history is not enough either: the phase after the last event decides.
  if (s->phase != P::transfer_done) return std::optional<CompletedTransfer>{};
  return completed_transfer_of(download_id, *history);
}

}  // namespace qor::bdl
