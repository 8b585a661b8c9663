#include "unity-bridge/unitypackage_tar.h"

#include <cerrno>

#include "support/utf8.h"

namespace qor::bridge {

namespace {

IoError tar_invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, 0, std::move(message)}; }

IoError tar_holes(std::string_view path_text) {
  return tar_invalid_data("archive entry is sparse, which a package never holds: " + std::string(path_text));
}

}  // namespace

TarPass::TarPass() : archive_(archive_read_new(), &archive_read_free) {}

std::expected<void, IoError> TarPass::open(const std::filesystem::path& path) {
  if (!archive_) return std::unexpected(IoError{IoErrorKind::other, ENOMEM, "archive reader: out of memory"});
  archive_read_support_filter_gzip(archive_.get());
  archive_read_support_format_tar(archive_.get());
  archive_read_support_format_empty(archive_.get());  // a gzip stream of no bytes is an empty archive
  if (archive_read_open_filename(archive_.get(), path.c_str(), UNITYPACKAGE_READ_BLOCK) != ARCHIVE_OK) return failure();
  // The reader also passes through data that is not compressed and would
  // unwrap nested gzip layers; a package is exactly one gzip layer.
  if (archive_filter_count(archive_.get()) != 2 || archive_filter_code(archive_.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(tar_invalid_data("invalid gzip header: " + path.string()));
  }
  return {};
}

std::expected<std::optional<archive_entry*>, IoError> TarPass::next() {
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(archive_.get(), &entry);
  if (r == ARCHIVE_EOF) return std::optional<archive_entry*>();
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(failure().error());
  if (archive_entry_sparse_count(entry) > 0) {
    const char* name = archive_entry_pathname(entry);
    return std::unexpected(tar_holes(support::to_utf8_lossy(name != nullptr ? name : "")));
  }
  return std::optional<archive_entry*>(entry);
}

std::expected<std::string, IoError> TarPass::path_text(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  if (name == nullptr) return std::unexpected(tar_invalid_data("archive entry without a name"));
  if (!support::is_valid_utf8(name)) {
    return std::unexpected(tar_invalid_data("archive entry name is not valid UTF-8: " + support::to_utf8_lossy(name)));
  }
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::optional<std::uint64_t> TarPass::declared_size(archive_entry* entry) {
  if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0) return std::nullopt;
  return static_cast<std::uint64_t>(archive_entry_size(entry));
}

std::expected<std::uint64_t, IoError> TarPass::stream_data(std::string_view path_text, std::uint64_t limit,
                                                           const std::string& over_limit, const Sink& sink) {
  std::uint64_t length = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(archive_.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      if (offset >= 0 && static_cast<std::uint64_t>(offset) != length) return std::unexpected(tar_holes(path_text));
      return length;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(failure().error());
    if (offset < 0 || static_cast<std::uint64_t>(offset) != length) return std::unexpected(tar_holes(path_text));
    if (size > limit - length) return std::unexpected(tar_invalid_data(over_limit));
    length += size;
    if (auto taken = sink(std::string_view(static_cast<const char*>(block), size)); !taken)
      return std::unexpected(taken.error());
  }
}

std::expected<void, IoError> TarPass::skip_data() {
  if (archive_read_data_skip(archive_.get()) != ARCHIVE_OK) return std::unexpected(failure().error());
  return {};
}

std::unexpected<IoError> TarPass::failure() const {
  const char* text = archive_error_string(archive_.get());
  const int err = archive_errno(archive_.get());
  IoError e{IoErrorKind::invalid_data, 0, text != nullptr ? text : "archive read failed"};
  // The reader reports bad data as EILSEQ (or -1, its "miscellaneous");
  // other positive values are the errors of the system calls it made.
  if (err > 0 && err != EILSEQ) {
    e.kind = err == ENOENT ? IoErrorKind::not_found : IoErrorKind::other;
    e.error_number = err;
  }
  return std::unexpected(std::move(e));
}

}  // namespace qor::bridge
