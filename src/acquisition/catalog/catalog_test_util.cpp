/*
 * Sets up a throwaway folder with a task store and a BDL store, runs catalog sync steps against
 * them and composes small HTML library pages as input. Events that the steps publish collect in
 * one vector, which tests read afterwards.
 */
#include "acquisition/catalog/catalog_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "bdl-store/products.h"

namespace qor::acquisition::testing {

namespace oc = orchestrator;

CatalogFixture::CatalogFixture() {
  // mkdtemp replaces the six X in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-catalog-XXXXXX").string();
  dir = ::mkdtemp(pattern.data());
  auto store = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
  EXPECT_TRUE(store.has_value());
  tasks = std::shared_ptr<oc::SqliteTaskStore>(std::move(*store));
  EXPECT_TRUE(oc::task_store_open(*tasks).has_value());
  auto b = bdl::open_bdl_store_at(qor::support::RootName::named(dir), "bdl.db");
  EXPECT_TRUE(b.has_value());
  bdl = std::make_shared<bdl::BdlStore>(std::move(*b));
  // The sink holds this fixture's address, so it must not be called after the fixture is gone.
  publish = [this](oc::TaskEvent e) { published.push_back(std::move(e)); };
}

CatalogFixture::~CatalogFixture() {
  // The fixture drops its hold on both stores before it removes the folder with their files. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  tasks.reset();
  bdl.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

SyncResult<support::json::Value> CatalogFixture::call(std::string_view method, std::string_view params,
                                                      bool recovery) {
  auto value = support::json::parse(params);
  EXPECT_TRUE(value.has_value()) << params;
  const SyncContext ctx{*tasks, *bdl, publish};
  // The fixed time keeps results repeatable between runs.
  return catalog_sync_routes_handle(ctx, method, *value, "2026-05-01T00:00:00.000Z", recovery);
}

oc::StoredTask CatalogFixture::task(std::string_view id) {
  auto t = oc::task_store_get_task(*tasks, id);
  EXPECT_TRUE(t && *t) << id;
  // A missing task has already failed the expectation; the default task lets the test run on
  // without a null access.
  return t && *t ? **t : oc::StoredTask{};
}

std::string row_page(const std::vector<std::string>& ids, const std::string& next) {
  std::string html = "<!DOCTYPE html><html><body><main>";
  for (const auto& id : ids) {
    html += "<div class=\"border-b\"><a href=\"/items/" + id + "\">Item " + id + "</a></div>";
    // The id "12" gives the file "12.zip" and the download path "/downloadables/120".
    html += "<div><div class=\"text-14\">" + id + ".zip</div><a class=\"js-download-button\" data-href=\"/downloadables/" +
            id + "0\">Download</a></div>";
  }
  if (!next.empty()) html += "<a rel=\"next\" href=\"" + next + "\">next</a>";
  return html + "<div class=\"pager\"></div></main></body></html>";
}

std::string card_page(const std::vector<std::string>& ids, const std::string& next) {
  std::string html = "<!DOCTYPE html><html><body><ul class=\"market-items\">";
  for (const auto& id : ids) {
    html += "<li class=\"item-card\" data-product-id=\"" + id + "\" data-product-name=\"Card " + id + "\"></li>";
  }
  html += "</ul>";
  if (!next.empty()) html += "<a rel=\"next\" href=\"" + next + "\">next</a>";
  return html + "</body></html>";
}

}  // namespace qor::acquisition::testing
