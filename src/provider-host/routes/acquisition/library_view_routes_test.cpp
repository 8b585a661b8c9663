// The library family's view, removal, cards and metadata groups over a real
// warehouse and library service: the kind each method needs, the message key
// of each group, the member rules of the metadata methods, the store
// outcomes, and the removal words (through a fake removal dispatcher).

#include "provider-host/routes/acquisition/library_view_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "bdl-store/artifacts.h"
#include "bdl-store/managed_files.h"
#include "bdl-store/products.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/routes/acquisition/library_routes.h"
#include "acquisition/library_reconcile/records.h"
#include "acquisition/library_view/query_records.h"
#include "acquisition/warehouse/wire_records.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/json/json.h"
#include "support/time.h"
#include "tests/support/source_texts.h"
#include "tests/support/temp_dir.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::host::library_view_routes_test {
namespace {

namespace oc = orchestrator;
using support::json::Value;

// Fixture for the tests that need a working library: two databases and the download folder in one
// temporary directory, a service built over them, and a state that routes can be called with. The
// directory is declared first, so it is destroyed last, after the service and the state have let
// go of their pointers to the stores kept in it. A new fixture holds the product booth:7, with no
// library membership, and two entries without copies.
struct Library {
  test_support::TempDir dir;
  std::shared_ptr<WarehouseLibraryService> service;
  ProviderHostState state;
  std::string entry;  // an imported item
  std::string downloaded;  // a downloaded item
  // Uses the non-fatal EXPECT checks because gtest's ASSERT macros return from the function, which
  // a constructor does not allow.
  Library() {
    auto tasks = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
    EXPECT_TRUE(tasks.has_value());
    std::shared_ptr<oc::SqliteTaskStore> journal(std::move(*tasks));
    EXPECT_TRUE(oc::task_store_open(*journal).has_value());
    auto b = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
    EXPECT_TRUE(b.has_value());
    auto store = std::make_shared<bdl::BdlStore>(std::move(*b));
    // The one product that every fixture knows. Cases name it when they need an existing product,
    // and booth:8 or booth:9 when they need one that is not found.
    bdl::ProductObservation o;
    o.product_id = "booth:7";
    o.native_product_id = "7";
    o.source_url = "https://market.example.com/en/items/7";
    o.status = bdl::ProductStatus::complete;
    o.content_hash = "sha256:" + std::string(64, 'a');
    o.observed_at = "2026-01-02T03:04:05.006Z";
    o.processor_version = "test";
    EXPECT_TRUE(bdl::upsert_product_observation(*store, o).has_value());
    bdl::IdSource ids;
    // The kind given here decides how the metadata methods treat the entry: the imported one can
    // be read, changed and removed, while the downloaded one is answered with entry_not_local.
    entry = bdl::create_warehouse_item(*store, ids, "Local", "imported_material", "t")->warehouse_item_id;
    downloaded = bdl::create_warehouse_item(*store, ids, "Down", "downloaded_material", "t")->warehouse_item_id;
    auto events = std::make_shared<RuntimeEvents>("runtime events");
    // The folder w under the temporary directory is the root of the stored files. Tests that need
    // a copy to be present on disk write it below this folder.
    auto built = build_library_service({support::testing::SourceTexts::configured((dir / "w").string())}, store, journal, events);
    EXPECT_TRUE(built.has_value());
    service = *built;
    // The state and the fixture share one service object, so a test that changes a member through
    // `service`, such as the removal dispatcher, changes what the routes use.
    state.library = service;
    state.runtime_events = events;
  }
  // "ok <value>" or "<code> <category> <messageKey>".
  std::string call(std::string_view method, std::string_view kind, std::string_view params,
                   std::optional<std::string> command = "cmd-1") {
    Value request = Value::object();
    request["method"] = method;
    // An empty kind leaves the member out of the request altogether, and so do an empty command
    // and empty params below. Empty params are therefore different from "{}" or "[]", which reach
    // the route as real values.
    if (!kind.empty()) request["kind"] = kind;
    if (command) request["commandId"] = *command;
    if (!params.empty()) request["params"] = *support::json::parse(params);
    // Goes in through the entry point of the whole family, so the choice of group by method name
    // is exercised together with the group itself.
    const Value reply = handle_library_routes(state, method, request, {"q", "c"});
    if (reply["ok"].get<bool>()) return "ok " + support::json::write_compact(reply["value"]);
    const Value& e = reply["error"];
    // Checked here for each error reply, so no case has to repeat that library errors carry no
    // params.
    EXPECT_FALSE(e.contains("params"));
    return e["code"].get<std::string>() + " " + e["category"].get<std::string>() + " " +
           e["messageKey"].get<std::string>();
  }
};

// Runs one table of requests against a single library. The rows are steps of one story, not
// independent cases: a change made by one row is still there for the rows after it, so moving or
// inserting a row can change the answers below it.
TEST(LibraryViewRoutes, KindsKeysAndMemberRules) {
  Library l;
  const std::string meta = "errors.library.metadataFailed";
  // For library.removeLocalEntries, a wrong kind or a missing command id is answered with this
  // metadata key, while the outcomes from the store carry errors.library.recordRemovalFailed. Both
  // keys appear in the table for that method.
  const std::string invalid_meta = "qor.library.invalid_params validation " + meta;
  // `command` is optional so that a row can send no commandId at all; with nullopt a changing
  // method is expected to answer invalid_params. `answer` has the form that `call` returns.
  struct Case {
    std::string method, kind, params;
    std::optional<std::string> command;
    std::string answer;
  };
  const std::string e = l.entry;
  // Order matters most in the later rows. The update under m2 expects revision 0 and leaves
  // revision 1, so m3, again expecting 0, is a metadata conflict. The removal under r3 succeeds,
  // and r3 sent again with another entry id is a record conflict, although that same entry under
  // r1 gave entry_not_local: a used command id is noticed before the entry is judged. Refused
  // commands do not use up their id, as m1 and r1 show.
  const Case cases[] = {
      {"library.list", "command", R"({"schemaVersion":"0.1"})", "c",
       "qor.library.invalid_params validation errors.library.downloadFailed"},
      {"library.productFiles", "command", R"({"schemaVersion":"0.1","productId":"booth:7"})", "c",
       "qor.library.invalid_params validation errors.library.downloadFailed"},
      {"library.productFiles", "query", R"({"schemaVersion":"0.1","productId":"booth:8"})", "c",
       "qor.library.product_not_found validation errors.library.downloadFailed"},
      {"library.productFiles", "query", R"({"schemaVersion":"0.1","productId":"booth:"})", "c",
       "qor.library.invalid_params validation errors.library.downloadFailed"},
      {"library.productFiles", "query", R"({"schemaVersion":"0.1","productId":"booth:7"})", "c",
       R"(ok {"schemaVersion":"0.1","productId":"booth:7","items":[]})"},
      {"library.productFiles", "query", "", "c", "qor.library.invalid_params validation errors.library.downloadFailed"},
      {"library.removeCards", "command", "", "c",
       "qor.library.invalid_params validation errors.library.recordRemovalFailed"},
      {"library.removeCards", "query", R"({"schemaVersion":"0.2","targets":[{"kind":"product","id":"booth:7"}]})", "c",
       "qor.library.invalid_params validation errors.library.recordRemovalFailed"},
      {"library.removeCards", "command", R"({"schemaVersion":"0.2","targets":[{"kind":"product","id":"booth:7"}]})",
       std::nullopt, "qor.library.invalid_params validation errors.library.recordRemovalFailed"},
      {"library.removeCards", "command", R"({"schemaVersion":"0.2","targets":[{"kind":"product","id":"booth:8"}]})",
       "c", "qor.library.card_not_found validation errors.library.recordRemovalFailed"},
      {"library.removeCards", "command", R"({"schemaVersion":"0.2","targets":[{"kind":"product","id":"booth:7"}]})",
       "c", R"(ok {"schemaVersion":"0.2","targets":[{"kind":"product","id":"booth:7"}]})"},
      {"library.removeCards", "command", R"({"schemaVersion":"0.2","targets":[{"kind":"entry","id":")" + e + R"("}]})",
       "c", "qor.library.record_conflict conflict errors.library.recordRemovalFailed"},
      {"library.entryMetadata", "query", "", "c", invalid_meta},
      {"library.entryMetadata", "query", "[]", "c", invalid_meta},
      {"library.entryMetadata", "command", R"({"schemaVersion":"0.1","entryId":")" + e + R"("})", "c", invalid_meta},
      {"library.entryMetadata", "query", R"({"schemaVersion":"0.2","entryId":")" + e + R"("})", "c", invalid_meta},
      {"library.entryMetadata", "query", R"({"schemaVersion":"0.1","entryId":"x","extra":1})", "c", invalid_meta},
      {"library.entryMetadata", "query", R"({"schemaVersion":"0.1","entryId":""})", "c", invalid_meta},
      {"library.entryMetadata", "query", R"({"schemaVersion":"0.1","entryId":"whi-none"})", "c",
       "qor.library.entry_not_found validation " + meta},
      {"library.entryMetadata", "query", R"({"schemaVersion":"0.1","entryId":")" + l.downloaded + R"("})", "c",
       "qor.library.entry_not_local validation " + meta},
      {"library.entryMetadata", "query", R"({"schemaVersion":"0.1","entryId":")" + e + R"("})", "c",
       R"(ok {"schemaVersion":"0.1","entryId":")" + e +
           R"(","revision":0,"displayName":"Local","productId":null,"thumbnailRef":null})"},
      {"library.updateEntryMetadata", "command",
       R"({"schemaVersion":"0.1","entryId":")" + e + R"(","expectedRevision":0,"displayName":"N","productId":null,"x":1})",
       "m1", invalid_meta},
      {"library.updateEntryMetadata", "command",
       R"({"schemaVersion":"0.1","entryId":")" + e + R"(","expectedRevision":0,"displayName":"N","productId":"booth:9","thumbnailRef":null})",
       "m1", "qor.library.source_not_found validation " + meta},
      {"library.updateEntryMetadata", "command",
       R"({"schemaVersion":"0.1","entryId":")" + e + R"(","expectedRevision":0,"displayName":"N","productId":null,"thumbnailRef":null})",
       std::nullopt, invalid_meta},
      {"library.updateEntryMetadata", "command",
       R"({"schemaVersion":"0.1","entryId":")" + e + R"(","expectedRevision":0,"displayName":"N","productId":"booth:7","thumbnailRef":null})",
       "m2", R"(ok {"schemaVersion":"0.1","entryId":")" + e +
                 R"(","revision":1,"displayName":"N","productId":"booth:7","thumbnailRef":null})"},
      {"library.updateEntryMetadata", "command",
       R"({"schemaVersion":"0.1","entryId":")" + e + R"(","expectedRevision":0,"displayName":"M","productId":null,"thumbnailRef":null})",
       "m3", "qor.library.metadata_conflict conflict " + meta},
      {"library.removeLocalEntries", "command", R"({"schemaVersion":"0.1","entryIds":[")" + e + R"("]})",
       std::nullopt, invalid_meta},
      {"library.removeLocalEntries", "query", R"({"schemaVersion":"0.1","entryIds":[")" + e + R"("]})", "r1",
       invalid_meta},
      {"library.removeLocalEntries", "command", R"({"schemaVersion":"0.1","entryIds":[")" + l.downloaded + R"("]})",
       "r1", "qor.library.entry_not_local validation errors.library.recordRemovalFailed"},
      {"library.removeLocalEntries", "command", R"({"schemaVersion":"0.1","entryIds":["whi-none"]})", "r2",
       "qor.library.entry_not_found validation errors.library.recordRemovalFailed"},
      {"library.removeLocalEntries", "command", R"({"schemaVersion":"0.1","entryIds":[")" + e + R"("]})", "r3",
       R"(ok {"schemaVersion":"0.1","entryIds":[")" + e + R"("]})"},
      {"library.removeLocalEntries", "command", R"({"schemaVersion":"0.1","entryIds":[")" + l.downloaded + R"("]})",
       "r3", "qor.library.record_conflict conflict errors.library.recordRemovalFailed"},
      // Not a method of the family: the download group refuses it whatever the kind.
      {"library.adoptBatch", "command", "{}", "c",
       "qor.library.invalid_params validation errors.library.downloadFailed"},
  };
  // EXPECT lets the loop go on after a mismatch, so look at the first failing row first: later
  // ones may fail just because the state it should have left is not there.
  for (const auto& c : cases) {
    EXPECT_EQ(l.call(c.method, c.kind, c.params, c.command), c.answer) << c.method << " " << c.params;
  }
}

