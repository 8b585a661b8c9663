#pragma once
// Hidden library cards and removed local entries: presentation records the
// library query consults. Both removals are idempotent commands journalled
// by command id with the request's fingerprint (its compact JSON text) and
// their result; nothing of the entries themselves is touched.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

struct LibraryCardTarget {
  std::string kind;  // "entry" or "product"
  std::string id;
  friend bool operator==(const LibraryCardTarget&, const LibraryCardTarget&) = default;
};

struct RemoveLibraryCards {
  std::string schema_version = "0.2";
  std::vector<LibraryCardTarget> targets;
  friend bool operator==(const RemoveLibraryCards&, const RemoveLibraryCards&) = default;
};

struct RemoveLocalEntries {
  std::string schema_version = "0.1";
  std::vector<std::string> entry_ids;
};

struct RemovedLocalEntries {
  std::string schema_version = "0.1";
  std::vector<std::string> entry_ids;
  friend bool operator==(const RemovedLocalEntries&, const RemovedLocalEntries&) = default;
};

// The refusal reasons of the library commands (InvalidEvent).
inline constexpr std::string_view kInvalidParams = "invalid_params";
inline constexpr std::string_view kRecordConflict = "record_conflict";
inline constexpr std::string_view kCardNotFound = "card_not_found";
inline constexpr std::string_view kEntryNotLocal = "entry_not_local";

// 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool is_library_identifier(std::string_view id);

// Hides the cards of one command in one write transaction and returns the
// command. Refusals: "invalid_params" (schema "0.2", command id and target
// ids under the identifier rule, 1 to 200 distinct targets, product ids
// "booth:<digits>") before anything is read; a known command id with the
// same request returns its stored result and writes nothing, with another
// request "record_conflict"; a target whose entry or product does not exist
// "card_not_found", and then nothing is written. A card hidden before keeps
// its first time.
BdlResult<RemoveLibraryCards> remove_library_cards(BdlStore& store, const RemoveLibraryCards& command,
                                                   std::string_view command_id, std::string_view removed_at);

// The product ids of hidden product cards.
BdlResult<std::unordered_set<std::string>> list_removed_product_cards(BdlStore& store);

// Marks imported entries removed in one write transaction, with the same
// replay and conflict rules. Refusals: "invalid_params" (schema "0.1", a
// non-empty command id, 1 to 200 distinct ids under the identifier rule);
// UnknownWarehouseItem for an id with no item; "entry_not_local" for an item
// that was not imported. Either all ids are recorded or none.
BdlResult<RemovedLocalEntries> remove_local_entries(BdlStore& store, const RemoveLocalEntries& command,
                                                    std::string_view command_id, std::string_view removed_at);

// Entries removed as local entries or whose card is hidden.
BdlResult<std::unordered_set<std::string>> list_removed_entry_ids(BdlStore& store);

}  // namespace qor::bdl
