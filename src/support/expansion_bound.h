#pragma once
// How far an archive from outside may expand, whatever its format: the
// bound that the warehouse's ZIP expansion, the shared ZIP reader and the
// Unity package staging apply before they write what an archive holds.
//
// An archive's entries may hold at most EXPANSION_MAX_BYTES together, and
// past EXPANSION_RATIO_FLOOR bytes at most EXPANSION_RATIO times the
// archive's own size: a small archive of large, near-empty files is the
// shape of a bomb, not of a package.

#include <cstdint>

namespace qor::support {

inline constexpr std::uint64_t EXPANSION_MAX_BYTES = 8'589'934'592;  // 8 GiB
inline constexpr std::uint64_t EXPANSION_RATIO = 100;
inline constexpr std::uint64_t EXPANSION_RATIO_FLOOR = std::uint64_t{64} << 20;

// The most bytes the entries of an archive of `archive_bytes` bytes may hold
// together under the ratio rule alone: `ratio_floor`, or more when `ratio`
// times the archive's size is more. A total passes the rule exactly when
// total / ratio (rounded down) is at most the archive's size, or the total
// is at most the floor. Never wraps (saturates at the largest value);
// `ratio` must not be 0.
std::uint64_t expansion_ratio_allowance(std::uint64_t archive_bytes, std::uint64_t ratio = EXPANSION_RATIO,
                                        std::uint64_t ratio_floor = EXPANSION_RATIO_FLOOR);

// The most bytes the entries of an archive of `archive_bytes` bytes may hold
// together: the ratio allowance, and never more than `total_max`.
std::uint64_t expansion_allowance(std::uint64_t archive_bytes, std::uint64_t total_max = EXPANSION_MAX_BYTES);

}  // namespace qor::support