// Tests the removal group first with the service's own dispatcher and then with a fake one. The
// fake separates what the route decides (kind, error code, category, message key) from what the
// removal operation decides.
TEST(LibraryViewRoutes, RemovalKindsAndWords) {
  Library l;
  const std::string key = "errors.library.removalFailed";
  // The library's own removal operations: the kind check, then the params.
  EXPECT_EQ(l.call("library.removalPreview", "query", "{}"), "qor.library.invalid_params validation " + key);
  // The params are well formed but name no known removal, so this answer comes from the real
  // operation and not from a check of the request.
  EXPECT_EQ(l.call("library.removalStatus", "query",
                   R"({"schemaVersion":"0.1","removalId":"library-removal-none"})"),
            "qor.library.removal_not_found validation " + key);
  // Wrong kind and empty params give the same words, so this line alone cannot tell which check
  // refused the request. The loop further down can, because its fake accepts whatever params it
  // gets.
  EXPECT_EQ(l.call("library.removalPreview", "command", "{}"), "qor.library.invalid_params validation " + key);
  // `seen` records the last call that reached the dispatcher, and `word` selects its outcome:
  // empty means success, anything else is returned as the error word. The fake captures both by
  // reference, so the test can steer it between calls.
  std::string seen;
  std::string word;
  // Replaces the dispatcher after the service was built, and the following calls already use it.
  // The error is a bare word without prefix or category; adding those is the work of the route.
  l.service->removal = [&](std::string_view method, const Value& params) -> std::expected<Value, std::string> {
    seen = std::string(method) + " " + support::json::write_compact(params);
    if (!word.empty()) return std::unexpected(word);
    return Value("done");
  };
  // The kind each removal method needs: the three that read take a query, the two that act take a
  // command.
  const std::pair<const char*, const char*> kinds[] = {
      {"library.removalPreview", "query"}, {"library.removalStatus", "query"}, {"library.pendingRemovals", "query"},
      {"library.removeFiles", "command"},  {"library.resolveRemoval", "command"}};
  for (const auto& [method, kind] : kinds) {
    // The opposite kind must be refused by the route itself. With `word` still empty the fake
    // would have answered "done", so invalid_params here can come from nothing but the kind check.
    const std::string other = std::string(kind) == "query" ? "command" : "query";
    EXPECT_EQ(l.call(method, other, "{}"), "qor.library.invalid_params validation " + key) << method;
    EXPECT_EQ(l.call(method, kind, R"({"a":1})"), R"(ok "done")") << method;
    // The unknown member "a" arrives unchanged: the route passes params through and leaves judging
    // them to the operation.
    EXPECT_EQ(seen, std::string(method) + R"( {"a":1})");
  }
  // A request without params is not refused by the route either; the dispatcher receives a JSON
  // null in their place, as the next line confirms.
  EXPECT_EQ(l.call("library.removalStatus", "query", ""), R"(ok "done")");
  EXPECT_EQ(seen, "library.removalStatus null");
  // The category depends on the word. For example, file_busy must come out as
  // "qor.library.file_busy conflict errors.library.removalFailed", while store_failed gets the
  // category internal.
  const std::pair<const char*, const char*> words[] = {
      {"file_busy", "conflict"},      {"preview_changed", "conflict"},     {"removal_conflict", "conflict"},
      {"store_failed", "internal"},   {"reference_read_failed", "internal"}, {"entry_not_found", "validation"},
      {"invalid_params", "validation"}};
  for (const auto& [w, category] : words) {
    word = w;
    EXPECT_EQ(l.call("library.removeFiles", "command", "{}"),
              "qor.library." + std::string(w) + " " + category + " " + key);
  }
}

