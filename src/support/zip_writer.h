#pragma once
// A small streaming ZIP writer on zlib for archives whose bytes must be
// reproducible: entries in the caller's order, Deflate at a fixed level, a
// fixed time stamp (1980-01-01 00:00:00), Unix mode 0644, no folder
// entries, no extra fields, no comment, no data descriptors (each local
// header is completed in place once its entry's data is written). No ZIP64:
// an entry or an archive offset of 4 GiB or more, or more than 65,535
// entries, fails instead.
//
// A ZipWriter owns its file descriptor; it is not thread-safe. Data is
// compressed as it arrives, so memory does not grow with entry size. An
// entry may instead be deflated apart (EntryCompressor, on any thread: in
// memory up to a bound, past it in an unnamed temporary file) and added
// whole: its bytes in the archive are those the streamed form would have
// written for the same data.
// Failures come back as ZipWriteError values; after a failure the writer
// refuses every further call, and the partial file is the caller's to
// remove.

#include <zlib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/owned_fd.h"

namespace qor::support {
class BeneathDir;
}  // namespace qor::support

namespace qor::support::zip {

struct ZipWriteError {
  int error_number = 0;  // errno of a failed system call, 0 otherwise
  std::string message;   // complete text
};

inline constexpr std::uint16_t ZIP_DOS_DATE_1980 = 0x0021;
inline constexpr std::uint64_t ZIP_LIMIT_BYTES = 0xFFFFFFFFu;  // sizes and offsets stay below this
inline constexpr std::size_t ZIP_MAX_ENTRIES = 0xFFFF;

// One entry's Deflate stream with the CRC-32 and sizes of its data; each
// piece of output goes to the sink given with the call.
class EntryDeflater {
 public:
  using Sink = std::function<std::expected<void, ZipWriteError>(std::string_view)>;

  // `level` 0 to 9 (checked by the callers); `name` is for error texts.
  static std::expected<EntryDeflater, ZipWriteError> create(int level, std::string name);

  std::expected<void, ZipWriteError> write(std::string_view bytes, const Sink& sink);
  // Ends the stream; no write after it.
  std::expected<void, ZipWriteError> finish(const Sink& sink);

  std::uint32_t crc() const { return crc_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t compressed() const { return compressed_; }

 private:
  struct StreamEnd {
    void operator()(z_stream* stream) const;
  };
  explicit EntryDeflater(std::string name) : name_(std::move(name)) {}
  std::expected<void, ZipWriteError> deflate_some(int flush, const Sink& sink);

  std::string name_;
  std::unique_ptr<z_stream, StreamEnd> stream_;  // zlib's state points at it: kept in place
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t compressed_ = 0;
};

// An entry deflated apart, to be added with ZipWriter::add_deflated.
struct DeflatedEntry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;  // length of the raw Deflate stream
  std::string data;              // the stream, unless it was spilled
  OwnedFd spill;                 // when open: an unnamed file holding the stream from its start
};

// Accumulates one entry's Deflate stream into a DeflatedEntry: in memory
// while it is at most `memory_bytes` long, past that in an unnamed file
// created in the open folder `spill_folder` (O_TMPFILE; where the file system
// lacks it, a fresh name created exclusively and removed at once), which goes
// away with the entry. Memory thus stays within `memory_bytes` plus zlib's
// state whatever the entry's size. The caller keeps `spill_folder` open
// while the compressor lives; several compressors may share it across threads.
class EntryCompressor {
 public:
  // `level` 0 to 9; `name` is the entry's.
  static std::expected<EntryCompressor, ZipWriteError> create(std::string name, int level,
                                                              const BeneathDir& spill_folder,
                                                              std::size_t memory_bytes);
  std::expected<void, ZipWriteError> write(std::string_view bytes);
  std::expected<DeflatedEntry, ZipWriteError> finish() &&;

 private:
  EntryCompressor(std::string name, EntryDeflater deflater, const BeneathDir& spill_folder, std::size_t memory_bytes)
      : name_(std::move(name)), deflater_(std::move(deflater)), spill_folder_(&spill_folder), memory_bytes_(memory_bytes) {}
  // Appends a piece of the stream to data_, or to the spill file once the
  // stream outgrows memory_bytes_.
  std::expected<void, ZipWriteError> keep(std::string_view piece);

  std::string name_;
  EntryDeflater deflater_;
  const BeneathDir* spill_folder_;  // the caller's, open while this lives
  std::size_t memory_bytes_;
  std::string data_;  // the stream so far while spill_ is closed, then empty
  OwnedFd spill_;     // open once the stream outgrew memory_bytes_
};

class ZipWriter {
 public:
  // Creates the new file `name` (one name, or a path below it) in the open
  // folder `folder` (BeneathDir::create_new: nothing on the way is followed,
  // and any entry already at the name, a hard link to another file
  // included, refuses it with EEXIST and is left as it stands). `level` is
  // the Deflate level, 0 to 9. A writer dropped before finish() leaves the
  // partial file; removing it is the caller's.
  static std::expected<ZipWriter, ZipWriteError> create(const BeneathDir& folder, std::string_view name, int level);

  ZipWriter(ZipWriter&& other) noexcept = default;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Closes the file if finish() was not reached; writes nothing more.
  ~ZipWriter() = default;

  // Starts the entry `name` ("/" between folders); ends any open entry.
  std::expected<void, ZipWriteError> begin_entry(std::string_view name);
  // Adds bytes to the open entry.
  std::expected<void, ZipWriteError> write(std::string_view bytes);
  // Ends any open entry and adds `entry` whole (read from its spill file
  // when it has one). Its level must be the writer's for the archive to be
  // the streamed one.
  std::expected<void, ZipWriteError> add_deflated(const DeflatedEntry& entry);
  // The compression level given to create().
  int level() const { return level_; }
  // Ends the open entry, writes the central directory, forces the file to
  // disk and closes it.
  std::expected<void, ZipWriteError> finish();

 private:
  struct CentralEntry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  ZipWriter(OwnedFd fd, int level, std::filesystem::path path)
      : fd_(std::move(fd)), level_(level), path_(std::move(path)) {}
  std::expected<void, ZipWriteError> end_entry();
  // Checks the name and count, records the entry at the current offset and
  // writes its local header with the CRC and sizes given (zero when still
  // unknown, completed by end_entry).
  std::expected<void, ZipWriteError> start_entry(std::string_view name, std::uint32_t crc, std::uint64_t compressed,
                                                 std::uint64_t size);
  std::expected<void, ZipWriteError> put(std::string_view bytes);
  // Puts the first `bytes` bytes of the file `from`.
  std::expected<void, ZipWriteError> put_from(int from, std::uint64_t bytes);
  std::expected<void, ZipWriteError> fail(ZipWriteError error);

  OwnedFd fd_;                  // open until finish() or destruction
  int level_ = 6;
  std::filesystem::path path_;  // for error texts
  std::uint64_t offset_ = 0;    // bytes written to the file so far
  bool failed_ = false;         // a call failed: everything after is refused
  std::optional<EntryDeflater> deflater_;  // set while entries_.back() is open for streaming
  std::vector<CentralEntry> entries_;
};

}  // namespace qor::support::zip
