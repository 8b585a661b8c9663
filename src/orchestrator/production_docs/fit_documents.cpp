/*
 * Converts the three fit documents between structs and JSON text. Writers encode through the codec
 * records in the header and then pretty-print; readers decode straight from text, so their errors
 * can carry a line and column.
 */
#include "orchestrator/production_docs/fit_documents.h"

#include "support/json/json.h"

namespace qor::orchestrator {

std::string write_fit_changes_file(const FitChangesFile& file) {
  return support::json::write_pretty(codec::encode(file));
}

std::string write_fit_baseline(const FitBaseline& baseline) {
  return support::json::write_pretty(codec::encode(baseline));
}

std::string write_stored_fit(const StoredFit& fit) { return support::json::write_pretty(codec::encode(fit)); }

// Malformed JSON and a broken record rule both come back as the error value.
std::expected<FitChangesFile, codec::CodecError> read_fit_changes_file(std::string_view text) {
  return codec::decode_text<FitChangesFile>(text);
}

std::expected<FitBaseline, codec::CodecError> read_fit_baseline(std::string_view text) {
  return codec::decode_text<FitBaseline>(text);
}

std::expected<StoredFit, codec::CodecError> read_stored_fit(std::string_view text) {
  return codec::decode_text<StoredFit>(text);
}

}  // namespace qor::orchestrator