// The stored recipes are references of a removal only beside the job
// execution service that keeps them: without it the preview covers the
// drafts alone and counts no recipe asset.
TEST(LibraryViewRoutes, RemovalPreviewReadsRecipesOnlyWithJobExecution) {
  Library l;
  // The recipe store lies in the fixture's directory, but nothing links it to the service yet. The
  // recipe written into it has one asset, which is the 1 counted at the end.
  const oc::RecipeDocumentStore recipes{orchestrator::store_folder_at(l.dir / "recipes"), support::new_system_clock()};
  ASSERT_TRUE(oc::write_recipe_document(
      recipes, "look",
      *support::json::parse(R"({"formatVersion":"0.3","title":"Look","assets":[{"sourceRef":{"provider":"x"}}]})"), 0));
  const std::string params = R"({"schemaVersion":"0.1","target":{"kind":"entry","id":")" + l.entry + R"("}})";
  // Gives "<coverage> <unresolved asset count>". When the call fails it returns the whole error
  // answer instead, so the comparison prints the reason.
  auto coverage = [&]() -> std::string {
    const std::string answer = l.call("library.removalPreview", "query", params);
    // "ok " is three characters long, which is why the JSON value starts at index 3.
    if (!answer.starts_with("ok ")) return answer;
    const Value value = *support::json::parse(answer.substr(3));
    return value["referenceCoverage"].get<std::string>() + " " + value["unresolvedRecipeAssets"].dump();
  };
  EXPECT_EQ(coverage(), "drafts_only 0");
  l.state.job_execution = std::make_shared<JobExecutionService>();
  // Nothing is written between the two previews; just the state changes. The different answer
  // shows that the job execution service is looked up when a request is handled and not fixed when
  // the library service is built.
  l.state.job_execution->recipes = recipes.folder;
  EXPECT_EQ(coverage(), "drafts_and_recipes 1");
}

