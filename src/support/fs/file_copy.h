#pragma once
// The one loop that copies the bytes of one open file into another.

#include <cstdint>
#include <functional>
#include <limits>

namespace qor::support {

// Asked between chunks of a copy; true stops it.
using CopyStop = std::function<bool()>;

// How much one step of a copy moves before `stop` is asked again.
inline constexpr std::uint64_t COPY_CHUNK_BYTES = std::uint64_t{8} << 20;

// Copies from the offset of `from` to its end into `to` at its offset, both
// offsets moving on. copy_file_range keeps the bytes in the kernel (or
// shares extents); where the two files cannot be copied between (EXDEV,
// ENOSYS, EINVAL, EOPNOTSUPP: another file system, an old kernel, a pipe)
// it goes on with reads and writes of 64 KiB from where it got to.
// `stop` (when given) is asked before every chunk of COPY_CHUNK_BYTES.
// Answers 0, ECANCELED when `stop` answered true, or the errno of the
// failing call (EIO for a write that made no progress). `copied`, when
// given, receives the bytes written, also on a failure or a stop (a chunk
// written in part counts what reached `to`). At most
// `limit` bytes are copied (fewer when `from` ends first). Runs on the
// caller's thread and blocks as reads and writes of the two files do.
int copy_file_bytes(int from, int to, const CopyStop& stop = {}, std::uint64_t* copied = nullptr,
                    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace qor::support
