/*
 * Ties the fields of the four project state records to their JSON keys. The lock and the marker
 * list only their own keys; the nested holder takes its keys from the LockHolder table, so a
 * change there alters both documents.
 */
#include "project-manager/project_state_records.h"

namespace qor::codec {

using pm::LockEnvelopeV1;
using pm::LockHolder;
using pm::MutationMarkerV1;
using pm::QorProjectIdentityV1;

const Members<LockHolder>& Record<LockHolder>::members() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the order of these entries is the key order in the written file.
  static const auto m = codec::members<LockHolder>(
      required("channel", &LockHolder::channel),
      required("profile", &LockHolder::profile),
      required("pid", &LockHolder::pid, u32),
      required("instanceId", &LockHolder::instance_id),
      required("acquiredAt", &LockHolder::acquired_at));
  return m;
}

const Members<LockEnvelopeV1>& Record<LockEnvelopeV1>::members() {
  static const auto m = codec::members<LockEnvelopeV1>(
      required("lockVersion", &LockEnvelopeV1::lock_version, u32),
      required("holder", &LockEnvelopeV1::holder));
  return m;
}

const Members<MutationMarkerV1>& Record<MutationMarkerV1>::members() {
  static const auto m = codec::members<MutationMarkerV1>(
      required("markerVersion", &MutationMarkerV1::marker_version, u32),
      required("mutationKind", &MutationMarkerV1::mutation_kind),
      required("holder", &MutationMarkerV1::holder));
  return m;
}

const Members<QorProjectIdentityV1>& Record<QorProjectIdentityV1>::members() {
  // An absent note still gets its key, written as null.
  static const auto m = codec::members<QorProjectIdentityV1>(
      required("identityVersion", &QorProjectIdentityV1::identity_version, u32),
      required("markedAt", &QorProjectIdentityV1::marked_at),
      optional("note", &QorProjectIdentityV1::note));
  return m;
}

}  // namespace qor::codec
