#include "unity-bridge/material_exec/unitypackage_staging.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "support/digest.h"
#include "support/text.h"
#include "support/utf8.h"
#include "unity-bridge/material_exec/unitypackage_paths.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t READ_BLOCK = 32768;
constexpr std::string_view PATHNAME_SUFFIX = "/pathname";

IoError invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, 0, std::move(message)}; }

std::string with_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// One sequential pass over a gzip-compressed tar archive.
class TarPass {
 public:
  TarPass() : archive_(archive_read_new(), &archive_read_free) {}

  std::expected<void, IoError> open(const fs::path& path) {
    if (!archive_) return std::unexpected(IoError{IoErrorKind::other, ENOMEM, "archive reader: out of memory"});
    archive_read_support_filter_gzip(archive_.get());
    archive_read_support_format_tar(archive_.get());
    archive_read_support_format_empty(archive_.get());  // a gzip stream of no bytes is an empty archive
    if (archive_read_open_filename(archive_.get(), path.c_str(), READ_BLOCK) != ARCHIVE_OK) return failure();
    // The reader also passes through data that is not compressed and would
    // unwrap nested gzip layers; a package is exactly one gzip layer.
    if (archive_filter_count(archive_.get()) != 2 || archive_filter_code(archive_.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(invalid_data("invalid gzip header: " + path.string()));
    }
    return {};
  }

  // The next entry, none at the end of the archive.
  std::expected<std::optional<archive_entry*>, IoError> next() {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return std::optional<archive_entry*>();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(failure().error());
    return std::optional<archive_entry*>(entry);
  }

  // The entry's name with backslashes made "/": the UTF-8 form where the
  // reader has one, else the header's bytes, which must be UTF-8.
  static std::expected<std::string, IoError> path_text(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    if (name == nullptr) return std::unexpected(invalid_data("archive entry without a name"));
    if (!support::is_valid_utf8(name)) {
      return std::unexpected(invalid_data("archive entry name is not valid UTF-8: " + support::to_utf8_lossy(name)));
    }
    return with_slashes(name);
  }

  // The whole data of the current entry.
  std::expected<std::string, IoError> read_data() {
    std::string data;
    char block[READ_BLOCK];
    for (;;) {
      const la_ssize_t n = archive_read_data(archive_.get(), block, sizeof block);
      if (n == 0) return data;
      if (n < 0) return std::unexpected(failure().error());
      data.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  std::unexpected<IoError> failure() const {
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

  std::unique_ptr<archive, int (*)(archive*)> archive_;
};

bool is_pathname_record(std::string_view path_text) {
  return path_text.size() >= PATHNAME_SUFFIX.size() && path_text.ends_with(PATHNAME_SUFFIX);
}

// Entries whose names could leave the destination are skipped: any "..",
// a root, or a drive prefix (names are also Windows paths on their way to
// the editor).
bool extractable(std::string_view path_text) {
  if (path_text.find("..") != std::string_view::npos) return false;
  if (path_text.starts_with('/')) return false;
  const bool drive = path_text.size() >= 2 && path_text[1] == ':' &&
                     ((path_text[0] >= 'A' && path_text[0] <= 'Z') || (path_text[0] >= 'a' && path_text[0] <= 'z'));
  return !drive;
}

std::expected<std::vector<std::string>, IoError> check_pass(const fs::path& archive_path) {
  TarPass pass;
  if (auto opened = pass.open(archive_path); !opened) return std::unexpected(opened.error());
  std::vector<std::string> asset_paths;
  for (;;) {
    auto entry = pass.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return asset_paths;
    auto path_text = TarPass::path_text(**entry);
    if (!path_text) return std::unexpected(path_text.error());
    if (!is_pathname_record(*path_text)) continue;
    auto content = pass.read_data();
    if (!content) return std::unexpected(content.error());
    if (!support::is_valid_utf8(*content)) {
      return std::unexpected(invalid_data("pathname record is not valid UTF-8: " + *path_text));
    }
    PathnameVerdict verdict = pathname_verdict(*content);
    switch (verdict.kind) {
      case PathnameVerdict::Kind::refused_packages:
        return std::unexpected(invalid_data(std::string(PACKAGES_BOUNDARY_MESSAGE) + verdict.asset_path));
      case PathnameVerdict::Kind::refused_text:
        return std::unexpected(invalid_data(std::string(PATHNAME_TEXT_MESSAGE) + *path_text));
      case PathnameVerdict::Kind::accepted: asset_paths.push_back(std::move(verdict.asset_path)); break;
      case PathnameVerdict::Kind::ignored: break;
    }
  }
}

std::expected<std::string, IoError> extraction_pass(const fs::path& archive_path, const fs::path& destination) {
  TarPass pass;
  if (auto opened = pass.open(archive_path); !opened) return std::unexpected(opened.error());
  std::string manifest;
  for (;;) {
    auto entry = pass.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    auto path_text = TarPass::path_text(**entry);
    if (!path_text) return std::unexpected(path_text.error());
    if (!extractable(*path_text)) continue;
    // Written and listed under the key the editor forms for the file.
    const std::string key = staged_entry_key(*path_text);
    if (key.empty()) continue;
    const fs::path target = destination / key;
    if (archive_entry_filetype(**entry) == AE_IFDIR) {
      if (auto made = create_folders(target); !made) return std::unexpected(made.error());
      continue;
    }
    if (auto made = create_folders(target.parent_path()); !made) return std::unexpected(made.error());
    auto data = pass.read_data();
    if (!data) return std::unexpected(data.error());
    manifest += support::SHA256_PREFIX;
    manifest += support::sha256_hex(*data);
    manifest += "  ";
    manifest += key;
    manifest += '\n';
    if (auto written = write_whole_file(target, *data); !written) return std::unexpected(written.error());
  }
  if (manifest.empty()) manifest = "\n";
  return manifest;
}

}  // namespace

std::expected<std::vector<std::string>, IoError> import_unitypackage_to_staging(const fs::path& archive_path,
                                                                                const fs::path& destination) {
  auto asset_paths = check_pass(archive_path);
  if (!asset_paths) return std::unexpected(asset_paths.error());
  if (auto made = create_folders(destination); !made) return std::unexpected(made.error());
  auto manifest = extraction_pass(archive_path, destination);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto written = write_whole_file(destination / STAGING_MANIFEST_NAME, *manifest); !written) {
    return std::unexpected(written.error());
  }
  return asset_paths;
}

}  // namespace qor::bridge
