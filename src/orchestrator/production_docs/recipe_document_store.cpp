#include "orchestrator/production_docs/recipe_document_store.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// A recipe document is a few kilobytes; a share text decodes to at most
// 256 KiB. Anything far larger is not a document this store wrote.
constexpr std::size_t MAX_RECIPE_DOCUMENT_BYTES = std::size_t{16} << 20;

RecipeStoreError io(std::string message) { return {RecipeStoreError::Io{std::move(message)}}; }

// The lock of one store folder, shared by every writer of this process.
// Folders are told apart by their lexically normal path (store folders are
// named absolute by the configuration); the locks live as long as the
// process (one per folder ever written).
std::mutex& store_folder_lock(const StoreFolder& folder) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex> locks;
  fs::path key = folder.path().lexically_normal();
  if (!key.has_filename()) key = key.parent_path();  // "docs/" is "docs"
  std::lock_guard guard(registry_mutex);
  return locks[key.string()];
}

}  // namespace

std::string RecipeStoreError::text() const {
  if (auto* c = std::get_if<RevisionConflict>(&value)) {
    return "revision conflict: stored revision is " + std::to_string(c->stored);
  }
  if (std::holds_alternative<InvalidId>(value)) return "invalid recipe id";
  return "recipe store io: " + std::get<Io>(value).message;
}

bool is_recipe_document_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

RecipeStoreResult<std::optional<StoredRecipeDocument>> read_recipe_document(const RecipeDocumentStore& store,
                                                                            std::string_view id) {
  if (!is_recipe_document_id(id)) return std::unexpected(RecipeStoreError{RecipeStoreError::InvalidId{}});
  // The store's files are read like any file another program could have put
  // there: a link (at the file or at a folder on the way), a FIFO or a huge
  // file is a store failure, never followed, waited on or read whole.
  auto folder = store.folder.open();
  if (!folder) {
    const int e = folder.error().error_number;
    if (e == ENOENT || e == ENOTDIR) return std::optional<StoredRecipeDocument>();
    return std::unexpected(io(folder.error().message));
  }
  auto bytes = support::read_untrusted_beneath(*folder, std::string(id) + ".json", MAX_RECIPE_DOCUMENT_BYTES);
  if (!bytes) {
    if (bytes.error().kind == support::UntrustedReadError::Kind::not_found) return std::optional<StoredRecipeDocument>();
    return std::unexpected(io(bytes.error().message));
  }
  auto document = read_stored_recipe_document(*bytes);
  if (!document) return std::unexpected(io(document.error().message));
  return std::optional<StoredRecipeDocument>(std::move(*document));
}

RecipeStoreResult<std::vector<RecipeListEntry>> list_recipe_documents(const RecipeDocumentStore& store) {
  std::vector<RecipeListEntry> out;
  const auto failed = [&](int error_number) {
    return std::unexpected(io(store.folder.path().string() + ": " + std::generic_category().message(error_number)));
  };
  auto folder = store.folder.open();
  if (!folder) {
    if (folder.error().error_number == ENOENT) return out;
    return failed(folder.error().error_number);
  }
  auto entries = folder->list();
  if (!entries) return failed(entries.error().error_number);
  for (const support::BeneathEntry& entry : *entries) {
    const std::string name = support::to_utf8_lossy(entry.name);
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (!stem.empty() && stem.front() == '.') continue;
    auto document = read_recipe_document(store, stem);
    if (!document) return std::unexpected(document.error());
    if (!*document) continue;
    const auto& recipe = (*document)->recipe;
    std::string title;
    if (recipe.is_object()) {
      if (auto t = recipe.find("title"); t != recipe.end() && t->is_string()) title = t->get<std::string>();
    }
    out.push_back({stem, std::move(title), (*document)->updated_at, (*document)->revision});
  }
  std::ranges::stable_sort(out, [](const RecipeListEntry& a, const RecipeListEntry& b) {
    return a.updated_at > b.updated_at;
  });
  return out;
}

RecipeStoreResult<StoredRecipeDocument> write_recipe_document(const RecipeDocumentStore& store, std::string_view id,
                                                              const support::json::Value& recipe,
                                                              std::uint64_t base_revision) {
  // Two writers that read one revision must not both pass the check: the
  // lock spans the read, the check and the rename.
  std::lock_guard folder_guard(store_folder_lock(store.folder));
  auto current = read_recipe_document(store, id);
  if (!current) return std::unexpected(current.error());
  const std::uint64_t stored = *current ? (*current)->revision : 0;
  if (base_revision != stored) {
    return std::unexpected(RecipeStoreError{RecipeStoreError::RevisionConflict{stored}});
  }
  StoredRecipeDocument next{recipe, base_revision + 1, store.clock->now_text()};
  auto folder = store.folder.open_or_make();
  if (!folder) return std::unexpected(io(folder.error().message));
  // Another program may have put anything at ".<id>.tmp": it is removed as
  // a name and the temporary file made afresh, never opened where it stands.
  std::string temporary_name = ".";
  temporary_name.append(id).append(".tmp");
  const support::BeneathWriteOptions how{.temporary_name = std::move(temporary_name), .remove_leftover = true};
  if (auto written = folder->write_file(std::string(id) + ".json", write_stored_recipe_document(next), how);
      !written) {
    return std::unexpected(io(written.error().message));
  }
  return next;
}

support::json::Value stored_recipe_document_to_json(const StoredRecipeDocument& document) {
  return codec::encode(document);
}

}  // namespace qor::orchestrator
