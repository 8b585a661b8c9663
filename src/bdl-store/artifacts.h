#pragma once
// Local artifacts: one row per distinct file content the system adopted,
// keyed by its SHA-256 identity, with the inspection verdict that decides
// whether the content may be used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bdl-store/store.h"

namespace qor::bdl {

enum class ArtifactInspectionState { untrusted, inspected, admitted, rejected };

// "untrusted", "inspected", "admitted", "rejected".
std::string_view inspection_state_word(ArtifactInspectionState s);

// The exact, case-sensitive word to its state; any other text is
// CorruptValue ("artifact inspection state", text).
BdlResult<ArtifactInspectionState> parse_inspection_state(std::string_view text);

struct LocalArtifact {
  std::string artifact_sha256;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> suggested_file_name;
  ArtifactInspectionState inspection_state = ArtifactInspectionState::untrusted;
  std::optional<std::string> rejection_reason;
  std::optional<std::string> inspected_at;
  std::optional<std::string> download_id;
  std::string first_seen_at;
  friend bool operator==(const LocalArtifact&, const LocalArtifact&) = default;
};

// What a caller saw of some content; times are stored as given.
struct ArtifactSighting {
  std::string artifact_sha256;
  std::int64_t size_bytes = 0;
  std::optional<std::string> suggested_file_name;
  std::optional<std::string> download_id;
  std::string first_seen_at;
};

struct RegisteredArtifact {
  LocalArtifact artifact;
  bool already_present = false;
};

// True for "sha256:" followed by exactly 64 lowercase hexadecimal digits.
bool is_artifact_identity(std::string_view text);

// Records a sighting in one write transaction. A new identity is stored as
// untrusted; a known identity of the same size is returned unchanged (first
// sighting's name, download and time kept) with already_present set.
// Failures, nothing written: CorruptValue "artifact identity" for a malformed
// identity; CorruptValue "artifact size" for a negative new size or a known
// identity reported with another size ("sha256 <id> recorded <n> bytes,
// sighting reports <m>"); the store failure.
BdlResult<RegisteredArtifact> register_local_artifact(BdlStore& store, const ArtifactSighting& sighting);

// Moves the artifact to `to` in one write transaction and returns the row
// as stored afterwards. Allowed moves: untrusted -> inspected | rejected,
// inspected -> admitted | rejected; anything else is InvalidTransition.
// A rejection needs a reason (InvalidEvent "rejection without a reason is
// not an honest verdict"), no other verdict may carry one (InvalidEvent
// "rejection reason only applies to rejections"); both checked before the
// store is touched. Only inspected and rejected write `inspected_at`, and an
// absent time keeps the earlier one; every non-rejection clears the reason.
// An unknown identity is UnknownArtifact.
BdlResult<LocalArtifact> set_artifact_verdict(BdlStore& store, std::string_view artifact_sha256,
                                              ArtifactInspectionState to,
                                              const std::optional<std::string>& inspected_at,
                                              const std::optional<std::string>& rejection_reason);

// register_local_artifact and set_artifact_verdict on an already locked
// connection inside the caller's write transaction, for a caller that
// records several things in one: the same checks and answers, and on failure
// the caller's transaction is left for the caller to roll back.
BdlResult<RegisteredArtifact> register_local_artifact_in(support::sqlite::Database& db,
                                                         const ArtifactSighting& sighting);
BdlResult<LocalArtifact> set_artifact_verdict_in(support::sqlite::Database& db, std::string_view artifact_sha256,
                                                 ArtifactInspectionState to,
                                                 const std::optional<std::string>& inspected_at,
                                                 const std::optional<std::string>& rejection_reason);

// The artifact, or none when no row has that identity.
BdlResult<std::optional<LocalArtifact>> get_local_artifact(BdlStore& store, std::string_view artifact_sha256);

// The shared row read, on an already locked connection (inside the caller's
// transaction when there is one). A negative stored size is CorruptValue
// ("artifact size", number); an unknown state word as parse_inspection_state.
BdlResult<std::optional<LocalArtifact>> read_local_artifact(support::sqlite::Database& db,
                                                            std::string_view artifact_sha256);

}  // namespace qor::bdl
