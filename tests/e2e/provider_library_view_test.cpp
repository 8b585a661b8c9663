// The library view through the real provider: a data folder seeded through
// the real routes (a catalog sync over a library page in which booth:12345
// is bought, then a path import of a folder holding
// "Outfit 12345.unitypackage"), then library.list with its filters and
// paging, a stored file deleted on disk, entry metadata, a hidden product
// card and the files of a product; and every method without the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.h"
#include "library_lines.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_library_view_test {
namespace {

namespace fs = std::filesystem;

// The one runId that the begin, page and finish requests all send, so that the three speak of the
// same sync.
const std::string RUN = "catalog-sync-library";
const std::string ORIGIN = "https://accounts.market.example.com";

const wire_lines::Frames wire{};

// Builds the members that follow the id and hands them to wire.request_with. An empty `command`
// leaves commandId out altogether instead of sending an empty one. `params` is pasted in as it
// stands, so it must already be JSON text; that is what lets the refusal cases send a bare null or
// a member given twice. For instance ("l1", LIST, "query", P) adds kind "query", method
// "library.list" and then P itself as params.
std::string request(const std::string& id, const std::string& method, const std::string& kind,
                    const std::string& params, const std::string& command = "") {
  return wire.request_with(id, R"(,"kind":")" + kind + R"(","method":")" + method + "\"" +
                                   (command.empty() ? "" : R"(,"commandId":")" + command + "\"") + R"(,"params":)" +
                                   params);
}

using library_lines::masked;

// `run` must stay declared before `lines`: members are initialised in declaration order, and
// `lines` is built from the running program.
struct Session {
  ProgramRun run;
  ResponseLines lines{run};
  explicit Session(RunOptions options) : run("qor_wyk_provider", std::move(options)) {}
  // Sends one request and answers its response line; other lines are kept.
  std::string answer(const std::string& id, const std::string& method, const std::string& kind,
                     const std::string& params, const std::string& command = "") {
    // The same id goes into the request and to the reader, which needs it to tell this response
    // from other lines.
    return lines.answer(id, request(id, method, kind, params, command));
  }
  // For lines that answer no request directly, such as a task's completion event. The caller takes
  // an empty string as "it did not come".
  std::string wait_for(const std::string& needle) { return lines.wait_for(needle); }
};

// Goes through the JSON writer, unlike the hand-written params elsewhere, because the HTML and the
// URL are arbitrary text that has to be escaped to stay one JSON string.
std::string page_params(const std::string& url, const std::string& html) {
  support::json::Value v = support::json::Value::object();
  v["schemaVersion"] = "0.3";
  v["runId"] = RUN;
  v["libraryType"] = "bought";
  v["pageNumber"] = 1;
  v["sourceUrl"] = url;
  v["html"] = html;
  v["fetchedAt"] = "2026-05-01T10:00:00Z";
  return support::json::write_compact(v);
}

const std::string LIST = "library.list";
// The message key is the same in every refusal expected here, whether for bad params, an unknown
// product or a service that is not there. Those cases are told apart by their error code.
const std::string KEY = "errors.library.downloadFailed";

// The whole value of a library.list answer. `items` is the rows already joined by commas, "" for
// none. `total` counts the matching rows before paging, so limit 1 with offset 1 over two rows
// gives total "2" and a single item. The default limit of 50 is the one answered when the request
// names none.
std::string list_value(const std::string& total, const std::string& offset, const std::string& categories,
                       const std::string& items, const std::string& limit = "50") {
  return R"({"schemaVersion":"0.1","total":)" + total + R"(,"offset":)" + offset + R"(,"limit":)" + limit +
         R"(,"sourceCategories":)" + categories + R"(,"items":[)" + items + "]}";
}

// `present` lands in importedArtifacts. Both callers pass 0, so the count is expected to stay 0
// even in the row of an imported file matched to this product.
std::string summary(int present) {
  return R"({"productId":"booth:12345","title":"Item 12345","libraryType":"bought","importedArtifacts":)" +
         std::to_string(present) +
         R"(,"shopName":null,"variantName":null,"price":null,"imageUrl":null,"imageUrls":[],"availabilityRaw":null,)"
         R"("availabilityStatus":"unknown","entityCount":0,"entityTypes":[]})";
}

