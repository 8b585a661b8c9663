#pragma once
// The one reader of Unity package archives (a .unitypackage is exactly one
// gzip layer around a tar stream). Used by the source inspection, which
// reads only pathname records, and by the staging import, which unpacks
// everything. Names are taken as the header's bytes and checked as UTF-8
// here; entry data is handed out block by block, never as a whole, and no
// entry ever becomes a link on disk (the reader only reads).

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"
#include "unity-bridge/io_error.h"

namespace qor::bridge {

// The buffered read size of the archive file.
inline constexpr std::size_t UNITYPACKAGE_READ_BLOCK = 32768;

// A package file opened once, so that its digest and every pass over it read
// the one file that was checked, whatever is put at its name meanwhile.
struct PackageFile {
  support::OwnedFd fd;         // open read-only on a regular file
  std::filesystem::path path;  // the name it was opened by, for messages
  std::uint64_t size = 0;      // by fstat at the open
};

// Opens `relative` below the open `folder` without waiting (O_NONBLOCK: a
// FIFO at the name never holds the caller), no name on the way or at its
// end followed as a link (ELOOP), and requires a regular file by fstat on
// the descriptor: a FIFO, a device or a socket is kind invalid_input,
// EINVAL, "open <path>: not a regular file"; a folder EISDIR. Other
// failures are the open's.
std::expected<PackageFile, IoError> open_package_file(const support::BeneathDir& folder, std::string_view relative);

// SHA-256 of the whole file as 64 lowercase hex digits, read with pread from
// its start: it leaves the descriptor's offset alone, so it may run beside a
// TarPass over the same file on another thread.
std::expected<std::string, IoError> package_sha256_hex(const PackageFile& file);

// One sequential pass over a gzip-compressed tar archive. Not copyable; the
// entry handed out by next() lives until the following call to next().
class TarPass {
 public:
  TarPass();

  // Reads `file` from its start; the caller keeps `file` open until this
  // pass is destroyed. One pass at a time per file: passes share the
  // descriptor's offset. Fails when the file is not exactly one gzip layer
  // (kind invalid_data, "invalid gzip header: …").
  std::expected<void, IoError> open(const PackageFile& file);

  // The next entry, none at the end of the archive. A broken stream is the
  // reader's error; a sparse entry (data with holes) is refused.
  std::expected<std::optional<archive_entry*>, IoError> next();

  // The entry's name with every backslash made "/": the UTF-8 form where
  // the reader has one, else the header's bytes, which must be UTF-8.
  static std::expected<std::string, IoError> path_text(archive_entry* entry);

  // The size the entry's header declares, none when it declares none.
  static std::optional<std::uint64_t> declared_size(archive_entry* entry);
  // Whether the entry is a folder.
  static bool is_folder(archive_entry* entry);

  // Hands the current entry's data to `sink` block by block, in order, and
  // returns the number of bytes. Data with a hole is refused, and so is data
  // past `limit`, with `over_limit` as the message (kind invalid_data). The
  // first error of `sink` ends the stream and is returned.
  using Sink = std::function<std::expected<void, IoError>(std::string_view)>;
  std::expected<std::uint64_t, IoError> stream_data(std::string_view path_text, std::uint64_t limit,
                                                    const std::string& over_limit, const Sink& sink);

  // Reads past the current entry's data without looking at it.
  std::expected<void, IoError> skip_data();

 private:
  std::unexpected<IoError> failure() const;

  std::unique_ptr<archive, int (*)(archive*)> archive_;  // never null after construction succeeded
};

}  // namespace qor::bridge
