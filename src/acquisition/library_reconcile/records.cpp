/*
 * Converts reconcile stamps and proofs between their in-memory form, with times in ticks, and
 * JSON. Writing turns the times into seconds and nanoseconds in a wire struct and then encodes it;
 * reading decodes the wire struct first and then range-checks its times. A time that does not fit
 * is an error in both directions and is never clamped. The member tables at the end tell the codec
 * the keys, their order and which may be absent.
 */
#include "acquisition/library_reconcile/records.h"

#include <limits>

namespace qor::acquisition {

namespace {

constexpr std::int64_t RECONCILE_TICKS_PER_SECOND = 10000000;
constexpr std::string_view BEFORE_EPOCH = "SystemTime must be later than UNIX_EPOCH";

std::expected<reconcile_wire::Time, std::string> to_wire(const SystemTime& t) {
  // Must come before the cast: a negative difference would wrap to a huge unsigned number.
  if (t.ticks < UNIX_EPOCH_TICKS) return std::unexpected(std::string(BEFORE_EPOCH));
  const auto since = static_cast<std::uint64_t>(t.ticks - UNIX_EPOCH_TICKS);
  // 15000000 ticks after 1970 give 1 second and 5000000 * 100 = 500000000 nanoseconds. The
  // remainder stays below one second, so it fits 32 bits.
  return reconcile_wire::Time{since / RECONCILE_TICKS_PER_SECOND, static_cast<std::uint32_t>(since % RECONCILE_TICKS_PER_SECOND) * 100};
}

// The serde form of a short SystemTime array names the struct without its
// length; every other message is the codec's own.
codec::CodecError time_message(codec::CodecError e) {
  const std::string_view with_length = "expected struct SystemTime with 2 elements";
  if (auto at = e.message.find(with_length); at != std::string::npos) {
    e.message.replace(at, with_length.size(), "expected struct SystemTime");
  }
  return e;
}

// Fails on the first time that is out of range. A null or absent created time stays empty and is
// no error.
std::expected<ReconcileStamp, codec::CodecError> from_wire(const reconcile_wire::Stamp& w) {
  ReconcileStamp s{w.location, w.expected, w.length, {}, std::nullopt};
  auto modified = system_time_from_epoch(w.modified.secs_since_epoch, w.modified.nanos_since_epoch);
  if (!modified) return std::unexpected(codec::CodecError{modified.error()});
  s.modified = *modified;
  if (w.created) {
    auto created = system_time_from_epoch(w.created->secs_since_epoch, w.created->nanos_since_epoch);
    if (!created) return std::unexpected(codec::CodecError{created.error()});
    s.created = *created;
  }
  return s;
}

std::expected<reconcile_wire::Stamp, std::string> stamp_to_wire(const ReconcileStamp& s) {
  reconcile_wire::Stamp w{s.location, s.expected, s.length, {}, std::nullopt};
  auto modified = to_wire(s.modified);
  if (!modified) return std::unexpected(modified.error());
  w.modified = *modified;
  if (s.created) {
    auto created = to_wire(*s.created);
    if (!created) return std::unexpected(created.error());
    w.created = *created;
  }
  return w;
}

}  // namespace

std::expected<SystemTime, std::string> system_time_from_epoch(std::uint64_t secs, std::uint32_t nanos) {
  // At most 4, as a 32-bit count of nanoseconds holds no more than four whole seconds.
  const std::uint64_t carry = nanos / 1000000000u;
  // Tested before the addition, which would otherwise wrap: the largest `secs` with 1000000000
  // nanoseconds stops here.
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(std::string("overflow deserializing SystemTime epoch offset"));
  }
  secs += carry;
  nanos %= 1000000000u;
  constexpr auto max_ticks = std::numeric_limits<std::int64_t>::max();
  const std::string overflow = "overflow deserializing SystemTime";
  // Keeps the multiplication below within 64 signed bits; the largest `secs` that passes is
  // 922337203685.
  if (secs > static_cast<std::uint64_t>(max_ticks / RECONCILE_TICKS_PER_SECOND)) return std::unexpected(overflow);
  const auto whole = static_cast<std::int64_t>(secs) * RECONCILE_TICKS_PER_SECOND;
  const std::int64_t part = nanos / 100;
  if (whole > max_ticks - part) return std::unexpected(overflow);
  const std::int64_t since = whole + part;
  // The final limit, since ticks count from 1601 and the epoch offset is still to be added. It
  // lets through 910692730085 seconds with 477580799 nanoseconds, which lands exactly on the
  // largest tick.
  if (since > max_ticks - UNIX_EPOCH_TICKS) return std::unexpected(overflow);
  return SystemTime{since + UNIX_EPOCH_TICKS};
}

std::expected<support::json::Value, std::string> serialize_reconcile_stamp(const ReconcileStamp& stamp) {
  auto w = stamp_to_wire(stamp);
  if (!w) return std::unexpected(w.error());
  return codec::encode(*w);
}

std::expected<support::json::Value, std::string> serialize_reconcile_proof(const ReconcileProof& proof) {
  auto w = stamp_to_wire(proof.stamp);
  if (!w) return std::unexpected(w.error());
  return codec::encode(reconcile_wire::Proof{proof.copy_id, std::move(*w), proof.outcome});
}

std::expected<ReconcileStamp, codec::CodecError> deserialize_reconcile_stamp(const support::json::Value& value) {
  auto w = codec::decode<reconcile_wire::Stamp>(value);
  // Only codec failures are reworded; the overflow messages from from_wire pass unchanged.
  if (!w) return std::unexpected(time_message(std::move(w.error())));
  return from_wire(*w);
}

std::expected<ReconcileProof, codec::CodecError> deserialize_reconcile_proof(const support::json::Value& value) {
  auto w = codec::decode<reconcile_wire::Proof>(value);
  if (!w) return std::unexpected(time_message(std::move(w.error())));
  auto stamp = from_wire(w->stamp);
  if (!stamp) return std::unexpected(stamp.error());
  return ReconcileProof{w->copy_id, std::move(*stamp), w->outcome};
}

}  // namespace qor::acquisition

namespace qor::codec {

using acquisition::reconcile_wire::Proof;
using acquisition::reconcile_wire::Stamp;
using acquisition::reconcile_wire::Time;

const Members<Time>& Record<Time>::members() {
  // Built on the first call and shared from then on. The order here is the order of the keys
  // written and of the elements in the array form.
  static const auto m = codec::members<Time>(required("secs_since_epoch", &Time::secs_since_epoch, u64),
                                             required("nanos_since_epoch", &Time::nanos_since_epoch, u32));
  return m;
}

const Members<Stamp>& Record<Stamp>::members() {
  static const auto m = codec::members<Stamp>(
      required("location", &Stamp::location), required("expected", &Stamp::expected),
      required("length", &Stamp::length, u64), required("modified", &Stamp::modified),
      optional("created", &Stamp::created));
  return m;
}

const Members<Proof>& Record<Proof>::members() {
  static const auto m = codec::members<Proof>(required("copyId", &Proof::copy_id), required("stamp", &Proof::stamp),
                                              required("outcome", &Proof::outcome));
  return m;
}

}  // namespace qor::codec
