#pragma once
// The records of the library reconcile: the stamp that identifies one state
// of a stored file, and the proof of one checked copy. Times are held as
// signed 100-nanosecond ticks since 1601-01-01T00:00:00Z and travel as
// {"secs_since_epoch", "nanos_since_epoch"}; a time before 1970 has no wire
// form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::acquisition {

// Ticks of 1970-01-01T00:00:00Z.
inline constexpr std::int64_t UNIX_EPOCH_TICKS = 116444736000000000;

struct SystemTime {
  std::int64_t ticks = UNIX_EPOCH_TICKS;
  bool operator==(const SystemTime&) const = default;
};

// The time of `secs` and `nanos` after 1970 (nanoseconds below 100 dropped),
// or the codec's overflow message.
std::expected<SystemTime, std::string> system_time_from_epoch(std::uint64_t secs, std::uint32_t nanos);

struct ReconcileStamp {
  std::string location;  // 64 lowercase hex digits: SHA-256 of the stored-path text
  std::string expected;  // the recorded artifact digest text
  std::uint64_t length = 0;
  SystemTime modified;
  std::optional<SystemTime> created;
  bool operator==(const ReconcileStamp&) const = default;
};

struct ReconcileProof {
  std::string copy_id;
  ReconcileStamp stamp;
  std::string outcome;  // "present", "changed" or "unreadable"
  bool operator==(const ReconcileProof&) const = default;
};

// {"location", "expected", "length", "modified", "created"}; fails with
// "SystemTime must be later than UNIX_EPOCH" for a time before 1970.
std::expected<support::json::Value, std::string> serialize_reconcile_stamp(const ReconcileStamp& stamp);
// {"copyId", "stamp", "outcome"}; fails as the stamp does.
std::expected<support::json::Value, std::string> serialize_reconcile_proof(const ReconcileProof& proof);
// Unknown keys are skipped (those of the two times excepted); the codec's
// message on failure.
std::expected<ReconcileStamp, codec::CodecError> deserialize_reconcile_stamp(const support::json::Value& value);
std::expected<ReconcileProof, codec::CodecError> deserialize_reconcile_proof(const support::json::Value& value);

// The wire shapes; exposed for the codec only.
namespace reconcile_wire {
struct Time {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
};
struct Stamp {
  std::string location;
  std::string expected;
  std::uint64_t length = 0;
  Time modified;
  std::optional<Time> created;
};
struct Proof {
  std::string copy_id;
  Stamp stamp;
  std::string outcome;
};
}  // namespace reconcile_wire

}  // namespace qor::acquisition

namespace qor::codec {
template <>
struct Record<acquisition::reconcile_wire::Time> {
  static constexpr std::string_view name = "SystemTime";
  static const Members<acquisition::reconcile_wire::Time>& members();
};
template <>
struct Record<acquisition::reconcile_wire::Stamp> {
  static constexpr std::string_view name = "Stamp";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<acquisition::reconcile_wire::Stamp>& members();
};
template <>
struct Record<acquisition::reconcile_wire::Proof> {
  static constexpr std::string_view name = "Proof";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<acquisition::reconcile_wire::Proof>& members();
};
}  // namespace qor::codec
