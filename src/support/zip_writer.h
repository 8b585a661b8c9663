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
// compressed as it arrives, so memory does not grow with entry size.
// Failures come back as ZipWriteError values; after a failure the writer
// refuses every further call, and the partial file is the caller's to
// remove.

#include <zlib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::support::zip {

struct ZipWriteError {
  int error_number = 0;  // errno of a failed system call, 0 otherwise
  std::string message;   // complete text
};

inline constexpr std::uint16_t ZIP_DOS_DATE_1980 = 0x0021;
inline constexpr std::uint64_t ZIP_LIMIT_BYTES = 0xFFFFFFFFu;  // sizes and offsets stay below this
inline constexpr std::size_t ZIP_MAX_ENTRIES = 0xFFFF;

class ZipWriter {
 public:
  // Creates or truncates `path` (a link in its place is refused). `level`
  // is the Deflate level, 0 to 9.
  static std::expected<ZipWriter, ZipWriteError> create(const std::filesystem::path& path, int level);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Closes the file if finish() was not reached; writes nothing more.
  ~ZipWriter();

  // Starts the entry `name` ("/" between folders); ends any open entry.
  std::expected<void, ZipWriteError> begin_entry(std::string_view name);
  // Adds bytes to the open entry.
  std::expected<void, ZipWriteError> write(std::string_view bytes);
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

  ZipWriter(int fd, int level, std::filesystem::path path) : fd_(fd), level_(level), path_(std::move(path)) {}
  std::expected<void, ZipWriteError> end_entry();
  std::expected<void, ZipWriteError> deflate_some(int flush);
  std::expected<void, ZipWriteError> put(std::string_view bytes);
  std::expected<void, ZipWriteError> fail(ZipWriteError error);

  int fd_ = -1;                 // open until finish() or destruction
  int level_ = 6;
  std::filesystem::path path_;  // for error texts
  std::uint64_t offset_ = 0;    // bytes written to the file so far
  bool failed_ = false;         // a call failed: everything after is refused
  bool in_entry_ = false;       // stream_ is initialised and entries_.back() is open
  z_stream stream_{};
  std::vector<CentralEntry> entries_;
};

}  // namespace qor::support::zip
