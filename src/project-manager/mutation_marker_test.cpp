// The pending-mutation marker: written for a mutation, read by anyone,
// removed by its guard however the mutation ends.
#include "project-manager/mutation_marker.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "project-manager/project_state_test_util.h"
#include "tests/support/hostile_files.h"

namespace qor::pm::mutation_marker_test {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

TEST(MutationMarker, WrittenReadAndCleared) {
  TempProject dir;
  EXPECT_EQ(read_mutation_marker(dir.root()).kind, MutationMarkerState::Kind::absent);
  auto guard = write_mutation_marker(dir.root(), "material_intake", testing::provider_holder());
  ASSERT_TRUE(guard) << guard.error().message;
  EXPECT_EQ(guard->path(), dir.qor("pending-mutation.json"));
  const auto read = read_mutation_marker(dir.root());
  ASSERT_EQ(read.kind, MutationMarkerState::Kind::present);
  EXPECT_EQ(*read.document, (MutationMarkerV1{1, "material_intake", testing::provider_holder()}));

  EXPECT_TRUE(clear_mutation_marker(std::move(*guard)));
  EXPECT_FALSE(fs::exists(dir.qor("pending-mutation.json")));
}

TEST(MutationMarker, DroppedGuardRemovesTheFileOnce) {
  TempProject dir;
  {
    auto guard = write_mutation_marker(dir.root(), "material_intake", testing::provider_holder());
    ASSERT_TRUE(guard);
    MutationMarkerGuard owner = std::move(*guard);
    guard = std::unexpected(SystemError{});  // destroys the moved-from guard, which removes nothing
    EXPECT_TRUE(fs::exists(dir.qor("pending-mutation.json")));
    EXPECT_TRUE(owner.armed());
  }
  EXPECT_FALSE(fs::exists(dir.qor("pending-mutation.json")));
}

TEST(MutationMarker, ClearAfterSomeoneElseRemovedIt) {
  TempProject dir;
  auto guard = write_mutation_marker(dir.root(), "material_intake", testing::provider_holder());
  ASSERT_TRUE(guard);
  fs::remove(dir.qor("pending-mutation.json"));
  const auto cleared = clear_mutation_marker(std::move(*guard));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().code, ENOENT);
  EXPECT_EQ(cleared.error().message, "No such file or directory (os error 2)");
}

TEST(MutationMarker, WriteFailureLeavesNoGuard) {
  TempProject dir;
  fs::create_directories(dir.qor("pending-mutation.json"));  // a folder in the file's place
  const auto guard = write_mutation_marker(dir.root(), "material_intake", testing::provider_holder());
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.qor("pending-mutation.json")));
}

// A link or a FIFO left at the marker's name is replaced by the marker,
// never written through: the file the link names keeps its bytes.
TEST(MutationMarker, WrittenOverALinkOrAFifoNeverThroughIt) {
  for (const auto& c : test_support::hostile_cases()) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    test_support::plant_hostile_file(dir.qor("pending-mutation.json"), c.kind, "precious", 10);
    auto guard = write_mutation_marker(dir.root(), "material_intake", testing::provider_holder());
    ASSERT_TRUE(guard) << guard.error().message;
    EXPECT_FALSE(fs::is_symlink(dir.qor("pending-mutation.json")));
    EXPECT_EQ(read_mutation_marker(dir.root()).kind, MutationMarkerState::Kind::present);
    if (c.kind == test_support::HostileFile::link_to_file) {
      EXPECT_EQ(testing::read_file(dir.qor("pending-mutation.json.target")), "precious");
    }
  }
}

}  // namespace
}  // namespace qor::pm
