// Importing a shared recipe: a share text or file text as a user pastes it.
// Whatever the text, the import answers a stored document or a production
// error; an accepted text imported again answers the same stored document,
// which the recipe store then reads back unchanged.

#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "orchestrator/wyk_recipe_share.h"
#include "scratch_dir.h"
#include "support/json/json.h"

namespace qor::fuzz::recipe_share_import_target {

namespace orc = qor::orchestrator;

QOR_FUZZ_TARGET(recipe_share_import, data, size) {
  static const qor::support::ClockHandle clock = qor::support::new_system_clock();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = qor::fuzz::scratch_dir() / "production";
  qor::fuzz::fresh_folder(folder);
  const auto first = orc::import_recipe(qor::support::RootName::named(folder), clock, text);
  if (!first) {
    qor::fuzz::check(!first.error().code.empty(), "a refusal without a code");
    return 0;
  }
  const std::string stored = qor::support::json::write_compact(orc::stored_recipe_document_to_json(*first));
  const auto again = orc::import_recipe(qor::support::RootName::named(folder), clock, text);
  if (!again) qor::fuzz::fail("an imported text is refused the second time", again.error().code);
  qor::fuzz::check(qor::support::json::write_compact(orc::stored_recipe_document_to_json(*again)) == stored,
                   "the second import answers another document", stored);
  const auto id = first->recipe.is_object() ? first->recipe.find("recipeId") : first->recipe.end();
  qor::fuzz::check(id != first->recipe.end() && id->is_string(), "an imported document without its recipe id",
                   stored);
  const auto read = orc::read_recipe_document(orc::production_recipe_store(qor::support::RootName::named(folder)), id->get<std::string>());
  qor::fuzz::check(read && read->has_value(), "the imported document does not read back", stored);
  qor::fuzz::check(qor::support::json::write_compact(orc::stored_recipe_document_to_json(**read)) == stored,
                   "the store reads another document", stored);
  return 0;
}

}  // namespace qor::fuzz::recipe_share_import_target
