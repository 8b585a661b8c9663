#pragma once
// Loops over open descriptors that every component needs: the one place a
// write is retried until every byte is taken (the copy between two
// descriptors is support/file_copy.h), and the write-back of many files
// written in a row.
// Neither opens, names or closes a file; the caller owns the descriptors.

#include <string_view>

namespace qor::support {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes;
// 0, or the errno of the failing write (EIO for a write that made no progress).
int write_all(int fd, std::string_view bytes);

// Starts writing the dirty pages of the file `fd` to disk and returns without
// waiting for them (sync_file_range(SYNC_FILE_RANGE_WRITE) over the whole
// file). Promises nothing about durability: it only lets the disk work on
// one file while the caller writes the next, so that wait_written_back on
// each of them later finds little left to wait for. 0, or the call's errno.
int start_write_back(int fd);

// Returns once the data of the file `fd`, and what is needed to read it
// back (its size, its blocks), are on disk: fdatasync, which waits for this
// file's pages only, never for other files' (as syncfs would). 0, or the
// call's errno.
int wait_written_back(int fd);

}  // namespace qor::support
