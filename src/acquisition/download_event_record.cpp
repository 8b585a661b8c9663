/*
 * Hands one JSON value to the generic codec, which finds the member table for DownloadEventV01
 * through the Record specialisation defined here.
 */
#include "acquisition/download_event_record.h"

namespace qor::acquisition {

std::expected<bdl::DownloadEventV01, codec::CodecError> decode_download_event(const support::json::Value& value) {
  return codec::decode<bdl::DownloadEventV01>(value);
}

}  // namespace qor::acquisition

namespace qor::codec {

const Members<bdl::DownloadEventV01>& Record<bdl::DownloadEventV01>::members() {
  using E = bdl::DownloadEventV01;
  // The order is part of the wire form: an event may also arrive as an array of 14 values matched
  // by position, and the unknown-field message lists the keys in this order.
  static const auto m = codec::members<E>(
      required("schemaVersion", &E::schema_version), required("kind", &E::kind),
      required("downloadId", &E::download_id), required("attempt", &E::attempt, u32),
      required("sourceUrl", &E::source_url), optional("initiatedFromPageUrl", &E::initiated_from_page_url),
      optional("urlChain", &E::url_chain), optional("suggestedFileName", &E::suggested_file_name),
      optional("storedPath", &E::stored_path), optional("expectedBytes", &E::expected_bytes, u64),
      optional("receivedBytes", &E::received_bytes, u64), required("resumable", &E::resumable),
      optional("failureKind", &E::failure_kind), required("occurredAt", &E::occurred_at));
  return m;
}

}  // namespace qor::codec
