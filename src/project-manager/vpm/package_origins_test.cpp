// The records of our package folders: a record that cannot be read is set
// aside by the next registration of its package, never a reason to refuse it.

#include "project-manager/vpm/package_origins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "project-manager/vpm/vpm_test_util.h"
#include "support/digest.h"
#include "tests/support/stderr_capture.h"

namespace qor::pm::vpm::package_origins_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

// The version goes into both paths as well as the version field: origin("1.1.0", 11) lies at
// /art/com.example.tool/1.1.0 with inode 11, so entries of two versions share neither path nor
// inode.
PackageOrigin origin(const std::string& version, std::uint64_t inode) {
  return PackageOrigin{"/art/com.example.tool/" + version, "/art", "com.example.tool/" + version, version, 1, 2, 3, inode};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. Sorted, the record's own name comes before the longer
  // name that begins with it, which is what lets the test tell them apart as names[0] and
  // names[1].
  std::ranges::sort(names);
  return names;
}

TEST(PackageOrigins, AnUnreadableRecordIsSetAsideAndReplaced) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"cut off", [](const fs::path& record) { write_file(record, R"({"schemaVersion":1,"packageId":"com.ex)"); }},
      {"not a record", [](const fs::path& record) { write_file(record, "[1,2]"); }},
      {"a folder at its name", [](const fs::path& record) { fs::create_directories(record / "inside"); }},
  };
  const std::string id = "com.example.tool";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps the file counts below free of what an earlier case left
    // behind.
    Scratch data;
    const auto data_dir = support::BeneathDir::open_root(support::RootName::named(data.path()));
    ASSERT_TRUE(data_dir);
    const auto home = VpmHome::open_tree(*data_dir, "vpm-env");
    ASSERT_TRUE(home);
    const fs::path records = data / "vpm-env" / std::string(kPackageOriginsFolder);
    const fs::path record = records / (support::sha256_hex(id) + ".json");
    ASSERT_TRUE(save_package_origin(*home, id, origin("1.0.0", 10)));
    // The saved file has to go first: the third case makes a folder at this very path, which
    // create_directories cannot do over a regular file.
    fs::remove_all(record);
    c.spoil(record);
    // Shows that the spoiling worked: the damaged record loads as an error, not as an empty list,
    // so the save below really meets an unreadable one.
    EXPECT_FALSE(load_package_origins(*home, id));

    // Started after the failed load, so the text checked below comes from the save alone.
    test_support::StderrCapture capture;
    const auto saved = save_package_origin(*home, id, origin("1.1.0", 11));
    const std::string said = capture.text();
    ASSERT_TRUE(saved) << saved.error();
    const auto loaded = load_package_origins(*home, id);
    ASSERT_TRUE(loaded) << loaded.error();
    // The entry for 1.0.0 went with the spoiled record; the new record starts with 1.1.0 alone.
    ASSERT_EQ((*loaded)->size(), 1u);
    EXPECT_EQ((*loaded)->front()->version, "1.1.0");
    // Kept beside it under a name no reader takes, and said.
    const std::vector<std::string> names = names_in(records);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], record.filename().string());
    EXPECT_TRUE(names[1].starts_with(record.filename().string() + ".unreadable-")) << names[1];
    EXPECT_NE(said.find("the package record " + record.string() + " cannot be read"), std::string::npos) << said;
    EXPECT_NE(said.find("kept as " + names[1]), std::string::npos) << said;
    EXPECT_EQ(load_every_package_origin(*home).size(), 1u);
    // The next registration reads the new record as it was written.
    ASSERT_TRUE(save_package_origin(*home, id, origin("1.2.0", 12)));
    // A readable record is added to, not replaced: 1.1.0 and 1.2.0 are both there.
    EXPECT_EQ((*load_package_origins(*home, id))->size(), 2u);
    // Still the record and one set-aside file, so the second save moved nothing away.
    EXPECT_EQ(names_in(records).size(), 2u);
  }
}

}  // namespace
}  // namespace qor::pm::vpm::package_origins_test