// The counts are not derived from `state`; the caller keeps them in step. A file on disk is
// "present" with 1, 1, 0, the same file once deleted is "missing" with 1, 0, 1, and a product
// without copies is "cloud_only" with 0, 0, 0.
std::string storage(const std::string& state, int stored, int present, int missing) {
  return R"({"state":")" + state + R"(","storedCopies":)" + std::to_string(stored) + R"(,"presentCopies":)" +
         std::to_string(present) + R"(,"missingCopies":)" + std::to_string(missing) +
         R"(,"changedCopies":0,"unreadableCopies":0,"supersededGeneratedCopies":0,"currentGeneratedCopies":0,)"
         R"("productionQualification":"not_evaluated"})";
}

// The bought product keeps this row unchanged after the import: the imported file gets a row of
// its own that points back through sourceMatch, and does not turn the product's state into
// "present".
const std::string PRODUCT_ROW = R"({"kind":"product","product":)" + summary(0) +
                                R"(,"variantCount":0,"sources":["bought"],"sourceCategory":null,"storage":)" +
                                storage("cloud_only", 0, 0, 0) + R"(,"copyIds":[],"operation":null})";

// The row of the imported entry, comparable only with a masked response: whi-X, cpy-X and T stand
// where the real line has generated ids and a time. `metadata` is either "" or a ready piece that
// begins with its own comma. `basis` says how the product was matched, "product_id" at first and
// "mapping" once an edit names the product. The default name is that of the imported folder, and
// sizeBytes 6 is the length of "outfit".
std::string local_row(const std::string& sha, const std::string& state, int present, int missing,
                      const std::string& metadata = "", const std::string& basis = "product_id",
                      const std::string& name = "Shelf") {
  return R"({"kind":"local","entry":{"warehouseItemId":"whi-X","folderName":"whi-X","displayName":")" + name +
         R"(",)"
         R"("kind":"imported_material","artifactMode":null,"effectiveArtifactMode":"use_original_unitypackage",)"
         R"("createdAt":"T","artifacts":[{"relativePath":"Outfit 12345.unitypackage","artifactSha256":")" +
         sha + R"(","state":"pending","sizeBytes":6,"role":"original"}]},"storage":)" +
         storage(state, 1, present, missing) + R"(,"copyIds":["cpy-X"],"sourceCategory":null)" + metadata +
         R"(,"sourceMatch":{"product":)" + summary(0) + R"(,"sources":["bought"],"basis":")" + basis +
         R"(","content":"unverified"},"variantCount":0})";
}

