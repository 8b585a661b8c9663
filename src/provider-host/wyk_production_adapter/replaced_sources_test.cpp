// The removals of a replaced import in a real project folder.

#include "support/fs/beneath_root.h"
#include "provider-host/wyk_production_adapter/replaced_sources.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qor::host::replaced_sources_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(ReplacedSources, RemovesWhatTheNewImportDoesNotWriteAndTheFoldersItEmptied) {
  TempDir root;
  for (const char* file : {"Assets/Old/Deep/a.png", "Assets/Old/Deep/a.png.meta", "Assets/Old/Deep.meta",
                           "Assets/Old.meta", "Assets/Old/b.mat", "Assets/Kept/c.png", "Assets/Kept/c.png.meta",
                           "Assets/Kept.meta", "Assets/Other/own.txt", "Assets/Other/d.png", "Assets/QOR/Production.unity",
                           "Assets/QOR.meta", "outside.txt"}) {
    root.write(file, "x");
  }
  fs::create_directories(root.path() / "Assets/Folder/Only");
  fs::create_symlink(root.path() / "outside.txt", root.path() / "Assets/Other/link.png");
  orchestrator::PreparedSource old;
  old.asset_paths = {"Assets/Old/Deep/a.png", "Assets/Old/b.mat", "Assets/Kept/c.png", "Assets/Other/d.png",
                     "Assets/Folder/Only", "Assets/../outside.txt", "Assets/Other/link.png"};
  ASSERT_TRUE(remove_replaced_sources(*support::BeneathDir::open_root(support::RootName::named(root.path())), {old}, {"Assets/Kept/c.png", "Assets/Kept/c.png.meta"}));

  // Emptied folders go deepest first with their .meta; a folder that keeps a file stays.
  EXPECT_FALSE(fs::exists(root.path() / "Assets/Old"));
  EXPECT_FALSE(fs::exists(root.path() / "Assets/Old.meta"));
  EXPECT_FALSE(fs::exists(root.path() / "Assets/Old/Deep.meta"));
  EXPECT_TRUE(fs::exists(root.path() / "Assets/Kept/c.png"));
  EXPECT_TRUE(fs::exists(root.path() / "Assets/Kept/c.png.meta"));
  EXPECT_FALSE(fs::exists(root.path() / "Assets/Other/d.png"));
  EXPECT_TRUE(fs::exists(root.path() / "Assets/Other/own.txt"));
  // A folder asset is no file; an unsafe path is passed over; a link is followed to a file and removed itself.
  EXPECT_TRUE(fs::is_directory(root.path() / "Assets/Folder/Only"));
  EXPECT_TRUE(fs::exists(root.path() / "outside.txt"));
  EXPECT_FALSE(fs::is_symlink(root.path() / "Assets/Other/link.png"));
  // The work scene goes too.
  EXPECT_FALSE(fs::exists(root.path() / "Assets/QOR"));
  EXPECT_FALSE(fs::exists(root.path() / "Assets/QOR.meta"));
  EXPECT_TRUE(remove_work_scene_folder(*support::BeneathDir::open_root(support::RootName::named(root.path()))).has_value());
}

}  // namespace
}  // namespace qor::host::replaced_sources_test