// A library of several products and entries: owned without copies, with
// copies present and missing on disk, several copies per product, an
// imported entry holding a product's copy, entries matched by mapping and by
// name, a removed card. Every filter answers exactly the rows of the full
// list that the row filter keeps, in the same order, with their categories;
// pages of two put the list back together.
TEST(LibraryViewRoutes, ListFiltersAndPagesAgreeWithTheFullList) {
  Library l;
  // The very store the service reads, so rows inserted with plain SQL are what the list sees.
  bdl::BdlStore& store = *l.service->library_downloads()->bdl;
  const std::filesystem::path root = l.dir / "w";
  std::filesystem::create_directories(root / "d1");
  // The one file that is really on disk. Each copy recorded below with another path therefore
  // counts as missing.
  test_support::write_file(root / "d1" / "a.unitypackage", "aaaa");
  // A failing ASSERT inside a lambda leaves the lambda and not the test. The failure is recorded,
  // but the statements after the call still run.
  auto sql = [&](const std::string& text) { ASSERT_TRUE(store.lock()->exec(text).has_value()) << text; };
  // `category` is pasted into the statement as SQL text, so callers pass it with its own quotes,
  // or NULL without them for a product that has no category.
  auto product = [&](const std::string& n, const std::string& title, const std::string& category) {
    sql("INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
        "processor_version, title, source_category, availability) VALUES ('booth:" + n + "','" + n + "','u','complete',"
        "'h','t','p','" + title + "'," + category + ",'InStock')");
  };
  product("1", "Mint Frill Dress", "'outfit'");
  product("2", "Hair Set", "'hair'");
  product("3", "Shoes", "NULL");
  product("4", "Hidden", "'outfit'");
  // booth:3 gets no membership on purpose; it must be listed because copies are mapped to it.
  // booth:7 is the opposite: it is owned but has no copies.
  sql("INSERT INTO product_library_memberships VALUES ('booth:1','bought','t','t'), ('booth:2','gifts','t','t'), "
      "('booth:4','bought','t','t'), ('booth:7','free_downloads','t','t')");
  // booth:4 is owned and would be listed, but its removed card must keep it out of the rows.
  sql("INSERT INTO removed_library_cards VALUES ('product','booth:4','t')");
  const std::string sha_a = "sha256:" + std::string(64, 'a'), sha_b = "sha256:" + std::string(64, 'b'),
                    sha_c = "sha256:" + std::string(64, 'c'), sha_d = "sha256:" + std::string(64, 'd');
  sql("INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) VALUES ('" + sha_a +
      "',4,'admitted','t'), ('" + sha_b + "',5,'admitted','t'), ('" + sha_c + "',6,'admitted','t'), ('" + sha_d +
      "',7,'admitted','t')");
  // The content `sha_b` belongs to two products, booth:1 and booth:3, while `sha_d` has no
  // mapping, so an entry holding it can be matched by name alone.
  sql("INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES ('" + sha_a +
      "','booth:3','t'), ('" + sha_b + "','booth:3','t'), ('" + sha_b + "','booth:1','t'), ('" + sha_c +
      "','booth:2','t')");
  // The third value is the item's folder, and it must equal the id without "whi-", because the
  // copy helper below builds file paths that way.
  sql("INSERT INTO warehouse_items VALUES ('whi-d1','Downloaded pack','d1','downloaded_material',NULL,'t'), "
      "('whi-i1','Bag','i1','imported_material',NULL,'t'), "
      "('whi-i2','Mint Frill Dress','i2','imported_material',NULL,'t'), "
      "('whi-i3','Mixed','i3','imported_material',NULL,'t')");
  // Records a copy without creating its file. With item "whi-d1", substr(4) gives "d1", so cpy-1
  // gets the path w/d1/a.unitypackage, which is the file written above.
  auto copy = [&](const std::string& id, const std::string& item, const std::string& sha, const std::string& name) {
    sql("INSERT INTO artifact_copies VALUES ('" + id + "','" + sha + "','" + item + "','" + name + "','" +
        (root / item.substr(4) / name).string() + "','original','t" + id + "')");
  };
  copy("cpy-1", "whi-d1", sha_a, "a.unitypackage");  // present, booth:3
  copy("cpy-2", "whi-d1", sha_b, "b.zip");           // missing, booth:1 and booth:3
  copy("cpy-3", "whi-i1", sha_c, "hair.unitypackage");  // mapped to booth:2, imported: a local row
  copy("cpy-4", "whi-i2", sha_d, "dress.unitypackage");  // matched by name to booth:1
  copy("cpy-5", "whi-i3", sha_b, "b.zip");  // mapped to two listed products: no match
  // A second file of the bag, listed before the first by path, of other content.
  const std::string sha_e = "sha256:" + std::string(64, 'e');
  // This artifact has no mapping and is marked rejected. It must neither undo the bag's match to
  // booth:2 nor disappear from the bag's artifacts.
  sql("INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) VALUES ('" + sha_e +
      "',8,'rejected','t')");
  copy("cpy-6", "whi-i1", sha_e, "a-first.unitypackage");

  // A failed call is reported and gives a null value, so the error answer is printed before the
  // checks that use the value fail.
  auto list = [&](const std::string& params) {
    const std::string answer = l.call("library.list", "query", params);
    EXPECT_TRUE(answer.starts_with("ok ")) << params << " " << answer;
    return answer.starts_with("ok ") ? *support::json::parse(answer.substr(3)) : Value();
  };
  // The limit is far above the nine rows expected, so this one page is the full list that the
  // filters and the pages are compared with.
  const Value all = list(R"({"schemaVersion":"0.1","limit":200})");
  std::vector<std::string> order;
  for (const auto& row : all["items"]) {
    order.push_back(row["kind"] == "product" ? row["product"]["productId"].get<std::string>()
                                             : row["entry"]["warehouseItemId"].get<std::string>());
  }
  // Products come first, then entries. whi-d1 is absent because both of its copies are shown under
  // products: cpy-1 under booth:3, and cpy-2 under booth:1 and booth:3. The fixture's own
  // downloaded entry has no copies and so keeps a row.
  const std::vector<std::string> expected_order{"booth:1", "booth:2", "booth:3", "booth:7", "whi-i1", "whi-i2",
                                                "whi-i3", l.entry, l.downloaded};
  std::vector<std::string> sorted_order = expected_order;
  // The ids of the two fixture entries are generated, so their place among the entries is not
  // known beforehand. Sorting starts after the four products, which stay as written.
  std::sort(sorted_order.begin() + 4, sorted_order.end());
  EXPECT_EQ(order, sorted_order);
  // Sorted and without repeats: hair occurs on both booth:2 and the bag, and the product without a
  // category adds nothing.
  EXPECT_EQ(support::json::write_compact(all["sourceCategories"]), R"(["hair","outfit"])");
  // A product's count of imported artifacts is its present copies: booth:3
  // has one of two; booth:1 none, also where an entry matched it by name
  // (it has one mapping).
  for (const auto& row : all["items"]) {
    if (row["kind"] == "product" && row["product"]["productId"] == "booth:3") {
      EXPECT_EQ(row["product"]["importedArtifacts"], 1);
      // cpy-2 is listed though its file is missing: the ids cover recorded copies, while the count
      // above covers those on disk.
      EXPECT_EQ(support::json::write_compact(row["copyIds"]), R"(["cpy-1","cpy-2"])");
    }
    // A match by name finds the product but does not lend its category: booth:1 is an outfit, yet
    // the row's own category stays null. A match by mapping, checked next, does pass it on.
    if (row["kind"] == "local" && row["entry"]["warehouseItemId"] == "whi-i2") {
      EXPECT_EQ(row["sourceMatch"]["basis"], "name");
      EXPECT_EQ(row["sourceMatch"]["product"]["importedArtifacts"], 0);
      EXPECT_EQ(row["sourceCategory"], nullptr);
    }
    if (row["kind"] == "local" && row["entry"]["warehouseItemId"] == "whi-i1") {
      EXPECT_EQ(row["sourceMatch"]["basis"], "mapping");
      EXPECT_EQ(row["sourceCategory"], "hair");
    }
  }
  // An entry whose copies all stay local shows its artifacts as the
  // warehouse lists them.
  auto cards = bdl::list_warehouse_items(store, bdl::ArtifactMode::use_original_unitypackage);
  ASSERT_TRUE(cards.has_value());
  for (const auto& card : *cards) {
    if (card.warehouse_item_id != "whi-i1" && card.warehouse_item_id != "whi-i2") continue;
    auto row = std::ranges::find_if(all["items"], [&](const Value& r) {
      return r["kind"] == "local" && r["entry"]["warehouseItemId"] == card.warehouse_item_id;
    });
    // Must be fatal, because the iterator is dereferenced right below.
    ASSERT_TRUE(row != all["items"].end()) << card.warehouse_item_id;
    // Comparing the written JSON also compares the order, so the bag must show
    // a-first.unitypackage before hair.unitypackage.
    EXPECT_EQ(support::json::write_compact((*row)["entry"]["artifacts"]),
              support::json::write_compact(codec::encode(card)["artifacts"]))
        << card.warehouse_item_id;
  }

  // Each string is a piece of JSON that is put into the request's params. The last one holds two
  // members, to show that filters combine.
  const char* filters[] = {
      R"("state":"missing")",        R"("state":"downloaded")",      R"("state":"cloud_only")",
      R"("state":"attention")",      R"("state":"in_progress")",     R"("source":"local")",
      R"("source":"imported")",      R"("source":"bought")",         R"("source":"gifts")",
      R"("source":"free_downloads")", R"("text":"MINT")",            R"("text":"unitypackage")",
      R"("text":"booth:")",          R"("availabilityStatus":"available")", R"("availabilityStatus":"unknown")",
      R"("sourceCategory":"hair")",  R"("sourceCategory":null)",     R"("source":"bought","state":"missing")",
  };
  for (const char* members : filters) {
    const Value params = *support::json::parse(std::string(R"({"schemaVersion":"0.1","limit":200,)") + members + "}");
    // The expected rows are worked out here from the full list with the row filter itself, so the
    // list's own way of filtering has to agree with it for the same params.
    acquisition::LibraryRowFilter filter;
    filter.source = params.value("source", "all");
    filter.state = params.value("state", "all");
    // The filter takes its text in lower case, so "MINT" is looked for as "mint".
    filter.lowercase_text = support::to_lowercase(params.value("text", ""));
    if (params.contains("availabilityStatus")) {
      filter.availability_status = params["availabilityStatus"].get<std::string>();
    }
    Value rows = Value::array();
    std::set<std::string> categories;
    for (const auto& row : all["items"]) {
      if (!acquisition::library_row_matches(filter, row)) continue;
      // Categories are collected before the category filter is applied. With
      // "sourceCategory":"hair" the rows shrink to that category, but the reply must still offer
      // both hair and outfit.
      if (row["sourceCategory"].is_string()) categories.insert(row["sourceCategory"].get<std::string>());
      // `contains` is needed because null has a meaning here: "sourceCategory":null asks for that
      // value, while leaving the member out means no category filter.
      if (params.contains("sourceCategory") && !acquisition::source_category_matches(params["sourceCategory"], row)) {
        continue;
      }
      rows.push_back(row);
    }
    const Value got = list(support::json::write_compact(params));
    EXPECT_EQ(got["total"], rows.size()) << members;
    EXPECT_EQ(support::json::write_compact(got["items"]), support::json::write_compact(rows)) << members;
    Value names = Value::array();
    for (const auto& c : categories) names.push_back(c);
    EXPECT_EQ(support::json::write_compact(got["sourceCategories"]), support::json::write_compact(names)) << members;
  }
  Value paged = Value::array();
  // With nine rows the offsets are 0, 2, 4, 6 and 8, and the last page holds one row. If the
  // number of rows were even, the <= would add a request at the very end, which must give an empty
  // page.
  for (std::size_t offset = 0; offset <= all["items"].size(); offset += 2) {
    const Value page = list(R"({"schemaVersion":"0.1","limit":2,"offset":)" + std::to_string(offset) + "}");
    // The total counts the rows of the whole list and must not shrink to the size of the page.
    EXPECT_EQ(page["total"], all["items"].size());
    for (const auto& row : page["items"]) paged.push_back(row);
  }
  EXPECT_EQ(support::json::write_compact(paged), support::json::write_compact(all["items"]));
}

