#pragma once
// The three documents a managed Unity project keeps in its ".qor" folder
// while the system works on it, and who they name:
//   .qor/project.lock           LockEnvelopeV1    (project_lock.h)
//   .qor/pending-mutation.json  MutationMarkerV1  (mutation_marker.h)
//   .qor/project.json           QorProjectIdentityV1 (project_identity.h)
// Each is written as indented JSON without a final line break, and read back
// by one reader (project_state_files.h) that skips keys it does not know and
// accepts version 1 only. Field order is key order.

#include <cstdint>
#include <optional>
#include <string>

#include "support/codec/codec.h"

namespace qor::pm {

// Who holds a project for a mutation. Written into the lock file and the
// pending-mutation marker by the project mutation guard ("provider",
// "default", its process id and instance id, the UTC time with three fraction
// digits) and by import-copy ("project-ops", "default", an instance id that
// begins "import-copy-").
struct LockHolder {
  std::string channel;
  std::string profile;
  std::uint32_t pid = 0;
  std::string instance_id;
  std::string acquired_at;  // UTC time text of the moment the lock was requested

  bool operator==(const LockHolder&) const = default;
};

// The content of ".qor/project.lock" while the lock is held.
struct LockEnvelopeV1 {
  std::uint32_t lock_version = 1;  // 1 when written; the only version read back
  LockHolder holder;

  bool operator==(const LockEnvelopeV1&) const = default;
};

// The content of ".qor/pending-mutation.json" while a mutation runs (and
// after one was interrupted).
struct MutationMarkerV1 {
  std::uint32_t marker_version = 1;  // 1 when written; the only version read back
  std::string mutation_kind;         // "material_intake" is the only kind in use
  LockHolder holder;

  bool operator==(const MutationMarkerV1&) const = default;
};

// The content of ".qor/project.json" in a project the system created itself.
struct QorProjectIdentityV1 {
  std::uint32_t identity_version = 1;  // 1 when written; the only version read back
  std::string marked_at;               // UTC time text of the marking
  std::optional<std::string> note;     // the user's note; written as null when absent

  bool operator==(const QorProjectIdentityV1&) const = default;
};

// The version field each reader checks.
inline std::uint32_t document_version(const LockEnvelopeV1& d) { return d.lock_version; }
inline std::uint32_t document_version(const MutationMarkerV1& d) { return d.marker_version; }
inline std::uint32_t document_version(const QorProjectIdentityV1& d) { return d.identity_version; }

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Record<pm::LockHolder> {
  static constexpr std::string_view name = "LockHolder";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<pm::LockHolder>& members();
};

template <>
struct Record<pm::LockEnvelopeV1> {
  static constexpr std::string_view name = "LockEnvelopeV1";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<pm::LockEnvelopeV1>& members();
};

template <>
struct Record<pm::MutationMarkerV1> {
  static constexpr std::string_view name = "MutationMarkerV1";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<pm::MutationMarkerV1>& members();
};

template <>
struct Record<pm::QorProjectIdentityV1> {
  static constexpr std::string_view name = "QorProjectIdentityV1";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<pm::QorProjectIdentityV1>& members();
};

}  // namespace qor::codec
