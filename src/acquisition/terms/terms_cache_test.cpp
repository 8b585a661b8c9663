// The terms cache on real folders: a document is kept once, and a link
// planted at any folder of the cache is never followed.

#include "acquisition/terms/terms_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::terms_cache_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(TermsCache, KeepsADocumentOnceBelowItsParent) {
  TempDir dir;
  const std::string bytes = "%PDF-1.4 terms";
  const std::string digest = support::sha256_hex(bytes);
  const auto parent = support::RootName::named(dir / "beside");
  ASSERT_TRUE(cache_terms_document(parent, "google_drive", "f1", digest, bytes).has_value());
  EXPECT_EQ(test_support::read_file(dir / "beside" / "terms" / "google_drive" / "f1" / (digest + ".pdf")), bytes);
  // The same bytes again are found; other bytes under that digest are refused.
  EXPECT_TRUE(cache_terms_document(parent, "google_drive", "f1", digest, bytes).has_value());
  EXPECT_FALSE(cache_terms_document(parent, "google_drive", "f1", digest, "other bytes").has_value());
}

// A link at the cache's folder, a kind's or a file's folder fails the write,
// and the folder it leads to outside stays as it was.
TEST(TermsCache, ALinkPlantedAtAnInnerFolderIsNeverFollowed) {
  const std::string bytes = "%PDF-1.4 terms";
  const std::string digest = support::sha256_hex(bytes);
  for (const char* planted : {"terms", "terms/google_drive", "terms/google_drive/f1"}) {
    SCOPED_TRACE(planted);
    TempDir dir;
    test_support::write_file(dir / "outside" / "kept", "the user's");
    const fs::path at = dir / "beside" / planted;
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(dir / "outside", at);
    EXPECT_FALSE(cache_terms_document(support::RootName::named(dir / "beside"), "google_drive", "f1", digest, bytes)
                     .has_value());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "outside")) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(test_support::read_file(dir / "outside" / "kept"), "the user's");
  }
}

}  // namespace
}  // namespace qor::acquisition::terms_cache_test
