/*
 * Keeps one row per SHA-256 identity in local_artifacts and moves it through a small inspection
 * state machine. The store-level functions take the lock, begin a write transaction, hand the work
 * to their `_in` counterparts and commit only when those wrote something. The `_in` functions
 * read, decide, write and read back in separate statements, so they rely on the caller's lock and
 * transaction to keep the row from changing in between. Rows reach callers through
 * read_local_artifact alone, so its checks on stored values apply to fresh writes as well.
 */
#include "bdl-store/artifacts.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// A broken invariant of the store's own transaction: nothing sensible can follow.
[[noreturn]] void invariant_broken(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  // abort runs no destructors, so a transaction open at this point is never committed.
  std::abort();
}

// The whole state machine. Admitted and rejected are final, and no state may move to itself, so
// repeating a verdict is refused rather than ignored. Inspected to admitted is true, while
// untrusted to admitted is false because inspection cannot be skipped.
bool allowed(ArtifactInspectionState from, ArtifactInspectionState to) {
  using S = ArtifactInspectionState;
  switch (from) {
    case S::untrusted:
      return to == S::inspected || to == S::rejected;
    case S::inspected:
      return to == S::admitted || to == S::rejected;
    case S::admitted:
    case S::rejected:
      return false;
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new state is not handled.
  return false;
}

// A verdict that its own words refuse, whatever the row holds.
std::optional<BdlError> verdict_refusal(ArtifactInspectionState to, const std::optional<std::string>& reason) {
  // Only the presence of a reason counts, not its content: an empty string passes as a reason
  // here.
  if (to == ArtifactInspectionState::rejected && !reason) {
    return invalid_event("rejection without a reason is not an honest verdict");
  }
  if (to != ArtifactInspectionState::rejected && reason) {
    return invalid_event("rejection reason only applies to rejections");
  }
  return std::nullopt;
}

// Turns a SQLite-layer result into the store's own error type so callers can pass the error
// straight on. The result is taken by value so that its value or error can be moved out.
template <class T>
BdlResult<T> lift(sq::Result<T> r) {
  if (!r) return std::unexpected(database_error(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

// These words are what the inspection_state column holds, so changing one makes existing rows
// unreadable to parse_inspection_state. The INSERT in register_local_artifact_in spells
// 'untrusted' itself and must stay in step.
std::string_view inspection_state_word(ArtifactInspectionState s) {
  switch (s) {
    case ArtifactInspectionState::untrusted:
      return "untrusted";
    case ArtifactInspectionState::inspected:
      return "inspected";
    case ArtifactInspectionState::admitted:
      return "admitted";
    case ArtifactInspectionState::rejected:
      return "rejected";
  }
  return "untrusted";
}

BdlResult<ArtifactInspectionState> parse_inspection_state(std::string_view text) {
  // Searching through inspection_state_word keeps both directions in agreement. A new state must
  // also be added to this list, or its rows would be reported as corrupt.
  for (auto s : {ArtifactInspectionState::untrusted, ArtifactInspectionState::inspected,
                 ArtifactInspectionState::admitted, ArtifactInspectionState::rejected}) {
    if (inspection_state_word(s) == text) return s;
  }
  return std::unexpected(corrupt_value("artifact inspection state", std::string(text)));
}

bool is_artifact_identity(std::string_view text) {
  // 71 is the 7 characters of the prefix plus 64 digits. An identity with 63 digits has length 70
  // and fails before a digit is looked at.
  if (text.size() != 71 || text.substr(0, 7) != "sha256:") return false;
  for (char c : text.substr(7)) {
    // Uppercase digits are refused so that one content has one spelling, and therefore one row
    // key.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The column order of the SELECT must match the indexes 0 to 7 used below.
BdlResult<std::optional<LocalArtifact>> read_local_artifact(sq::Database& db, std::string_view artifact_sha256) {
  auto st = prepare_bound(db,
                          "SELECT artifact_sha256, size_bytes, suggested_file_name, inspection_state, "
                          "rejection_reason, inspected_at, download_id, first_seen_at "
                          "FROM local_artifacts WHERE artifact_sha256 = ?1",
                          {artifact_sha256});
  if (!st) return std::unexpected(st.error());
  auto row = lift(st->step());
  if (!row) return std::unexpected(row.error());
  // A missing row is a success holding an empty optional. Registration takes it as leave to
  // insert, a verdict turns it into UnknownArtifact.
  if (!*row) return std::optional<LocalArtifact>{};
  LocalArtifact a;
  auto id = lift(st->get_text(0));
  auto size = lift(st->get_int64(1));
  auto name = lift(st->get_optional_text(2));
  auto state = lift(st->get_text(3));
  auto reason = lift(st->get_optional_text(4));
  auto at = lift(st->get_optional_text(5));
  auto download = lift(st->get_optional_text(6));
  auto first = lift(st->get_text(7));
  // Reports the first failed column in SELECT order. The results may be dereferenced only after
  // this loop has passed.
  for (const BdlError* e :
       {id ? nullptr : &id.error(), size ? nullptr : &size.error(), name ? nullptr : &name.error(),
        state ? nullptr : &state.error(), reason ? nullptr : &reason.error(), at ? nullptr : &at.error(),
        download ? nullptr : &download.error(), first ? nullptr : &first.error()}) {
    if (e) return std::unexpected(*e);
  }
  // Must come before the cast to unsigned, which would turn -3 into 18446744073709551613.
  if (*size < 0) return std::unexpected(corrupt_value("artifact size", std::to_string(*size)));
  auto parsed = parse_inspection_state(*state);
  if (!parsed) return std::unexpected(parsed.error());
  a.artifact_sha256 = std::move(*id);
  a.size_bytes = static_cast<std::uint64_t>(*size);
  a.suggested_file_name = std::move(*name);
  a.inspection_state = *parsed;
  a.rejection_reason = std::move(*reason);
  a.inspected_at = std::move(*at);
  a.download_id = std::move(*download);
  a.first_seen_at = std::move(*first);
  return std::optional<LocalArtifact>(std::move(a));
}

BdlResult<RegisteredArtifact> register_local_artifact_in(sq::Database& db, const ArtifactSighting& s) {
  if (!is_artifact_identity(s.artifact_sha256)) {
    return std::unexpected(corrupt_value("artifact identity", s.artifact_sha256));
  }
  auto existing = read_local_artifact(db, s.artifact_sha256);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // The cast back is exact because the stored size was read as a non-negative int64. A sighting
    // of -1 for a known identity never matches, so it is reported as a size mismatch and not as a
    // negative size.
    if (static_cast<std::int64_t>((*existing)->size_bytes) == s.size_bytes) {
      return RegisteredArtifact{std::move(**existing), true};
    }
    return std::unexpected(
        corrupt_value("artifact size", fmt::format("sha256 {} recorded {} bytes, sighting reports {}",
                                                   s.artifact_sha256, (*existing)->size_bytes, s.size_bytes)));
  }
  // Only new identities get this far. Zero passes, so empty content can be registered.
  if (s.size_bytes < 0) return std::unexpected(corrupt_value("artifact size", std::to_string(s.size_bytes)));
  auto ins = execute(db,
                     "INSERT INTO local_artifacts (artifact_sha256, size_bytes, suggested_file_name, download_id, "
                     "inspection_state, first_seen_at) VALUES (?1, ?2, ?3, ?4, 'untrusted', ?5)",
                     {s.artifact_sha256, s.size_bytes, s.suggested_file_name, s.download_id, s.first_seen_at});
  if (!ins) return std::unexpected(ins.error());
  // Reading back returns the row as stored, checked like any later read, rather than a copy
  // assembled from the sighting.
  auto back = read_local_artifact(db, s.artifact_sha256);
  if (!back) return std::unexpected(back.error());
  if (!*back) invariant_broken("artifact row was inserted in this transaction");
  return RegisteredArtifact{std::move(**back), false};
}

BdlResult<RegisteredArtifact> register_local_artifact(BdlStore& store, const ArtifactSighting& s) {
  // The same check as in register_local_artifact_in, made early so that a malformed identity costs
  // neither the lock nor a transaction.
  if (!is_artifact_identity(s.artifact_sha256)) {
    return std::unexpected(corrupt_value("artifact identity", s.artifact_sha256));
  }
  // The lock must be declared before the transaction. Locals are destroyed in reverse order, so an
  // uncommitted transaction ends while the connection is still locked.
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  auto registered = register_local_artifact_in(db, s);
  // A known identity wrote nothing; the transaction's finish rule rolls it back.
  if (!registered || registered->already_present) return registered;
  // A failed commit replaces the success, so the caller is not handed a row that was not kept.
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return registered;
}

BdlResult<LocalArtifact> set_artifact_verdict_in(sq::Database& db, std::string_view artifact_sha256,
                                                 ArtifactInspectionState to,
                                                 const std::optional<std::string>& inspected_at,
                                                 const std::optional<std::string>& rejection_reason) {
  using S = ArtifactInspectionState;
  // Repeated for callers that come here directly. It precedes the read, so a missing reason is
  // reported even when the artifact is unknown or the move is forbidden.
  if (auto refused = verdict_refusal(to, rejection_reason)) return std::unexpected(std::move(*refused));
  // Drops the time given with an admission, so the UPDATE keeps the time of the inspection.
  const std::optional<std::string> time =
      (to == S::inspected || to == S::rejected) ? inspected_at : std::optional<std::string>{};
  auto current = read_local_artifact(db, artifact_sha256);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(BdlError{BdlError::UnknownArtifact{std::string(artifact_sha256)}});
  const S from = (*current)->inspection_state;
  if (!allowed(from, to)) {
    return std::unexpected(
        BdlError{BdlError::InvalidTransition{std::string(artifact_sha256), std::string(inspection_state_word(from)),
                                             std::string(inspection_state_word(to))}});
  }
  // The reason is overwritten unconditionally: verdict_refusal has ensured it is absent for
  // anything but a rejection, so other verdicts clear it. COALESCE keeps the old time when none is
  // bound: inspected at t0, then rejected without a time, stays at t0.
  auto up = execute(db,
                    "UPDATE local_artifacts SET inspection_state = ?1, rejection_reason = ?2, "
                    "inspected_at = COALESCE(?3, inspected_at) WHERE artifact_sha256 = ?4",
                    {inspection_state_word(to), rejection_reason, time, artifact_sha256});
  if (!up) return std::unexpected(up.error());
  // The final inspected_at is decided inside the UPDATE, so the row is read again instead of
  // patching `current`.
  auto back = read_local_artifact(db, artifact_sha256);
  if (!back) return std::unexpected(back.error());
  if (!*back) invariant_broken("artifact row remains present after transition");
  return std::move(**back);
}

BdlResult<LocalArtifact> set_artifact_verdict(BdlStore& store, std::string_view artifact_sha256,
                                              ArtifactInspectionState to,
                                              const std::optional<std::string>& inspected_at,
                                              const std::optional<std::string>& rejection_reason) {
  // The verdict's own rules are checked before the store is touched.
  if (auto refused = verdict_refusal(to, rejection_reason)) return std::unexpected(std::move(*refused));
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  auto moved = set_artifact_verdict_in(db, artifact_sha256, to, inspected_at, rejection_reason);
  // Leaving without a commit lets the transaction roll back.
  if (!moved) return moved;
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return moved;
}

BdlResult<std::optional<LocalArtifact>> get_local_artifact(BdlStore& store, std::string_view artifact_sha256) {
  // A named lock stays held until the read has finished. One SELECT needs no write transaction.
  auto conn = store.lock();
  return read_local_artifact(conn.get(), artifact_sha256);
}

}  // namespace qor::bdl