// One provider process serves all the steps, and each builds on the state the last one left. The
// filter cases need the file on disk, so they precede its deletion; the metadata edit needs the
// entry the import made; the card is hidden last because the earlier lists expect the product row.
// A new step put in between changes what the later ones must expect.
TEST(ProviderLibraryView, ListFiltersStatesMetadataCardsAndFiles) {
  TempDir dir;
  const fs::path warehouse = dir.path() / "warehouse";
  // `dir` is declared before the session, so it is destroyed after it and the folder outlives the
  // program using it.
  Session s({.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
             .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                     {"QOR_WAREHOUSE_ROOT", warehouse.string()}}});

  // The catalog: booth:12345 bought, seen on one library page.
  const std::string url = ORIGIN + "/library?page=1";
  // The numbers in this page come back later: /items/12345 becomes productId booth:12345,
  // /downloadables/123450 the downloadableId, and 12345.zip the file name in library.productFiles.
  const std::string html =
      "<main><div class='border-b'><a href='/items/12345'>Item 12345</a></div><div><div class='text-14'>"
      "12345.zip</div><a class='js-download-button' data-href='/downloadables/123450'>dl</a></div>"
      "<div class='pager'></div></main>";
  EXPECT_NE(s.answer("b1", "catalog.beginLibrarySync", "command",
                     R"({"schemaVersion":"0.3","runId":")" + RUN + R"(","libraryTypes":["bought"]})")
                .find(R"("ok":true)"),
            std::string::npos);
  EXPECT_NE(s.answer("p1", "catalog.ingestLibraryPage", "command", page_params(url, html)).find(R"("parsedCount":1)"),
            std::string::npos);
  // The final state is in the response itself, so nothing has to be awaited here, unlike with the
  // import below.
  EXPECT_NE(s.answer("f1", "catalog.finishLibrarySync", "command",
                     R"({"schemaVersion":"0.3","runId":")" + RUN + R"(","outcome":"completed"})")
                .find(R"("state":"succeeded")"),
            std::string::npos);

  // The local file, imported through the path import.
  const fs::path shelf = dir.path() / "in" / "Shelf";
  // The file name is the only thing in this import that holds the product's number; the folder
  // name and the bytes do not. The match by "product_id" therefore rests on it.
  test_support::write_file(shelf / "Outfit 12345.unitypackage", "outfit");
  const std::string sha = support::sha256_prefixed("outfit");
  const std::string accepted = s.answer("i1", "library.importPaths", "command",
                                        R"({"schemaVersion":"0.2","sourcePaths":[")" + shelf.string() + R"("]})", "k1");
  ASSERT_NE(accepted.find(R"("operation":"library.importPaths")"), std::string::npos) << accepted;
  // The response above only accepts the import, which goes on as a task. Listing before this event
  // could miss the entry. The correlation id is "c-" and the request's id.
  ASSERT_NE(s.wait_for(R"("correlationId":"c-i1","kind":"task.completed")"), "");

  // The comparison is of whole lines, so the order of the rows counts too: the product first, then
  // the local entry.
  const std::string everything = list_value("2", "0", "[]", PRODUCT_ROW + "," + local_row(sha, "present", 1, 0));
  EXPECT_EQ(masked(s.answer("l1", LIST, "query", R"({"schemaVersion":"0.1"})")), wire.ok("l1", everything));
  // Filters: state, source, text in capitals, a null category, paging.
  struct Case {
    std::string params;
    std::string value;
  };
  // Source "bought" finds both rows, since the local one carries the sources of its matched
  // product, while "imported" finds only the local one. The text "ITEM" reaches the local row
  // through that product's title, as neither its folder nor its file name has the word. The filter
  // "downloaded" selects the row whose own state reads "present". An offset equal to the total
  // gives an empty page, not an error.
  const Case cases[] = {
      {R"({"schemaVersion":"0.1","state":"cloud_only"})", list_value("1", "0", "[]", PRODUCT_ROW)},
      {R"({"schemaVersion":"0.1","state":"downloaded"})", list_value("1", "0", "[]", local_row(sha, "present", 1, 0))},
      {R"({"schemaVersion":"0.1","source":"bought"})",
       list_value("2", "0", "[]", PRODUCT_ROW + "," + local_row(sha, "present", 1, 0))},
      {R"({"schemaVersion":"0.1","source":"imported"})", list_value("1", "0", "[]", local_row(sha, "present", 1, 0))},
      {R"({"schemaVersion":"0.1","source":"gifts"})", list_value("0", "0", "[]", "")},
      {R"({"schemaVersion":"0.1","text":"OUTFIT 12345.UNITY"})",
       list_value("1", "0", "[]", local_row(sha, "present", 1, 0))},
      {R"({"schemaVersion":"0.1","text":"ITEM"})",
       list_value("2", "0", "[]", PRODUCT_ROW + "," + local_row(sha, "present", 1, 0))},
      {R"({"schemaVersion":"0.1","sourceCategory":null})",
       list_value("2", "0", "[]", PRODUCT_ROW + "," + local_row(sha, "present", 1, 0))},
      {R"({"schemaVersion":"0.1","sourceCategory":"shader"})", list_value("0", "0", "[]", "")},
      {R"({"schemaVersion":"0.1","limit":1,"offset":1})",
       list_value("2", "1", "[]", local_row(sha, "present", 1, 0), "1")},
      {R"({"schemaVersion":"0.1","offset":2})", list_value("2", "2", "[]", "")},
      {R"({"schemaVersion":"0.1","descriptionLinksTo":"booth:1"})", list_value("0", "0", "[]", "")},
      {R"({"schemaVersion":"0.1","state":"attention"})", list_value("0", "0", "[]", "")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(++n);
    EXPECT_EQ(masked(s.answer(id, LIST, "query", c.params)), wire.ok(id, c.value)) << c.params;
  }
  // Parameter refusals.
  std::string e1000, e1001;
  // Each é is two bytes in UTF-8. The text of 1000 of them, 2000 bytes, is accepted further down
  // and 1001 is refused, so the limit is pinned to characters and not bytes.
  for (int i = 0; i < 1000; ++i) e1000 += "\u00e9";
  e1001 = e1000 + "\u00e9";
  // Several of these sit right beside an accepted form. Null is refused for descriptionLinksTo and
  // availabilityStatus but is a real filter for sourceCategory. State and availability are matched
  // by case, though text is not. Source "shop" is unknown, whereas "gifts" is known and merely
  // finds nothing.
  const std::string refusals[] = {
      R"({"schemaVersion":"0.1","limit":0})",
      R"({"schemaVersion":"0.1","limit":201})",
      R"({"schemaVersion":"0.1","offset":9007199254740992})",
      R"({"schemaVersion":"0.1","text":")" + e1001 + "\"}",
      R"({"schemaVersion":"0.1","sourceCategory":""})",
      R"({"schemaVersion":"0.1","sourceCategory":")" + std::string(201, 'c') + "\"}",
      R"({"schemaVersion":"0.1","descriptionLinksTo":"booth:"})",
      R"({"schemaVersion":"0.1","descriptionLinksTo":"booth:1a"})",
      R"({"schemaVersion":"0.1","descriptionLinksTo":null})",
      R"({"schemaVersion":"0.1","availabilityStatus":null})",
      R"({"schemaVersion":"0.1","availabilityStatus":"AVAILABLE"})",
      R"({"schemaVersion":"0.1","state":"MISSING"})",
      R"({"schemaVersion":"0.1","source":"shop"})",
      R"({"schemaVersion":"0.1","page":1})",
      R"({"schemaVersion":"0.2"})",
      // A member given twice, with equal or different values.
      R"({"schemaVersion":"0.1","limit":5,"limit":6})",
      R"({"schemaVersion":"0.1","schemaVersion":"0.1"})",
      R"({"schemaVersion":"0.1","sourceCategory":null,"sourceCategory":null})",
      "null",
  };
  // `n` runs on from the 13 filter cases, so these ids start at r14.
  for (const auto& params : refusals) {
    const std::string id = "r" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, LIST, "query", params), wire.failure(id, "qor.library.invalid_params", "validation", KEY))
        << params.substr(0, 80);
  }
  EXPECT_EQ(masked(s.answer("t1000", LIST, "query", R"({"schemaVersion":"0.1","text":")" + e1000 + "\"}")),
            wire.ok("t1000", list_value("0", "0", "[]", "")));
  // The params are valid here; the request is refused for its kind alone, because library.list is
  // a query.
  EXPECT_EQ(s.answer("k1", LIST, "command", R"({"schemaVersion":"0.1"})"),
            wire.failure("k1", "qor.library.invalid_params", "validation", KEY));

  // The stored file deleted on disk: "missing", and the attention view lists it.
  fs::path stored;
  // The entry's folder has a generated name, so the file is found by its own name.
  for (const auto& e : fs::recursive_directory_iterator(warehouse)) {
    if (e.path().filename() == "Outfit 12345.unitypackage") stored = e.path();
  }
  // Stops here if the walk found nothing, since the lists below would then be checked against a
  // file that is still there.
  ASSERT_FALSE(stored.empty());
  fs::remove(stored);
  // No request tells the provider of the deletion, so the state has to come from the disk. The
  // same "attention" filter found nothing before.
  EXPECT_EQ(masked(s.answer("m1", LIST, "query", R"({"schemaVersion":"0.1","state":"attention"})")),
            wire.ok("m1", list_value("1", "0", "[]", local_row(sha, "missing", 0, 1))));
  EXPECT_EQ(masked(s.answer("m2", LIST, "query", R"({"schemaVersion":"0.1","state":"missing"})")),
            wire.ok("m2", list_value("1", "0", "[]", local_row(sha, "missing", 0, 1))));

  // Entry metadata: the edit, its read, and the list row that carries it
  // (the edited name is the entry's display name).
  static const std::regex item_id(R"re(whi-[0-9a-f]{16,})re");
  // The match refers into the searched string, so that string needs a name and must live as long
  // as the match is read.
  std::smatch m;
  // Left unmasked, because the edit needs the real entry id. The filter leaves a single row, so
  // the first id found is the entry's.
  const std::string raw_list = s.answer("m3", LIST, "query", R"({"schemaVersion":"0.1","source":"imported"})");
  ASSERT_TRUE(std::regex_search(raw_list, m, item_id));
  const std::string entry = m.str();
  // The edit is sent against revision 0, that of an entry not yet edited, and answers revision 1.
  // The same text serves for the edit's answer and for the read after it.
  const std::string metadata = R"({"schemaVersion":"0.1","entryId":")" + entry +
                               R"(","revision":1,"displayName":"Summer outfit","productId":"booth:12345","thumbnailRef":null})";
  EXPECT_EQ(
      s.answer(
          "u1", "library.updateEntryMetadata", "command",
          R"({"schemaVersion":"0.1","entryId":")" + entry +
              R"(","expectedRevision":0,"displayName":"Summer outfit","productId":"booth:12345","thumbnailRef":null})",
          "edit-1"),
      wire.ok("u1", metadata));
  EXPECT_EQ(s.answer("u2", "library.entryMetadata", "query", R"({"schemaVersion":"0.1","entryId":")" + entry + R"("})"),
            wire.ok("u2", metadata));
  // The metadata is masked here too, as it holds the entry id that masking replaces in the
  // response.
  EXPECT_EQ(masked(s.answer("u3", LIST, "query", R"({"schemaVersion":"0.1","source":"imported"})")),
            wire.ok("u3", list_value("1", "0", "[]",
                                     local_row(sha, "missing", 0, 1, ",\"metadata\":" + masked(metadata), "mapping",
                                               "Summer outfit"))));

  // A hidden product card: no product row; the entry still names the product.
  EXPECT_EQ(s.answer("c1", "library.removeCards", "command",
                     R"({"schemaVersion":"0.2","targets":[{"kind":"product","id":"booth:12345"}]})", "cards-1"),
            wire.ok("c1", R"({"schemaVersion":"0.2","targets":[{"kind":"product","id":"booth:12345"}]})"));
  // The total falls from 2 to 1, yet the remaining row still has the full product summary in its
  // sourceMatch. Hiding a card takes away the row, not the product.
  EXPECT_EQ(masked(s.answer("c2", LIST, "query", R"({"schemaVersion":"0.1"})")),
            wire.ok("c2", list_value("1", "0", "[]",
                                     local_row(sha, "missing", 0, 1, ",\"metadata\":" + masked(metadata), "mapping",
                                               "Summer outfit"))));

  // The files of the product: its one downloadable, no stored copy.
  EXPECT_EQ(s.answer("pf1", "library.productFiles", "query", R"({"schemaVersion":"0.1","productId":"booth:12345"})"),
            wire.ok("pf1", R"({"schemaVersion":"0.1","productId":"booth:12345","items":[{"downloadableId":123450,)"
                           R"("fileName":"12345.zip","managedCopyId":null,"copies":[]}]})"));
  // An id the catalog has not seen is an error, while the hidden product above still answers with
  // its files.
  EXPECT_EQ(s.answer("pf2", "library.productFiles", "query", R"({"schemaVersion":"0.1","productId":"booth:99"})"),
            wire.failure("pf2", "qor.library.product_not_found", "validation", KEY));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderLibraryView, EveryMethodUnavailableWithoutTheService) {
  TempDir dir;
  // The session differs from the first in lacking QOR_WAREHOUSE_ROOT, and that alone makes the
  // library service unavailable.
  Session s({.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
             .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}});
  // Each method is paired with the kind it is meant to be sent as, so that a wrong kind cannot be
  // the reason for the refusal.
  const std::pair<const char*, const char*> methods[] = {
      {"library.list", "query"},          {"library.productFiles", "query"},     {"library.removalPreview", "query"},
      {"library.removalStatus", "query"}, {"library.pendingRemovals", "query"},  {"library.removeFiles", "command"},
      {"library.resolveRemoval", "command"}, {"library.removeCards", "command"}, {"library.entryMetadata", "query"},
      {"library.updateEntryMetadata", "command"}, {"library.removeLocalEntries", "command"},
      {"library.importFolders", "command"}, {"library.importPaths", "command"},  {"library.downloadStatus", "query"},
      {"library.beginDownload", "command"}, {"library.observeDownload", "command"}};
  int n = 0;
  for (const auto& [method, kind] : methods) {
    const std::string id = "u" + std::to_string(++n);
    // These params would not do for many of the methods: library.importPaths, for one, is sent
    // schema 0.2 with its paths in the test above. Unavailability must therefore be answered ahead
    // of any complaint about params. The command id goes along with queries as well and makes no
    // difference to the answer.
    EXPECT_EQ(s.answer(id, method, kind, R"({"schemaVersion":"0.1"})", "c"),
              wire.failure(id, "qor.library.unavailable", "unavailable", KEY))
        << method;
  }
  // The program must still end with exit code 0 after refusing everything; its stderr is shown if
  // it does not.
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

}  // namespace
}  // namespace qor::e2e
