#include "support/expansion_bound.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor::support::expansion_bound_test {
namespace {

// The allowance is exactly the largest total the rule lets pass:
// total > floor && total / ratio > archive refuses.
TEST(ExpansionBound, AllowanceIsTheLargestTotalTheRuleLetsPass) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t archive;
    std::uint64_t ratio_allowance;
    std::uint64_t allowance;
  } rows[] = {
      {0, EXPANSION_RATIO_FLOOR, EXPANSION_RATIO_FLOOR},
      {100'000, EXPANSION_RATIO_FLOOR, EXPANSION_RATIO_FLOOR},
      {3 << 20, 314'572'899, 314'572'899},  // 3 MiB may write 300 MiB, never 3 GiB
      {700'000, 70'000'099, 70'000'099},
      {100'000'000, 10'000'000'099, EXPANSION_MAX_BYTES},
      {top / 2, top, EXPANSION_MAX_BYTES},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive);
    EXPECT_EQ(expansion_ratio_allowance(row.archive), row.ratio_allowance);
    EXPECT_EQ(expansion_allowance(row.archive), row.allowance);
    const std::uint64_t edge = row.ratio_allowance;
    if (edge != top && edge > EXPANSION_RATIO_FLOOR) {
      EXPECT_LE(edge / EXPANSION_RATIO, row.archive);
      EXPECT_GT((edge + 1) / EXPANSION_RATIO, row.archive);
    }
  }
}

}  // namespace
}  // namespace qor::support::expansion_bound_test
