#include "support/fs/wal_index_check.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/fs/sqlite_vfs_detail.h"

namespace qor::support::sqlite_vfs::detail {

namespace {

// What a wal-index's header says, read from its file: the header is
// written twice (bytes 0 and 48), the second copy first, so two equal
// copies of SQLite's version with their init byte set and their checksum
// right are a whole header; its salts are the log's, copied as they stand.
struct IndexHeader {
  bool whole = false;
  std::uint32_t max_frame = 0;   // the last valid frame of the log
  std::uint32_t backfilled = 0;  // the frames written into the database so far
  unsigned char salts[8] = {};
};

// A header's own checksum (bytes 40 to 47) over its first 40 bytes, as
// SQLite sums it: pairs of words in the machine's byte order.
bool checksum_holds(const unsigned char* head) {
  std::uint32_t words[10];
  std::memcpy(words, head, sizeof words);
  std::uint32_t s1 = 0, s2 = 0;
  for (int i = 0; i < 10; i += 2) {
    s1 += words[i] + s2;
    s2 += words[i + 1] + s1;
  }
  std::uint32_t stored[2];
  std::memcpy(stored, head + 40, sizeof stored);
  return stored[0] == s1 && stored[1] == s2;
}

IndexHeader index_header(int shm_fd) {
  IndexHeader h;
  unsigned char head[136] = {};
  if (::pread(shm_fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return h;
  constexpr std::uint32_t kVersion = 3007000;
  std::uint32_t version = 0;
  std::memcpy(&version, head, 4);
  if (std::memcmp(head, head + 48, 48) != 0 || head[12] == 0 || version != kVersion || !checksum_holds(head)) return h;
  h.whole = true;
  std::memcpy(&h.max_frame, head + 16, 4);  // in the machine's byte order
  std::memcpy(&h.backfilled, head + 96, 4);
  std::memcpy(h.salts, head + 32, 8);
  return h;
}

std::uint32_t big_endian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool read_exactly(int fd, void* into, std::size_t n, off_t at) {
  return ::pread(fd, into, n, at) == static_cast<ssize_t>(n);
}

}  // namespace

IndexVerdict judge_wal_index(int shm_fd, int wal_fd, int database_fd) {
  const IndexHeader h = index_header(shm_fd);
  if (!h.whole || h.max_frame == 0 || wal_fd < 0) return IndexVerdict::cannot_tell;
  unsigned char log[32] = {};
  if (!read_exactly(wal_fd, log, sizeof log, 0)) return IndexVerdict::differs;
  if (!(log[0] == 0x37 && log[1] == 0x7f && log[2] == 0x06 && (log[3] == 0x82 || log[3] == 0x83))) {
    return IndexVerdict::differs;
  }
  if (std::memcmp(log + 16, h.salts, 8) != 0) return IndexVerdict::differs;
  if (database_fd < 0 || h.backfilled == 0 || h.backfilled > h.max_frame) return IndexVerdict::agrees;
  if (lock_held_elsewhere(shm_fd, kShmCheckpointer, 1)) return IndexVerdict::checkpoint_running;
  std::uint32_t page_size = big_endian32(log + 8);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return IndexVerdict::differs;
  const off_t frame = 32 + static_cast<off_t>(h.backfilled - 1) * (24 + page_size);
  unsigned char frame_head[24] = {};
  if (!read_exactly(wal_fd, frame_head, sizeof frame_head, frame) || std::memcmp(frame_head + 8, h.salts, 8) != 0) {
    return IndexVerdict::differs;
  }
  const std::uint32_t page = big_endian32(frame_head);
  if (page == 0) return IndexVerdict::differs;
  std::vector<unsigned char> in_log(page_size), in_database(page_size);
  if (!read_exactly(wal_fd, in_log.data(), page_size, frame + 24) ||
      !read_exactly(database_fd, in_database.data(), page_size, static_cast<off_t>(page - 1) * page_size)) {
    return IndexVerdict::differs;
  }
  return in_log == in_database ? IndexVerdict::agrees : IndexVerdict::differs;
}

bool holds_whole_header(int shm_fd) { return index_header(shm_fd).whole; }

}  // namespace qor::support::sqlite_vfs::detail
