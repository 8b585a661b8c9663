/*
 * Computes the expansion limits in unsigned 64-bit arithmetic, ruling out overflow before it
 * multiplies.
 */
#include "support/expansion_bound.h"

#include <algorithm>
#include <limits>

namespace qor::support {

std::uint64_t expansion_ratio_allowance(std::uint64_t archive_bytes, std::uint64_t ratio, std::uint64_t ratio_floor) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // total / ratio <= archive_bytes  <=>  total <= ratio * (archive_bytes + 1) - 1
  if (archive_bytes >= top / ratio) return top;
  // With 700,000 bytes and ratio 100 this is 100 * 700,001 - 1 = 70,000,099, above the default
  // floor of 67,108,864.
  return std::max(ratio_floor, ratio * (archive_bytes + 1) - 1);
}

std::uint64_t expansion_allowance(std::uint64_t archive_bytes, std::uint64_t total_max) {
  return std::min(total_max, expansion_ratio_allowance(archive_bytes));
}

}  // namespace qor::support
