#pragma once
// Warehouse items, the artifact copies they hold, and the artifact mode that
// says how an item's material reaches projects (the item's own, else the
// global default kept in bdl_meta, else the caller's configured fallback).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "support/ids.h"
#include "support/time.h"

namespace qor::bdl {

enum class ArtifactMode { use_original_unitypackage, generate_vpm };
std::string_view artifact_mode_word(ArtifactMode m);
// The exact word to its mode; any other text is CorruptValue ("artifact mode", text).
BdlResult<ArtifactMode> parse_artifact_mode(std::string_view text);

enum class ArtifactRole { original, generated_vpm };
std::string_view artifact_role_word(ArtifactRole r);
// The exact word to its role; any other text is CorruptValue ("artifact copy role", text).
BdlResult<ArtifactRole> parse_artifact_role(std::string_view text);

enum class WarehouseArtifactState { pending, clean, quarantined };
// untrusted and inspected are pending, admitted is clean, rejected is quarantined.
WarehouseArtifactState warehouse_state_of(ArtifactInspectionState s);

struct WarehouseItem {
  std::string warehouse_item_id;
  std::string display_name;
  std::string folder_name;
  std::string kind;
  std::optional<std::string> artifact_mode;
  std::string created_at;
  friend bool operator==(const WarehouseItem&, const WarehouseItem&) = default;
};

struct ArtifactCopy {
  std::string copy_id;
  std::string warehouse_item_id;
  std::string artifact_sha256;
  std::string relative_path;
  std::string stored_path;
  ArtifactRole role = ArtifactRole::original;
  std::string created_at;
  friend bool operator==(const ArtifactCopy&, const ArtifactCopy&) = default;
};

struct WarehouseArtifactRef {
  std::string relative_path;
  std::string artifact_sha256;
  WarehouseArtifactState state = WarehouseArtifactState::pending;
  std::uint64_t size_bytes = 0;
  ArtifactRole role = ArtifactRole::original;
};

struct WarehouseArtifactFact {
  std::string relative_path;
  std::string artifact_sha256;
  WarehouseArtifactState state = WarehouseArtifactState::pending;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> suggested_file_name;
  std::optional<std::string> inspected_at;
  std::optional<std::string> rejection_reason;
  bool source_correlated = false;
  std::vector<std::string> mapped_product_ids;  // ascending
  ArtifactRole role = ArtifactRole::original;
};

template <class Artifact>
struct WarehouseEntry {
  std::string warehouse_item_id;
  std::string folder_name;
  std::string display_name;
  std::string kind;
  std::optional<ArtifactMode> artifact_mode;
  ArtifactMode effective_artifact_mode = ArtifactMode::use_original_unitypackage;
  std::string created_at;
  std::vector<Artifact> artifacts;  // by relative path, byte-wise
};
using WarehouseEntryCard = WarehouseEntry<WarehouseArtifactRef>;
using WarehouseEntryDetail = WarehouseEntry<WarehouseArtifactFact>;

// Where new item and copy ids come from: "<prefix>-" + the clock's
// nanoseconds since 1970 as 16 lowercase hex digits, then 8 random hex
// digits so that two ids taken at one clock reading still differ.
struct IdSource {
  support::ClockHandle clock = support::new_system_clock();
  support::RandomHandle random = support::new_system_random();
};

// Forms one id as above; a clock before 1970 is the store failure.
BdlResult<std::string> new_warehouse_id(const IdSource& ids, std::string_view prefix);

// Inserts a new item (id "whi-...", folder name equal to the id, no mode).
// The display name must not be blank (InvalidEvent "warehouse display
// name"; stored untrimmed), the kind must be "downloaded_material" or
// "imported_material" (InvalidEvent "warehouse item kind"). An id already
// taken is the store failure.
BdlResult<WarehouseItem> create_warehouse_item(BdlStore& store, const IdSource& ids, std::string_view display_name,
                                               std::string_view kind, std::string_view created_at);

// All items by id, each with its copies; items without their own mode show
// `fallback` as their effective mode. The first bad row fails the listing.
BdlResult<std::vector<WarehouseEntryCard>> list_warehouse_items(BdlStore& store, ArtifactMode fallback);

// The items as list_warehouse_items gives them, without their copies (every
// artifact list empty): for readers that take the copies from elsewhere.
BdlResult<std::vector<WarehouseEntryCard>> list_warehouse_entries(BdlStore& store, ArtifactMode fallback);

// One item with its copies' artifact facts and mapped products; none when
// no item has that id.
BdlResult<std::optional<WarehouseEntryDetail>> get_warehouse_item(BdlStore& store, std::string_view warehouse_item_id,
                                                                  ArtifactMode fallback);

// Adds a copy ("cpy-..." id) in one write transaction. Blank paths are
// InvalidEvent "artifact copy path" before anything runs; then the item
// (UnknownWarehouseItem) and the artifact (UnknownArtifact) must exist; a
// relative path already used in the item is CorruptValue ("artifact copy",
// "<item>:<path>"). Nothing is written on failure.
BdlResult<ArtifactCopy> add_artifact_copy(BdlStore& store, const IdSource& ids, std::string_view warehouse_item_id,
                                          std::string_view artifact_sha256, std::string_view relative_path,
                                          std::string_view stored_path, ArtifactRole role, std::string_view created_at);

// One file taken into an item: its content as register_local_artifact sees
// it and its copy as add_artifact_copy records it (role original).
struct LocalCopyRecord {
  std::string artifact_sha256;
  std::int64_t size_bytes = 0;
  std::optional<std::string> suggested_file_name;
  std::string relative_path;
  std::string stored_path;
};

// Records `files` in the item, in order, in one write transaction: for each,
// register_local_artifact (no download, first seen at `at`), then, when the
// artifact is untrusted, set_artifact_verdict to inspected at `at`, then
// add_artifact_copy at `at`; each answers as it does alone and sees what the
// files before it recorded. Returns the copies in the same order. The first
// failure is returned as those calls return it, and nothing of the batch is
// written.
BdlResult<std::vector<ArtifactCopy>> record_local_copies(BdlStore& store, const IdSource& ids,
                                                         std::string_view warehouse_item_id,
                                                         const std::vector<LocalCopyRecord>& files,
                                                         std::string_view at);

// Deletes one copy (the rows that name it with cascading deletion go with
// it; the artifact stays). True when exactly one row went. A copy that is
// still the parent of archive members is refused by its foreign key: the
// store failure.
BdlResult<bool> delete_artifact_copy(BdlStore& store, std::string_view copy_id);

// The item's copies by relative path; an unknown item gives none.
BdlResult<std::vector<ArtifactCopy>> list_artifact_copies(BdlStore& store, std::string_view warehouse_item_id);

// Sets (or with none clears) the item's own mode; an unknown id is
// UnknownWarehouseItem.
BdlResult<void> set_item_artifact_mode(BdlStore& store, std::string_view warehouse_item_id,
                                       std::optional<ArtifactMode> mode);

// The stored global default mode; none when it was never set.
BdlResult<std::optional<ArtifactMode>> get_global_default_mode(BdlStore& store);
// Stores (or replaces) the global default mode and returns it.
BdlResult<ArtifactMode> set_global_default_mode(BdlStore& store, ArtifactMode mode);

}  // namespace qor::bdl
