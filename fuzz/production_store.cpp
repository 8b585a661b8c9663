// The production data folder's documents as its readers find them: a line
// document (runs/<runId>.json, which a crash, another process or another
// user may have left in any state) or a recipe store document
// (recipes-v04/<id>.json). The first byte picks the document; the rest is
// the file; in a line document "$PROJECT" stands for the line's own work
// project folder, which the loader demands and the scratch folder decides.
// A line that loads saves and loads again to the same document; a
// recipe document that reads takes its next revision and reads back with it.

#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/wyk_production/fake_port_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "scratch_dir.h"
#include "support/json/json.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::fuzz::production_store_target {

namespace orc = qor::orchestrator;
namespace fs = std::filesystem;

namespace {

void line_document(std::string_view bytes) {
  const fs::path folder = qor::fuzz::scratch_dir() / "production";
  qor::fuzz::fresh_folder(folder);
  const std::string project = (folder / "projects" / "line-1").string();
  std::string file(bytes);
  for (auto at = file.find("$PROJECT"); at != std::string::npos; at = file.find("$PROJECT", at + project.size())) {
    file.replace(at, 8, project);
  }
  qor::fuzz::write_file(folder / "runs" / "line-1.json", file);
  orc::WykProductionService service(qor::support::RootName::named(folder), std::make_shared<orc::testing::FakeProductionPort>());
  const auto loaded = orc::load_line(service, "line-1");
  if (!loaded) {
    qor::fuzz::check(!loaded.error().code.empty(), "a refusal without a code");
    return;
  }
  const std::string text = orc::serialize_production_run_compact(*loaded);
  if (auto saved = orc::save_line(service, *loaded); !saved) qor::fuzz::fail("a loaded line does not save", text);
  const auto again = orc::load_line(service, "line-1");
  if (!again) qor::fuzz::fail("a saved line does not load", again.error().code);
  qor::fuzz::check(orc::serialize_production_run_compact(*again) == text, "a saved line loads as another line",
                   text);
  qor::fuzz::check(orc::list_line_records(service).has_value(), "a line that loads fails the listing", text);
}

void recipe_document(std::string_view bytes) {
  static const qor::support::ClockHandle clock = qor::support::new_system_clock();
  const fs::path folder = qor::fuzz::scratch_dir() / "recipes";
  qor::fuzz::fresh_folder(folder);
  qor::fuzz::write_file(folder / "r.json", bytes);
  const orc::RecipeDocumentStore store{orc::store_folder_at(folder), clock};
  const auto read = orc::read_recipe_document(store, "r");
  const auto listed = orc::list_recipe_documents(store);
  qor::fuzz::check(read.has_value() == listed.has_value(), "the reader and the listing disagree");
  if (!read) return;
  qor::fuzz::check(read->has_value(), "a document that is there reads as absent");
  const orc::StoredRecipeDocument& document = **read;
  const auto written = orc::write_recipe_document(store, "r", document.recipe, document.revision);
  if (!written) qor::fuzz::fail("a read document takes no next revision", written.error().text());
  const auto back = orc::read_recipe_document(store, "r");
  qor::fuzz::check(back && back->has_value() && (*back)->revision == document.revision + 1 &&
                       (*back)->recipe == document.recipe,
                   "the next revision reads back as another document");
}

}  // namespace

QOR_FUZZ_TARGET(production_store, data, size) {
  static constexpr qor::fuzz::Reader readers[] = {line_document, recipe_document};
  qor::fuzz::run_picked(readers, data, size);
  return 0;
}

}  // namespace qor::fuzz::production_store_target
