#pragma once
// Loops over open descriptors that every component needs: the one place a
// write is retried until every byte is taken (the copy between two
// descriptors is support/file_copy.h).
// Neither opens, names or closes a file; the caller owns the descriptors.

#include <cstddef>
#include <string_view>

namespace qor::support {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes;
// 0, or the errno of the failing write (EIO for a write that made no progress).
// `written`, when given, receives the bytes taken before the answer, also
// when a failure came after part of them.
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

}  // namespace qor::support
