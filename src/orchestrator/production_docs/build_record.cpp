/*
 * Turns a build record into JSON text and back through one member table. The table pairs each JSON
 * key with its field and says how an absent value is treated. Encoding, printing and decoding rest
 * on the shared codec, so the two directions cannot drift apart in key names.
 */
#include "orchestrator/production_docs/build_record.h"

#include <ostream>

#include "support/json/json.h"

namespace qor::codec {

const Members<orchestrator::BuildRecordV01>& Record<orchestrator::BuildRecordV01>::members() {
  // Table order is both the written key order and the place in the array form: counting from 0,
  // source is at 10 and resultCode at 23. Moving or inserting an entry changes the stored text and
  // the meaning of array texts. The table is built on the first call, and the returned reference
  // stays valid.
  static const auto m = codec::members<T>(
      required("schemaVersion", &T::schema_version), required("recordId", &T::record_id),
      required("taskId", &T::task_id), required("correlationId", &T::correlation_id), required("planId", &T::plan_id),
      required("planHash", &T::plan_hash), required("mode", &T::mode), required("status", &T::status),
      required("startedAt", &T::started_at), required("completedAt", &T::completed_at), required("source", &T::source),
      required("riskChoice", &T::risk_choice), required("projectId", &T::project_id),
      defaulted("projectIdentity", &T::project_identity, omit_when_none),
      defaulted("recoveredFromRecordId", &T::recovered_from_record_id, omit_when_none),
      defaulted("recoveryDecisionId", &T::recovery_decision_id, omit_when_none),
      required("initialProjectFingerprint", &T::initial_project_fingerprint),
      optional("finalProjectFingerprint", &T::final_project_fingerprint),
      required("unityEditorVersion", &T::unity_editor_version), optional("snapshot", &T::snapshot),
      required("bridgeJobs", &T::bridge_jobs), optional("localVpm", &T::local_vpm),
      optional("validation", &T::validation), required("resultCode", &T::result_code));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

std::string encode_build_record_v01(const BuildRecordV01& record) {
  return support::json::write_pretty(codec::encode(record));
}

void PrintTo(const BuildRecordV01& record, std::ostream* out) { *out << encode_build_record_v01(record); }

std::expected<BuildRecordV01, codec::CodecError> decode_build_record_v01(std::string_view text) {
  return codec::decode_text<BuildRecordV01>(text);
}

}  // namespace qor::orchestrator
