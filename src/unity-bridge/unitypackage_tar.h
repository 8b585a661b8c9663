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

#include "unity-bridge/io_error.h"

namespace qor::bridge {

// The buffered read size of the archive file.
inline constexpr std::size_t UNITYPACKAGE_READ_BLOCK = 32768;

// One sequential pass over a gzip-compressed tar archive. Not copyable; the
// entry handed out by next() lives until the following call to next().
class TarPass {
 public:
  TarPass();

  // Opens `path` read-only. Fails when the file cannot be opened or is not
  // exactly one gzip layer (kind invalid_data, "invalid gzip header: …").
  std::expected<void, IoError> open(const std::filesystem::path& path);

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
