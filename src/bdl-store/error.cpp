/*
 * Builds the store's errors and turns them into display text. The free functions wrap a cause in
 * the matching alternative of the variant, and message() later picks the sentence by that
 * alternative.
 */
#include "bdl-store/error.h"

#include <utility>

namespace qor::bdl {

namespace {
// Merges several lambdas into one callable whose overloads std::visit chooses from by argument
// type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

// An alternative added to the variant needs a lambda here, or the visit does not compile. Each
// lambda has to return the same type, std::string.
std::string BdlError::message() const {
  return std::visit(
      Overload{
          [](const Database& e) { return "BDL store failed: " + e.error.message; },
          [](const Json& e) { return "BDL store JSON failed: " + e.message; },
          [](const UnsupportedFormat& e) { return "unsupported BDL format " + e.format; },
          [](const InvalidEvent& e) { return "invalid download event: " + std::string(e.reason); },
          [](const InvalidObservation& e) {
            // The reason is a string_view, which needs a std::string made from it before it can be
            // joined to the literal.
            return "invalid product observation: " + std::string(e.reason);
          },
          [](const UnknownArtifact& e) { return "unknown local artifact " + e.artifact_sha256; },
          [](const UnknownProduct& e) {
            return "artifact mapping target " + e.product_id + " was never observed by the pipeline";
          },
          [](const UnknownWarehouseItem& e) { return "unknown warehouse item " + e.warehouse_item_id; },
          [](const InvalidTransition& e) {
            return "artifact " + e.artifact_sha256 + " cannot transition from " + e.from + " to " + e.to;
          },
          [](const CorruptValue& e) { return "invalid persisted " + e.field + ": " + e.value; },
      },
      value);
}

BdlError database_error(support::sqlite::SqliteError e) { return BdlError{BdlError::Database{std::move(e)}}; }
BdlError json_error(std::string message) { return BdlError{BdlError::Json{std::move(message)}}; }
BdlError unsupported_format(std::string format) {
  return BdlError{BdlError::UnsupportedFormat{std::move(format)}};
}
BdlError invalid_observation(std::string_view reason) { return BdlError{BdlError::InvalidObservation{reason}}; }
// Keeps the view without copying the text, so a reason built in a temporary string would dangle;
// constants such as kMetadataConflict are fine.
BdlError invalid_event(std::string_view reason) { return BdlError{BdlError::InvalidEvent{reason}}; }
BdlError corrupt_value(std::string field, std::string value) {
  return BdlError{BdlError::CorruptValue{std::move(field), std::move(value)}};
}

}  // namespace qor::bdl
