#pragma once
// The revisioned JSON document store: one file per document in a folder,
// each with a revision counter and the time of its last write. A write must
// name the revision it read; any other is refused. No index or cache:
// the folder is the whole state. Writers of one folder in this process are
// serialised (see write_recipe_document); other processes are not.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/store_folder.h"
#include "support/time.h"

namespace qor::orchestrator {

struct RecipeDocumentStore {
  StoreFolder folder;            // need not exist until the first write
  support::ClockHandle clock;    // now_text(): RFC 3339 UTC with milliseconds
};

struct RecipeStoreError {
  struct RevisionConflict {
    std::uint64_t stored = 0;  // 0 when no document exists
  };
  struct InvalidId {};
  struct Io {
    std::string message;
  };
  std::variant<RevisionConflict, InvalidId, Io> value;
  // "revision conflict: stored revision is N", "invalid recipe id",
  // "recipe store io: <message>".
  std::string text() const;
};

template <class T>
using RecipeStoreResult = std::expected<T, RecipeStoreError>;

struct RecipeListEntry {
  std::string recipe_id;
  std::string title;  // the document's string `title`, else empty
  std::string updated_at;
  std::uint64_t revision = 0;
  bool operator==(const RecipeListEntry&) const = default;
};

// 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-".
bool is_recipe_document_id(std::string_view id);

// The document <folder>/<id>.json; none when the file (or the folder) does
// not exist. A link at the file or at a folder on the way is an io error.
RecipeStoreResult<std::optional<StoredRecipeDocument>> read_recipe_document(const RecipeDocumentStore& store,
                                                                            std::string_view id);

// Every document of the folder, latest updatedAt first (a stable sort of
// the folder's order); a missing folder lists nothing. Names not ending in
// ".json", or whose stem begins with ".", are passed over; any other
// document that cannot be read fails the listing.
RecipeStoreResult<std::vector<RecipeListEntry>> list_recipe_documents(const RecipeDocumentStore& store);

// Writes `recipe` as the next revision of `id` when `base_revision` is the
// stored one (0 for a new document): through ".<id>.tmp", flushed, then
// renamed over "<id>.json" (support::BeneathDir::write_file; a leftover at
// ".<id>.tmp", a link or a FIFO included, is removed as a name and the file
// made afresh, and a failed write removes it again). Returns the stored
// document. A process-wide
// lock per folder is held from the read of the stored revision to the
// rename, so of two writers that name the same base revision one gets the
// revision conflict.
RecipeStoreResult<StoredRecipeDocument> write_recipe_document(const RecipeDocumentStore& store, std::string_view id,
                                                              const support::json::Value& recipe,
                                                              std::uint64_t base_revision);

// {"recipe", "revision", "updatedAt"}.
support::json::Value stored_recipe_document_to_json(const StoredRecipeDocument& document);

}  // namespace qor::orchestrator