// The list keeps what it read from the store while the file is unchanged:
// every write since the last call, through this connection or another, is
// in the next list; the files and the reconcile proofs are looked at on
// every call.
TEST(LibraryViewRoutes, ListSeesEveryChangeSinceTheLastCall) {
  Library l;
  // Gives access to both things the list draws on here: the store and the reconcile proofs, which
  // are held in memory.
  auto& downloads = *l.service->library_downloads();
  bdl::BdlStore& store = *downloads.bdl;
  const std::filesystem::path root = l.dir / "w";
  // Takes the store as an argument so that the same helper can write through the service's
  // connection or through the second one opened later.
  auto sql = [&](bdl::BdlStore& on, const std::string& text) {
    ASSERT_TRUE(on.lock()->exec(text).has_value()) << text;
  };
  auto product = [&](const std::string& n) {
    sql(store, "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
               "processor_version, title) VALUES ('booth:" + n + "','" + n + "','u','complete','h','t','p','P" + n +
               "')");
    sql(store, "INSERT INTO product_library_memberships VALUES ('booth:" + n + "','bought','t','t')");
  };
  // booth:1's managed copy, and the same content in an imported item, whose
  // file is missing: only a proof can give it to booth:1.
  product("1");
  const std::string at = "2026-01-02T03:04:05.006Z";
  const std::string sha = "sha256:" + std::string(64, 'e');
  ASSERT_TRUE(bdl::upsert_product_downloadables(store, "booth:1", {{11, "a.unitypackage"}}, at, std::nullopt,
                                                std::nullopt)
                  .has_value());
  ASSERT_TRUE(bdl::register_local_artifact(store, {sha, 4, std::nullopt, std::nullopt, at}).has_value());
  const std::filesystem::path managed = root / "whi-m" / "a.unitypackage";
  // Recorded before the file exists; it is written a few lines below. The last value, 11, is the
  // downloadable registered for booth:1 above.
  auto adopted = bdl::adopt_managed_download(
      store, {"whi-m", "a.unitypackage", "a.unitypackage", managed.string(), sha, "d-1", at, 11});
  ASSERT_TRUE(adopted.has_value());
  const std::string managed_copy = adopted->copy_id;
  test_support::write_file(managed, "aaaa");
  // No file is ever written at this path, so cpy-9 counts as missing throughout the test.
  const std::string stored = (root / "i9" / "a.unitypackage").string();
  sql(store, "INSERT INTO warehouse_items VALUES ('whi-i9','Nine','i9','imported_material',NULL,'t')");
  sql(store, "INSERT INTO artifact_copies VALUES ('cpy-9','" + sha + "','whi-i9','a.unitypackage','" + stored +
                 "','original','t9')");

  // Row id -> "<copy ids> present=<n> missing=<n>".
  auto rows = [&] {
    const std::string answer = l.call("library.list", "query", R"({"schemaVersion":"0.1","limit":200})");
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    std::map<std::string, std::string> out;
    // After a failed call the map is empty. Reading an id with [] then gives an empty text, which
    // fails the comparison with a readable message.
    if (!answer.starts_with("ok ")) return out;
    const Value reply = *support::json::parse(answer.substr(3));
    for (const auto& row : reply["items"]) {
      const std::string id = row["kind"] == "product" ? row["product"]["productId"].get<std::string>()
                                                      : row["entry"]["warehouseItemId"].get<std::string>();
      out[id] = support::json::write_compact(row["copyIds"]) +
                " present=" + std::to_string(row["storage"]["presentCopies"].get<int>()) +
                " missing=" + std::to_string(row["storage"]["missingCopies"].get<int>());
    }
    return out;
  };
  const std::string one = "[\"" + managed_copy + "\"]";
  auto before = rows();
  EXPECT_EQ(before["booth:1"], one + " present=1 missing=0");
  EXPECT_EQ(before["whi-i9"], R"(["cpy-9"] present=0 missing=1)");
  // Nothing changed in between, so the second call must give the same rows. The lookups above hit
  // existing keys and so added nothing to `before`; an id without a row would have been inserted
  // by [] and spoiled this comparison.
  EXPECT_EQ(rows(), before);

  // A file removed from disk.
  std::filesystem::remove(managed);
  // The database was not touched, so this change can be noticed only by looking at the disk again.
  EXPECT_EQ(rows()["booth:1"], one + " present=0 missing=1");

  // A proof that vouches for the missing copy, then none.
  acquisition::ReconcileStamp stamp;
  // The stamp ties the proof to the copy's recorded path, as a hash, and to its content hash.
  stamp.location = support::sha256_hex(stored);
  stamp.expected = sha;
  downloads.proofs->lock()->insert_or_assign("cpy-9", acquisition::ReconcileProof{"cpy-9", stamp, "present"});
  auto proven = rows();
  // The proof moves cpy-9 to booth:1 but does not make it present: both files are absent from
  // disk, hence missing=2.
  EXPECT_EQ(proven["booth:1"], "[\"" + managed_copy + "\",\"cpy-9\"] present=0 missing=2");
  // `contains` and not [], which would create the row it is looking for. The entry has no row once
  // its one copy is shown under the product.
  EXPECT_FALSE(proven.contains("whi-i9"));
  // Changes memory alone and not the database, yet the entry must be back with its copy in the
  // very next list.
  downloads.proofs->lock()->clear();
  EXPECT_EQ(rows()["whi-i9"], R"(["cpy-9"] present=0 missing=1)");

  // A product added through this connection.
  product("2");
  auto added = rows();
  EXPECT_EQ(added["booth:2"], "[] present=0 missing=0");

  // A copy removed and a card hidden by another connection to the file.
  auto other = bdl::open_bdl_store_at(qor::support::RootName::named(l.dir.path()), "bdl.db");
  ASSERT_TRUE(other.has_value());
  // Deleting the copy leaves whi-i9 listed with no copies, unlike the proof above, which took the
  // whole row away by giving its copy to a product.
  sql(*other, "DELETE FROM artifact_copies WHERE copy_id = 'cpy-9'");
  sql(*other, "INSERT INTO removed_library_cards VALUES ('product','booth:2','t')");
  auto after = rows();
  EXPECT_EQ(after["whi-i9"], "[] present=0 missing=0");
  EXPECT_FALSE(after.contains("booth:2"));
  EXPECT_EQ(after["booth:1"], one + " present=0 missing=1");

  // No call stays inside a read: a checkpoint that must wait for every
  // reader to finish is not held up, and the next call sees its writes.
  sql(*other, "DELETE FROM removed_library_cards");
  EXPECT_EQ(other->lock()->query_int64("PRAGMA wal_checkpoint(TRUNCATE)").value_or(-1), 0);
  EXPECT_EQ(rows()["booth:2"], "[] present=0 missing=0");
}

// Sends requests to a state that has no library. The missing service must be noticed before the
// kind or the method name is looked at: library.removeCards is sent as a query and library.x is
// unknown, yet both get the same answer as the rest.
TEST(LibraryViewRoutes, WithoutTheServiceEveryMethodIsUnavailable) {
  ProviderHostState state;
  for (const char* method : {"library.list", "library.productFiles", "library.removalPreview", "library.removeCards",
                             "library.entryMetadata", "library.importPaths", "library.beginDownload", "library.x"}) {
    Value request = Value::object();
    request["kind"] = "query";
    const Value reply = handle_library_routes(state, method, request, {"q", "c"});
    // Compares the whole error as text, so an added member or a changed order fails as well. The
    // message key is the download one for each method, also for removal and metadata, and "c" is
    // the second of the two request ids.
    EXPECT_EQ(support::json::write_compact(reply["error"]),
              R"({"contractVersion":"0.1","code":"qor.library.unavailable","category":"unavailable",)"
              R"("messageKey":"errors.library.downloadFailed","recoverable":true,"retryable":false,"correlationId":"c"})")
        << method;
  }
}

}  // namespace
}  // namespace qor::host
