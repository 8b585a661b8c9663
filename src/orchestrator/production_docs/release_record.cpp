/*
 * Writes a release record as pretty JSON and reads it back, both through the codec and the
 * header's Record tables.
 */
#include "orchestrator/production_docs/release_record.h"

#include "support/json/json.h"

namespace qor::orchestrator {

std::string write_release_record(const ReleaseRecord& record) {
  return support::json::write_pretty(codec::encode(record));
}

std::expected<ReleaseRecord, codec::CodecError> read_release_record(std::string_view text) {
  return codec::decode_text<ReleaseRecord>(text);
}

}  // namespace qor::orchestrator
