#pragma once
// Reading binary formats: exact positioned reads and little-endian integers.

#include <cstddef>
#include <cstdint>

namespace qor::support {

// Exactly `size` bytes of `fd` at `offset` into `out` (pread, retried after
// EINTR and short reads); false on an error or when the file ends first.
bool pread_exact(int fd, std::uint64_t offset, void* out, std::size_t size);

// The unsigned little-endian integer of `width` bytes (1 to 8) at `p`.
std::uint64_t little_endian(const void* p, int width);
inline std::uint16_t le16(const void* p) { return static_cast<std::uint16_t>(little_endian(p, 2)); }
inline std::uint32_t le32(const void* p) { return static_cast<std::uint32_t>(little_endian(p, 4)); }
inline std::uint64_t le64(const void* p) { return little_endian(p, 8); }

}  // namespace qor::support
