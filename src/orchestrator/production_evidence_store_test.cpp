/*
 * Runs the evidence store against real files in a temporary folder. The first test is one sequence
 * in which later steps rely on the files left by earlier ones: an absent folder, writes, listings,
 * a repeated id, then files planted to make the search fail. The second covers refused ids and
 * versions, and the longest id accepted.
 */
#include "orchestrator/production_evidence_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/store_folder_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::production_evidence_store_test {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// Builds an observation whose id and resolution are the only parts that vary between the tests.
ProductionEvidenceV01 observation(const std::string& id, std::optional<std::string> resolution) {
  ProductionEvidenceV01 e;
  e.schema_version = "0.1";
  e.evidence_id = id;
  e.kind = EvidenceKind::missing_package;
  e.subject.ref = "warehouse:7";
  e.observed_at = "2026-01-01T00:00:00Z";
  e.detail = "missing";
  e.source_ref.local_resolution_id = std::move(resolution);
  return e;
}

TEST(ProductionEvidenceStore, WrittenOnceReadBackAndFoundByResolution) {
  test_support::TempDir dir;
  const fs::path folder = dir / "production/evidence";
  // The folder does not exist yet; listing, searching and reading all succeed with nothing found.
  EXPECT_EQ(list_production_evidence_ids(store_folder_at(folder)).value(), Ids{});
  EXPECT_EQ(list_production_evidence(store_folder_at(folder), "lr-1").value(), Ids{});
  EXPECT_EQ(read_production_evidence(store_folder_at(folder), "e-1").value(), std::nullopt);

  const ProductionEvidenceV01 bare = observation("e-3", std::nullopt);
  auto path = write_production_evidence(store_folder_at(folder), bare);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, folder / "e-3.json");
  // Fixes the exact bytes: an absent resolution id leaves `sourceRef` empty, while `resolution` is
  // written as null, and the file ends in a single line feed.
  EXPECT_EQ(test_support::read_file(*path),
            "{\n  \"schemaVersion\": \"0.1\",\n  \"evidenceId\": \"e-3\",\n  \"kind\": \"missing_package\",\n"
            "  \"subject\": {\n    \"ref\": \"warehouse:7\"\n  },\n  \"observedAt\": \"2026-01-01T00:00:00Z\",\n"
            "  \"detail\": \"missing\",\n  \"sourceRef\": {},\n  \"resolution\": null\n}\n");
  EXPECT_EQ(read_production_evidence(store_folder_at(folder), "e-3").value(), bare);
  // Stored before "e-1", so the ascending order expected below cannot come from the order of
  // writing.
  ASSERT_TRUE(write_production_evidence(store_folder_at(folder), observation("e-2", "lr-1")));
  ASSERT_TRUE(write_production_evidence(store_folder_at(folder), observation("e-1", "lr-1")));
  // "lr-10" begins with "lr-1", so a search that compared only prefixes would wrongly return
  // "e-4".
  ASSERT_TRUE(write_production_evidence(store_folder_at(folder), observation("e-4", "lr-10")));
  // Neither this dot name nor the text file may be listed; "{" would also fail the search if it
  // were decoded.
  test_support::write_file(folder / ".e-9.json", "{");
  test_support::write_file(folder / "notes.txt", "x");

  EXPECT_EQ(list_production_evidence_ids(store_folder_at(folder)).value(), (Ids{"e-1", "e-2", "e-3", "e-4"}));
  EXPECT_EQ(list_production_evidence(store_folder_at(folder), "lr-1").value(), (Ids{"e-1", "e-2"}));
  EXPECT_EQ(list_production_evidence(store_folder_at(folder), "lr").value(), Ids{});

  // The second write carries another resolution, so replacing the stored file would change these
  // bytes.
  const std::string first = test_support::read_file(folder / "e-1.json");
  auto twice = write_production_evidence(store_folder_at(folder), observation("e-1", "lr-2"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().error_number, EEXIST);
  EXPECT_EQ(test_support::read_file(folder / "e-1.json"), first);
  EXPECT_FALSE(fs::exists(folder / ".e-1.tmp"));

  // The listing passes this name on unchecked, and the read of it then fails the whole search.
  test_support::write_file(folder / "bad id.json", "{}");
  EXPECT_EQ(list_production_evidence(store_folder_at(folder), "lr-1").error().message, "invalid production evidence id");
  // Removed so that the next failure can only come from the undecodable file.
  fs::remove(folder / "bad id.json");
  // The name is a valid id but the record lacks required keys, so decoding is what fails.
  test_support::write_file(folder / "e-5.json", R"({"schemaVersion":"0.1","evidenceId":"e-5"})");
  EXPECT_EQ(list_production_evidence(store_folder_at(folder), "lr-1").error().kind, IoErrorKind::invalid_data);
}

TEST(ProductionEvidenceStore, Refusals) {
  test_support::TempDir dir;
  const fs::path folder = dir / "evidence";
  // One byte over the limit, empty, and three with characters outside the rule.
  for (const std::string& id : {std::string(129, 'e'), std::string(), std::string("."), std::string("/"),
                               std::string("a b")}) {
    SCOPED_TRACE(id);
    auto written = write_production_evidence(store_folder_at(folder), observation(id, std::nullopt));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(written.error().message, "invalid production evidence id");
    EXPECT_EQ(read_production_evidence(store_folder_at(folder), id).error().message, "invalid production evidence id");
  }
  // The refused writes must not even have created the folder.
  EXPECT_FALSE(fs::exists(folder));
  // 128 bytes is the longest id allowed.
  EXPECT_TRUE(write_production_evidence(store_folder_at(folder), observation(std::string(128, 'e'), std::nullopt)));
  ProductionEvidenceV01 newer = observation("e-1", std::nullopt);
  // The id is valid here, so only the version can cause the refusal.
  newer.schema_version = "0.2";
  EXPECT_EQ(write_production_evidence(store_folder_at(folder), newer).error().message, "unsupported production evidence version");
}

}  // namespace
}  // namespace qor::orchestrator::production_evidence_store_test
