// The JSON forms of the catalog, sync and dependency records.
#include <gtest/gtest.h>

#include "acquisition/catalog/catalog_wire.h"
#include "acquisition/catalog/dependency_records.h"
#include "acquisition/catalog/sync_records.h"
#include "acquisition/marketplace/marketplace_codec.h"
#include "support/json/json.h"

namespace qor::acquisition::catalog_records_test {
namespace {

using support::json::Value;
using support::json::write_compact;

// Turns each outcome into text, so a table can compare "ok" or the exact refusal in one column.
// Text that does not parse gives "bad json", which keeps a typing mistake in a test apart from a
// refusal by the codec. T appears in no parameter, so callers have to name it.
template <class T>
std::string decoded(std::string_view text) {
  auto v = support::json::parse(text);
  if (!v) return "bad json";
  auto r = codec::decode<T>(*v);
  return r ? "ok" : r.error().message;
}

// Fixes the exact wording of refusals and the limits of what decoding checks. An empty library
// list and page number 0 both decode here, because those ranges are checked later by the sync run
// code. Records may arrive as objects or as arrays in member order, and an enum word may arrive as
// a string or as a map from the word to null.
TEST(SyncRecordCodec, DecodeRefusals) {
  using namespace catalog_sync;
  // This piece ends with a comma and the next one begins with a comma, so a test can put its own
  // pageNumber between them and vary that member alone.
  const std::string page = R"("schemaVersion":"0.3","runId":"r","libraryType":"bought",)";
  const std::string rest = R"(,"sourceUrl":"u","html":"h","fetchedAt":"f")";
  // The got text is computed while the table is built, so every decode has run before the first
  // comparison. The name serves to identify a failing row.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Some rows depend on member order. "page no html" lacks both html and fetchedAt, and the
  // message names html because it is listed first. "finish short" shows that the array form needs
  // all four elements, although the object form may leave errorCode out. An array that is too long
  // gets a different message from one that is too short. The number 2.0 is refused although it is
  // whole, since a floating point form is not taken as a count.
  const Case cases[] = {
      {"begin ok", decoded<Begin>(R"({"libraryTypes":["bought","free_downloads"],"runId":"r","schemaVersion":"0.3"})"),
       "ok"},
      {"begin empty list", decoded<Begin>(R"({"schemaVersion":"0.3","runId":"r","libraryTypes":[]})"), "ok"},
      {"begin not a list", decoded<Begin>(R"({"schemaVersion":"0.3","runId":"r","libraryTypes":"bought"})"),
       "invalid type: string \"bought\", expected a sequence"},
      {"begin bad word", decoded<Begin>(R"({"schemaVersion":"0.3","runId":"r","libraryTypes":["bought","gift"]})"),
       "unknown variant `gift`, expected one of `bought`, `gifts`, `free_downloads`"},
      {"begin extra key",
       decoded<Begin>(R"({"schemaVersion":"0.3","runId":"r","libraryTypes":[],"pageNumber":1})"),
       "unknown field `pageNumber`, expected one of `schemaVersion`, `runId`, `libraryTypes`"},
      {"begin as string", decoded<Begin>(R"("x")"), "invalid type: string \"x\", expected struct Begin"},
      {"page 0", decoded<Page>("{" + page + R"("pageNumber":0)" + rest + "}"), "ok"},
      {"page -1", decoded<Page>("{" + page + R"("pageNumber":-1)" + rest + "}"),
       "invalid value: integer `-1`, expected usize"},
      {"page 2.0", decoded<Page>("{" + page + R"("pageNumber":2.0)" + rest + "}"),
       "invalid type: floating point `2.0`, expected usize"},
      {"page string", decoded<Page>("{" + page + R"("pageNumber":"2")" + rest + "}"),
       "invalid type: string \"2\", expected usize"},
      {"page no fetchedAt", decoded<Page>("{" + page + R"("pageNumber":1,"sourceUrl":"u","html":"h"})"),
       "missing field `fetchedAt`"},
      {"page no html", decoded<Page>("{" + page + R"("pageNumber":1,"sourceUrl":"u"})"), "missing field `html`"},
      {"page extra", decoded<Page>("{" + page + R"("pageNumber":1)" + rest + R"(,"html2":"h"})"),
       "unknown field `html2`, expected one of `schemaVersion`, `runId`, `libraryType`, `pageNumber`, `sourceUrl`, "
       "`html`, `fetchedAt`"},
      {"finish null code", decoded<Finish>(R"({"schemaVersion":"0.3","runId":"r","outcome":"failed","errorCode":null})"),
       "ok"},
      {"finish map outcome",
       decoded<Finish>(R"({"schemaVersion":"0.3","runId":"r","outcome":{"page_limit_reached":null}})"), "ok"},
      {"finish capital", decoded<Finish>(R"({"schemaVersion":"0.3","runId":"r","outcome":"Completed"})"),
       "unknown variant `Completed`, expected one of `completed`, `failed`, `cancelled`, `page_limit_reached`"},
      {"status array", decoded<Status>(R"(["0.3","catalog-sync-1"])"), "ok"},
      {"status short", decoded<Status>(R"(["0.3"])"), "invalid length 1, expected struct Status with 2 elements"},
      {"status extra", decoded<Status>(R"({"schemaVersion":"0.3","runId":"r","batchId":"b"})"),
       "unknown field `batchId`, expected `schemaVersion` or `runId`"},
      {"finish short", decoded<Finish>(R"(["0.3","r","failed"])"),
       "invalid length 3, expected struct Finish with 4 elements"},
      {"page long", decoded<Page>(R"(["0.3","r","gifts",1,"u","h","f","x"])"),
       "invalid length 8, expected fewer elements in array"},
      {"result no next", decoded<PageResult>(
           R"({"schemaVersion":"0.3","sourceUrl":"u","parsedCount":1,"upsertedCount":1,"rejectedItems":[],"cancellationRequested":false})"),
       "ok"},
      {"result no flag", decoded<PageResult>(
           R"({"schemaVersion":"0.3","sourceUrl":"u","parsedCount":1,"upsertedCount":1,"rejectedItems":[],"nextPageUrl":null})"),
       "missing field `cancellationRequested`"},
      {"item -1", decoded<RejectedItem>(R"({"index":-1,"code":"c","reason":"r"})"),
       "invalid value: integer `-1`, expected usize"},
      {"item 1.5", decoded<RejectedItem>(R"({"index":1.5,"code":"c","reason":"r"})"),
       "invalid type: floating point `1.5`, expected usize"},
      {"gifts map", decoded<Checkpoint>(
           R"({"schemaVersion":"0.3","operation":"catalog.sync","runId":"r","libraryTypes":[{"gifts":null}],"receipts":[]})"),
       "ok"},
      {"gifts map value", decoded<Checkpoint>(
           R"({"schemaVersion":"0.3","operation":"catalog.sync","runId":"r","libraryTypes":[{"gifts":1}],"receipts":[]})"),
       "invalid type: integer `1`, expected unit"},
      {"library number", decoded<Checkpoint>(
           R"({"schemaVersion":"0.3","operation":"catalog.sync","runId":"r","libraryTypes":[1],"receipts":[]})"),
       "invalid type: integer `1`, expected string or map"},
      {"receipts map", decoded<Checkpoint>(
           R"({"schemaVersion":"0.3","operation":"catalog.sync","runId":"r","libraryTypes":[],"receipts":{}})"),
       "invalid type: map, expected a sequence"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing row by
  // name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// An unknown key is refused rather than skipped, and the message lists the known keys in member
// order. That same order gives the positions of the array form, so four strings are accepted,
// three are too short and five are too long.
TEST(SyncRecordCodec, SearchRefusesUnknownKeysAndTakesTheArrayForm) {
  EXPECT_EQ(decoded<Search>(R"({"schemaVersion":"0.1","query":"q","sourceUrl":"u","html":"h","page":2})"),
            "unknown field `page`, expected one of `schemaVersion`, `query`, `sourceUrl`, `html`");
  EXPECT_EQ(decoded<Search>(R"(["0.1","q","u","h"])"), "ok");
  EXPECT_EQ(decoded<Search>(R"(["0.1","q","u"])"), "invalid length 3, expected struct Search with 4 elements");
  EXPECT_EQ(decoded<Search>(R"(["0.1","q","u","h","x"])"), "invalid length 5, expected fewer elements in array");
}

// The version and the operation are not set here; their values in the output come from the
// defaults of the record. Changing such a default changes the stored form and fails this test.
TEST(SyncRecordCodec, EncodedForms) {
  catalog_sync::Checkpoint c;
  c.run_id = "catalog-sync-1";
  c.library_types = {LibraryType::gifts};
  // Sets two members of the page result and leaves the rest at their defaults, which gives
  // upsertedCount 0, an empty rejectedItems, a null nextPageUrl and a false flag in the expected
  // text.
  c.receipts.push_back({LibraryType::gifts, "u", "sha256:x", PageResult{.source_url = "u", .parsed_count = 2}});
  EXPECT_EQ(write_compact(serialize_library_sync_checkpoint(c)),
            R"({"schemaVersion":"0.3","operation":"catalog.sync","runId":"catalog-sync-1","libraryTypes":["gifts"],)"
            R"("receipts":[{"libraryType":"gifts","sourceUrl":"u","pageHash":"sha256:x","result":{"schemaVersion":"0.3",)"
            R"("sourceUrl":"u","parsedCount":2,"upsertedCount":0,"rejectedItems":[],"nextPageUrl":null,)"
            R"("cancellationRequested":false}}]})");
}

// Compares compact text, so key order and the choice between null and a missing key are both part
// of the check.
TEST(CatalogWire, EncodedForms) {
  // An absent upper price drops its key altogether, unlike the absent title or image below, which
  // are written as null.
  EXPECT_EQ(write_compact(serialize_catalog_price({"100", "JPY", std::nullopt})), R"({"amount":"100","currency":"JPY"})");
  EXPECT_EQ(write_compact(serialize_catalog_price({"100", "JPY", "200"})),
            R"({"amount":"100","currency":"JPY","high":"200"})");
  // With just the id given, the remaining keys are still written: null for absent values, 0 for
  // counts, [] for lists and "unknown" for the availability status.
  EXPECT_EQ(write_compact(serialize_catalog_product_summary({.product_id = "booth:1"})),
            R"({"productId":"booth:1","title":null,"libraryType":null,"importedArtifacts":0,"shopName":null,)"
            R"("variantName":null,"price":null,"imageUrl":null,"imageUrls":[],"availabilityRaw":null,)"
            R"("availabilityStatus":"unknown","entityCount":0,"entityTypes":[]})");
  bdl::CatalogProductDetail d{.product_id = "booth:1"};
  // One subproduct with nothing set shows that its five keys are written too, and that it has its
  // own "unknown" status apart from the product's.
  d.subproducts.push_back({});
  EXPECT_EQ(write_compact(serialize_catalog_detail_result(d)),
            R"({"product":{"productId":"booth:1","title":null,"price":null,"imageUrl":null,"imageUrls":[],)"
            R"("availabilityRaw":null,"availabilityStatus":"unknown","entityCount":0,"entityTypes":[],)"
            R"("description":null,"shopName":null,"shopUrl":null,"ageRestriction":null,"adult":false,)"
            R"("videoUrls":[],"sourceCategory":null,"subproducts":[{"variationId":null,"name":null,"price":null,)"
            R"("availabilityRaw":null,"availabilityStatus":"unknown"}],"libraryType":null,)"
            R"("sourcePublishedAt":null,"variantName":null}})");
  // An empty result still carries both keys, so a reader finds a list of length 0 and not null.
  EXPECT_EQ(write_compact(serialize_catalog_list_result({})), R"({"total":0,"entries":[]})");
  // The sequence and the dataset revision are independent: the absent one is null while the other
  // keeps its text.
  EXPECT_EQ(write_compact(serialize_catalog_status_result({bdl::CatalogHealth::ok, {std::nullopt, "0.11"}})),
            R"({"health":"ok","revision":{"catalogUpdatedSeq":null,"datasetRevision":"0.11"}})");
  // The first pair is spelled out because the element type of the list is deduced from it; the
  // braced entries after it convert to that type.
  for (auto [h, w] : {std::pair{bdl::CatalogHealth::unknown, "unknown"}, {bdl::CatalogHealth::ok, "ok"},
                      {bdl::CatalogHealth::incompatible, "incompatible"}}) {
    EXPECT_EQ(serialize_catalog_health(h), w);
  }
  auto items = downloadable_items_to_values({{41, "a.zip"}, {7, ""}});
  // Stops the test on a wrong size, since the next lines index both items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(write_compact(items[0]), R"({"downloadableId":41,"fileName":"a.zip"})");
  // An empty file name is kept as "" and does not become null or remove the item.
  EXPECT_EQ(write_compact(items[1]), R"({"downloadableId":7,"fileName":""})");
}

// Most members are left unset, so the expected text also fixes the defaults: kind other, span
// body, method prose and an unknown availability status.
TEST(DependencyRecords, EncodedForms) {
  DependenciesLookupResultV05 r;
  // The total is set to 2 while one match is added. The output shows 2, so the serializer writes
  // the total it is given and does not count the matches.
  r.total = 2;
  // An advisory is written as a nested object with its two enum words. The missing title, version
  // hint and resolved product are written as null.
  r.matches.push_back({.product_id = "booth:1", .dep_name = "n", .raw_quote = "q",
                       .advisory = InstallAdvisoryV05{InstallSource::booth_page, AdvisoryConfidence::weak}});
  EXPECT_EQ(write_compact(serialize_dependencies_lookup_result_v05(r)),
            R"({"total":2,"matches":[{"productId":"booth:1","productTitle":null,"availabilityRaw":null,)"
            R"("availabilityStatus":"unknown","depKind":"other","depName":"n","versionHint":null,"rawQuote":"q",)"
            R"("sourceSpan":"body","extractionMethod":"prose","resolvedProductId":null,)"
            R"("advisory":{"installSource":"booth_page","confidence":"weak"}}]})");
  // A missing product is an ordinary answer with a status word and an empty list, not an error.
  DependenciesListByProductResultV05 l{.product_id = "booth:1", .product_status = DependencyProductStatus::missing};
  EXPECT_EQ(write_compact(serialize_dependencies_list_by_product_result_v05(l)),
            R"({"productId":"booth:1","productStatus":"missing","observations":[]})");
  // The observation holds nothing but a resolution, so its text members come out as "" while
  // versionHint is null. The resolution writes its empty evidence as [], so the key is present
  // even without evidence.
  l.observations.push_back({.resolution = ResolutionV05{"booth:2", true, {}}});
  EXPECT_EQ(write_compact(serialize_dependencies_list_by_product_result_v05(l)),
            R"({"productId":"booth:1","productStatus":"missing","observations":[{"depKind":"other","depName":"",)"
            R"("versionHint":null,"rawQuote":"","sourceSpan":"body","extractionMethod":"prose","extractedBy":"",)"
            R"("observedAt":"","resolution":{"productId":"booth:2","confirmed":true,"evidence":[]}}]})");
}

}  // namespace
}  // namespace qor::acquisition
