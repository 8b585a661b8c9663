// The store's change stamp: equal across reads, different after a write
// through the store or through another connection to its file.

#include "bdl-store/change_stamp.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::change_stamp_test {
namespace {
using testing::open_database_file;
using testing::open_store_file;

// A failed read is reported as a test failure and gives the zero stamp, so the test runs on
// instead of reading a missing value.
StoreChangeStamp stamp(BdlStore& store) {
  auto s = read_store_change_stamp(store);
  EXPECT_TRUE(s.has_value());
  return s.value_or(StoreChangeStamp{});
}

TEST(StoreChangeStamp, MovesWithEveryCommittedWriteFromAnyConnection) {
  testing::TempDir dir;
  const std::string file = (dir / "bdl.db").string();
  auto opened = open_store_file(file);
  ASSERT_TRUE(opened);
  BdlStore& store = *opened;
  // A second store on the same file has its own connection, so its writes can reach the first
  // store's stamp only through the data version.
  auto other = open_store_file(file);
  ASSERT_TRUE(other);

  const StoreChangeStamp start = stamp(store);
  EXPECT_EQ(testing::query_text(store, "SELECT count(*) FROM products"), "0");
  EXPECT_EQ(testing::query_text(*other, "SELECT count(*) FROM products"), "0");
  EXPECT_EQ(stamp(store), start) << "reads are not changes";

  ASSERT_TRUE(upsert_product_observation(store, testing::observation("1")));
  // SQLite leaves data_version unchanged for commits of the asking connection, so here the change
  // count has to move the stamp.
  const StoreChangeStamp own = stamp(store);
  EXPECT_NE(own, start) << "a write through the store";

  ASSERT_TRUE(upsert_product_observation(*other, testing::observation("2")));
  const StoreChangeStamp foreign = stamp(store);
  EXPECT_NE(foreign, own) << "a write through another connection";
  EXPECT_EQ(stamp(store), foreign);
}

// No second connection takes part, so the difference must come from the change count.
TEST(StoreChangeStamp, InMemoryStore) {
  auto store = testing::memory_store();
  const StoreChangeStamp start = stamp(store);
  ASSERT_TRUE(upsert_product_observation(store, testing::observation("1")));
  EXPECT_NE(stamp(store), start);
}

}  // namespace
}  // namespace qor::bdl::change_stamp_test
