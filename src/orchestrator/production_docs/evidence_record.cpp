/*
 * Turns an evidence record into file text and back, leaving the member rules to the codec records
 * in the header.
 */
#include "orchestrator/production_docs/evidence_record.h"

#include "support/json/json.h"

namespace qor::orchestrator {

std::string encode_production_evidence(const ProductionEvidenceV01& evidence) {
  std::string text = support::json::write_pretty(codec::encode(evidence));
  // Golden files are compared byte for byte, so this line feed is part of the format.
  text.push_back('\n');
  return text;
}

std::expected<ProductionEvidenceV01, codec::CodecError> decode_production_evidence(std::string_view text) {
  return codec::decode_text<ProductionEvidenceV01>(text);
}

}  // namespace qor::orchestrator
