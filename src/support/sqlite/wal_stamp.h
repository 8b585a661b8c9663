#pragma once
// The commit stamp of a file in WAL mode: the header of the write-ahead log's
// shared index, which every commit of every connection to the file rewrites.
// A connection that keeps a result read from the file can tell from two equal
// stamps that no connection committed in between, without the read
// transaction (and its lock and unlock of the shared index) that
// PRAGMA data_version takes.

#include <array>
#include <cstdint>
#include <optional>

#include "support/sqlite/sqlite.h"

namespace qor::support::sqlite {

struct WalCommitStamp {
  std::array<std::uint32_t, 12> header{};  // the 48-byte index header as mapped
  friend bool operator==(const WalCommitStamp&, const WalCommitStamp&) = default;
};

// Reads the stamps of one connection's main file from its mapped shared
// index, without a lock and without a system call. Create it only while the
// connection's main file is in WAL mode and after the connection has read
// from it in that mode (its index is then open and mapped), and use it only
// while the connection stays open and in WAL mode: the index stays mapped at
// one place until then. On another connection, creating it could open the
// index file itself.
class WalCommitStampReader {
 public:
  explicit WalCommitStampReader(Database& db);

  // The stamp now. Empty when the index was not mapped at creation, when a
  // commit is rewriting the header at this moment (its two copies differ),
  // or when the header is one SQLite would not accept (not initialised, or
  // its checksum does not match); the caller then learns about other
  // connections' commits as usual.
  std::optional<WalCommitStamp> read() const;

 private:
  // The index's first bytes, where the two copies of the header lie; null
  // when the connection had no mapped index.
  const std::uint32_t* header_ = nullptr;
};

}  // namespace qor::support::sqlite
