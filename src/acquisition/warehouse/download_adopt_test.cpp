/*
 * Exercises download adoption against a real store and real folders: the name and link helpers
 * alone, one adoption repeated for the same download, and a table of refusals. The fixture reports
 * deliveries and writes their staged files, and the tests then call the adoption function
 * directly, without the task around it.
 */
#include "acquisition/warehouse/download_adopt.h"

#include <gtest/gtest.h>

#include "acquisition/library_download/library_test_util.h"
#include "acquisition/warehouse/warehouse_test_util.h"
#include "bdl-store/download_events.h"
#include "support/digest.h"

namespace qor::acquisition::download_adopt_test {
namespace {

namespace fs = std::filesystem;
using K = AdoptionError::Kind;

TEST(DownloadAdoptionNames, SafeFileNamesAndProductLinks) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {{"..\\x\\Model.unitypackage", "Model.unitypackage"}, {"..", {}}, {".", {}}, {"", {}},
               {"a/b/ c.zip ", "c.zip"}, {"dir/", {}}, {"plain.bin", "plain.bin"}};
  for (const auto& c : cases) EXPECT_EQ(safe_adoption_file_name(c.text), c.name) << c.text;
  EXPECT_EQ(product_id_from_item_links({"https://m.test/x", "https://m.test/en/items/12345/downloadables/67"}),
            "booth:12345");
  // The first URL has nothing after the marker and the second has a letter there, so neither
  // yields a number.
  EXPECT_EQ(product_id_from_item_links({"https://m.test/items/", "https://m.test/items/x9"}), std::nullopt);
}

struct Adopt : testing::LibraryFixture {
  // The id list stays empty because the tests pass each id to the adoption function themselves.
  // The initialisers follow the field order of the request, so a new field there has to be added
  // here.
  DownloadAdoptionRequest request() {
    return {"corr",
            {},
            support::RootName::named(dir / "warehouse"),
            support::RootName::named(dir / "downloads-staging"),
            bdl,
            support::new_system_clock()};
  }
};

TEST(DownloadAdoption, AdoptsCopiesAndLinksTheProduct) {
  Adopt a;
  // The suggested name carries Windows-style folder parts, so this also shows that they do not
  // reach the warehouse.
  a.deliver_file("d1", 41, "package", "..\\x\\Model.unitypackage");
  auto adopted = adopt_completed_download(a.request(), "d1");
  ASSERT_TRUE(adopted.has_value()) << adopted.error().text;
  EXPECT_EQ(adopted->file_name, "Model.unitypackage");
  EXPECT_EQ(adopted->entry.display_name, "Model");
  EXPECT_EQ(adopted->entry.kind, "downloaded_material");
  EXPECT_EQ(adopted->artifact_sha256, support::sha256_prefixed("package"));
  ASSERT_EQ(adopted->entry.artifacts.size(), 1u);
  EXPECT_EQ(adopted->entry.artifacts[0].mapped_product_ids, std::vector<std::string>{"booth:7"});
  // Adoption copies and does not move: the staged file has to remain, or the second adoption below
  // would fail.
  EXPECT_TRUE(fs::exists(a.dir / "downloads-staging" / "d1.part"));
  // The same download again is another item with its own copy.
  auto again = adopt_completed_download(a.request(), "d1");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->entry.warehouse_item_id, adopted->entry.warehouse_item_id);
}

TEST(DownloadAdoption, RefusalsBeforeAnyItemIsMade) {
  Adopt a;
  a.report("d2", 41, bdl::DownloadEventKind::started);
  a.report("d2", 41, bdl::DownloadEventKind::failed);
  // Three bytes are written but four are reported, which gives the size mismatch.
  a.deliver_file("d3", 41, "abc", "a.zip", {}, 4);
  a.deliver_file("d4", 41, "gone", "b.zip");
  fs::remove(a.dir / "downloads-staging" / "d4.part");
  testing::write_file(a.dir / "secret", "secret");
  // The link is in place before the delivery is reported, and the reported content equals that of
  // its target, so the refusal comes from the link and not from a size difference.
  fs::create_symlink(a.dir / "secret", a.dir / "downloads-staging" / "d5.part");
  a.deliver_file("d5", 41, "secret", "c.zip");
  // Here the recorded path itself lies outside the staging folder; the file exists and is a
  // regular one.
  a.deliver_file("d6", 41, "secret", "c.zip", a.dir / "secret");
  struct Case {
    std::string id;
    K kind;
    std::string text;
  } cases[] = {
      {"nope", K::no_history, "download nope has no event history in BDL"},
      {"d2", K::not_completed, "download d2 is not a completed delivery (phase failed)"},
      {"d3", K::size_mismatch, "download d3: file is 3 bytes, the completed delivery reported 4"},
      {"d4", K::staging_gone, "download d4: staging file " + (a.dir / "downloads-staging" / "d4.part").string() + " is gone"},
      {"d5", K::invalid_source, "download d5: staging file " + (a.dir / "downloads-staging" / "d5.part").string() +
                                     " is not a plain file inside the staging folder"},
      {"d6", K::invalid_source, "download d6: staging file " + (a.dir / "secret").string() +
                                     " is not a plain file inside the staging folder"},
  };
  for (const auto& c : cases) {
    auto r = adopt_completed_download(a.request(), c.id);
    // Stops the test at the first id that is adopted by mistake, since reading the error of a
    // success is not allowed.
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().kind, c.kind) << c.id;
    EXPECT_EQ(r.error().text, c.text);
  }
  // No refusal above may leave an item folder behind, which holds only while the checks run before
  // the item is created.
  EXPECT_TRUE(fs::is_empty(a.dir / "warehouse"));
  EXPECT_EQ((AdoptionError{K::invalid_source, ""}.code()), "qor.warehouse.invalidSource");
  EXPECT_EQ((AdoptionError{K::staging_gone, ""}.code()), "qor.warehouse.stagingFileMissing");
}

}  // namespace
}  // namespace qor::acquisition
