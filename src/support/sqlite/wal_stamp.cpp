#include "support/sqlite/wal_stamp.h"

#include <atomic>
#include <cstring>

namespace qor::support::sqlite {

namespace {

// The index is mapped in regions of 32 KiB; its header opens the first.
constexpr int kIndexRegionBytes = 32768;
constexpr std::size_t kHeaderWords = 12;
// Byte offset of the header's "initialised" flag.
constexpr std::size_t kIsInitByte = 12;

// The header's own checksum (native byte order) over its first 40 bytes, as
// SQLite checks it before it trusts a header.
bool checksum_matches(const WalCommitStamp& stamp) {
  std::uint32_t s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < 10; i += 2) {
    s1 += stamp.header[i] + s2;
    s2 += stamp.header[i + 1] + s1;
  }
  return s1 == stamp.header[10] && s2 == stamp.header[11];
}

}  // namespace

WalCommitStampReader::WalCommitStampReader(Database& db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file) return;
  const sqlite3_io_methods* io = file->pMethods;
  if (!io || io->iVersion < 2 || !io->xShmMap) return;
  volatile void* region = nullptr;
  if (io->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK || !region) return;
  header_ = const_cast<const std::uint32_t*>(static_cast<volatile const std::uint32_t*>(region));
}

std::optional<WalCommitStamp> WalCommitStampReader::read() const {
  if (!header_) return std::nullopt;
  // A commit writes the second copy of the header, then the first; reading
  // the first, then the second, sees two equal copies only when no commit
  // was half-way through.
  const std::uint32_t* words = header_;
  WalCommitStamp first, second;
  for (std::size_t i = 0; i < kHeaderWords; ++i) first.header[i] = __atomic_load_n(&words[i], __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kHeaderWords; ++i) {
    second.header[i] = __atomic_load_n(&words[kHeaderWords + i], __ATOMIC_RELAXED);
  }
  if (first != second) return std::nullopt;

  unsigned char bytes[kHeaderWords * 4];
  std::memcpy(bytes, first.header.data(), sizeof bytes);
  if (bytes[kIsInitByte] == 0 || !checksum_matches(first)) return std::nullopt;
  return first;
}

}  // namespace qor::support::sqlite
