#pragma once
// Loops over open descriptors that every component needs: the one place a
// write is retried until every byte is taken (the copy between two
// descriptors is support/file_copy.h), and the write-back of many files
// written in a row.
// Neither opens, names or closes a file; the caller owns the descriptors.

#include <cstddef>
#include <string_view>

namespace qor::support {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes;
// 0, or the errno of the failing write (EIO for a write that made no progress).
// `written`, when given, receives the bytes taken before the answer, also
// when a failure came after part of them.
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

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

// Returns once every page of the file `fd` has been written to the device
// (sync_file_range: write, then wait for the write to end), without flushing
// the device's cache and without writing the file's metadata: on its own it
// makes nothing durable (see journal_commits_in_order). 0, or the call's errno.
int wait_pages_written(int fd);

// True when the file system holding `fd` is one whose fsync of any file or
// folder commits, with it, every metadata change made on that file system
// before it, and flushes the device's cache before the commit is done: one
// journal that commits in the order changes were made (ext4, XFS). There,
// files whose pages were all written (wait_pages_written) are on disk, size
// and blocks included, once any later change is fsync'ed. False for every
// other file system, and when the question cannot be answered.
bool journal_commits_in_order(int fd);

}  // namespace qor::support
