#pragma once
// Loops over open descriptors that every component needs: the one place a
// write is retried until every byte is taken (the copy between two
// descriptors is support/file_copy.h).
// Neither opens, names or closes a file; the caller owns the descriptors.

#include <string_view>

namespace qor::support {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes;
// 0, or the errno of the failing write (EIO for a write that made no progress).
int write_all(int fd, std::string_view bytes);

}  // namespace qor::support
