#pragma once
// The error of every BDL store operation.

#include <string>
#include <string_view>
#include <variant>

#include "support/sqlite/sqlite.h"

namespace qor::bdl {

struct BdlError {
  // A failure reported by SQLite or its statement layer (the store failure).
  struct Database {
    support::sqlite::SqliteError error;
  };
  // Encoding a JSON column or decoding a stored JSON document.
  struct Json {
    std::string message;
  };
  // A database the store cannot use: "migration-<V>", a format text, "missing".
  struct UnsupportedFormat {
    std::string format;
  };
  // Refused download events, verdicts, warehouse records and library commands.
  struct InvalidEvent {
    std::string_view reason;  // a fixed sentence with static storage
  };
  // Refused product observations and terms inputs.
  struct InvalidObservation {
    std::string_view reason;  // a fixed sentence with static storage
  };
  struct UnknownArtifact {
    std::string artifact_sha256;
  };
  struct UnknownProduct {
    std::string product_id;
  };
  struct UnknownWarehouseItem {
    std::string warehouse_item_id;
  };
  // An inspection verdict that the artifact's state does not allow; the
  // states are held as their display words.
  struct InvalidTransition {
    std::string artifact_sha256;
    std::string from;
    std::string to;
  };
  // A stored value that cannot be read back.
  struct CorruptValue {
    std::string field;
    std::string value;
  };

  std::variant<Database, Json, UnsupportedFormat, InvalidEvent, InvalidObservation, UnknownArtifact,
               UnknownProduct, UnknownWarehouseItem, InvalidTransition, CorruptValue>
      value;

  // The display text, e.g. "BDL store failed: <sqlite text>",
  // "unsupported BDL format migration-13", "invalid persisted price pair: booth:1".
  std::string message() const;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value);
  }
};

BdlError database_error(support::sqlite::SqliteError e);
BdlError json_error(std::string message);
BdlError unsupported_format(std::string format);
BdlError invalid_observation(std::string_view reason);
BdlError invalid_event(std::string_view reason);
BdlError corrupt_value(std::string field, std::string value);

}  // namespace qor::bdl
