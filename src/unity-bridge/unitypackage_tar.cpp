/*
 * Opens package files below an already open folder, digests them, and walks their tar entries in
 * one forward pass. The libarchive functions are reached through a table filled at first use,
 * whose failure text decides whether a pass can start at all. On a pass, open() comes first, then
 * next() for an entry, then stream_data() or skip_data() for that entry's data, until next() gives
 * no entry. Errors of the library become an IoError in failure(), while content refused here is
 * reported through tar_invalid_data().
 */
#include "unity-bridge/unitypackage_tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/digest.h"
#include "support/lazy_library.h"
#include "support/utf8.h"

namespace qor::bridge {

namespace {

// The error number is 0 because no system call failed: the content itself was refused.
IoError tar_invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, 0, std::move(message)}; }

IoError tar_holes(std::string_view path_text) {
  return tar_invalid_data("archive entry is sparse, which a package never holds: " + std::string(path_text));
}

// The tar reader and the compression libraries it brings load on the first
// package read, not at every start of the programs.
struct ArchiveLibrary {
  // Taking each type by decltype from the library's header keeps the pointers in step with its
  // declarations, and names the functions without making the program link to them.
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
  decltype(&::archive_entry_sparse_count) entry_sparse_count;
  // The underscore is needed: errno is a macro and would be expanded in a member's name.
  decltype(&::archive_errno) errno_;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_filter_count) filter_count;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_data_skip) read_data_skip;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_empty) read_support_format_empty;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  std::string failure;  // empty once every function was found
};

const ArchiveLibrary& archive_lib() {
  // A function-local static is filled once, and threads arriving meanwhile wait for it. A failed
  // load is kept as well, so later calls see the same failure and do not try again.
  static const ArchiveLibrary table = [] {
    ArchiveLibrary t{};
    support::LibraryLoader lib(QOR_ARCHIVE_SONAME);
    lib.get("archive_entry_filetype", t.entry_filetype);
    lib.get("archive_entry_pathname", t.entry_pathname);
    lib.get("archive_entry_pathname_utf8", t.entry_pathname_utf8);
    lib.get("archive_entry_size", t.entry_size);
    lib.get("archive_entry_size_is_set", t.entry_size_is_set);
    lib.get("archive_entry_sparse_count", t.entry_sparse_count);
    lib.get("archive_errno", t.errno_);
    lib.get("archive_error_string", t.error_string);
    lib.get("archive_filter_code", t.filter_code);
    lib.get("archive_filter_count", t.filter_count);
    lib.get("archive_read_data_block", t.read_data_block);
    lib.get("archive_read_data_skip", t.read_data_skip);
    lib.get("archive_read_free", t.read_free);
    lib.get("archive_read_new", t.read_new);
    lib.get("archive_read_next_header", t.read_next_header);
    lib.get("archive_read_open_fd", t.read_open_fd);
    lib.get("archive_read_support_filter_gzip", t.read_support_filter_gzip);
    lib.get("archive_read_support_format_empty", t.read_support_format_empty);
    lib.get("archive_read_support_format_tar", t.read_support_format_tar);
    // One check after all the lookups is enough. While this text is set, pointers in the table may
    // be null and must not be called.
    if (!lib.failure().empty()) t.failure = "archive reader: " + lib.failure();
    return t;
  }();
  return table;
}

// Stands in as the deleter when the table has no usable read_free. The handle is null then, and
// unique_ptr does not call its deleter for null.
int free_nothing(archive*) { return 0; }

}  // namespace

// A constructor has no result to report through, so a failed load or a failed allocation leaves
// archive_ null and open() turns that into an error.
TarPass::TarPass()
    : archive_(archive_lib().failure.empty() ? archive_lib().read_new() : nullptr,
               archive_lib().failure.empty() ? archive_lib().read_free : &free_nothing) {}

namespace {

// The package file `name` of the open folder `folder`; `path` names it in messages.
std::expected<PackageFile, IoError> open_package_entry(const support::BeneathDir& folder, std::string_view name,
                                                       const std::filesystem::path& path) {
  struct stat st {};
  auto fd = folder.open_entry_for_reading(name, st);
  if (!fd) {
    const int e = fd.error().error_number;
    // This number gets its own wording, since the system's text for EINVAL would not tell the user
    // what is wrong with the file.
    if (e == EINVAL)
      return std::unexpected(IoError{IoErrorKind::invalid_input, EINVAL, "open " + path.string() + ": not a regular file"});
    return std::unexpected(io_error_from_errno("open", path, e));
  }
  return PackageFile{std::move(*fd), path, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

// Splits at the last slash: "a/b/p.unitypackage" opens the folder "a/b" and then "p.unitypackage"
// inside it. The joined path serves messages only; the opening goes through the folder objects.
std::expected<PackageFile, IoError> open_package_file(const support::BeneathDir& folder, std::string_view relative) {
  const std::filesystem::path path = folder.path() / std::string(relative);
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return open_package_entry(folder, relative, path);
  auto parent = folder.open_folder(relative.substr(0, slash));
  if (!parent) return std::unexpected(io_error_from_errno("open", path, parent.error().error_number));
  return open_package_entry(*parent, relative.substr(slash + 1), path);
}

std::expected<std::string, IoError> package_sha256_hex(const PackageFile& file) {
  support::Hasher hasher;
  std::vector<char> block(65536);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(file.fd.get(), block.data(), block.size(), offset);
    // An interrupted read moved nothing, so the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno("read", file.path, errno));
    if (n == 0) return hasher.finish_hex();
    hasher.update(block.data(), static_cast<std::size_t>(n));
    // Advancing by what was really read makes short reads harmless: 70000 bytes may come as 65536,
    // then 4464, then 0, which ends the digest.
    offset += n;
  }
}

std::expected<void, IoError> TarPass::open(const PackageFile& file) {
  // Tested before the handle, which is null in this case too; a null handle after this test means
  // the allocation failed.
  if (!archive_lib().failure.empty()) return std::unexpected(IoError{IoErrorKind::other, 0, archive_lib().failure});
  if (!archive_) return std::unexpected(IoError{IoErrorKind::other, ENOMEM, "archive reader: out of memory"});
  // The library reads from the descriptor's current offset, which an earlier pass has moved.
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) return std::unexpected(io_error_from_errno("seek", file.path, errno));
  // Filters and formats must be registered before the archive is opened, because opening already
  // picks the filters.
  archive_lib().read_support_filter_gzip(archive_.get());
  archive_lib().read_support_format_tar(archive_.get());
  archive_lib().read_support_format_empty(archive_.get());  // a gzip stream of no bytes is an empty archive
  if (archive_lib().read_open_fd(archive_.get(), file.fd.get(), UNITYPACKAGE_READ_BLOCK) != ARCHIVE_OK) return failure();
  // The reader also passes through data that is not compressed and would
  // unwrap nested gzip layers; a package is exactly one gzip layer.
  if (archive_lib().filter_count(archive_.get()) != 2 || archive_lib().filter_code(archive_.get(), 0) != ARCHIVE_FILTER_GZIP) {
    // The count includes the plain source beneath the filters: one gzip layer gives 2, an
    // uncompressed tar 1, gzip within gzip 3.
    return std::unexpected(tar_invalid_data("invalid gzip header: " + file.path.string()));
  }
  return {};
}

std::expected<std::optional<archive_entry*>, IoError> TarPass::next() {
  archive_entry* entry = nullptr;
  const int r = archive_lib().read_next_header(archive_.get(), &entry);
  // The end is a success holding an empty optional, so callers can tell it from a broken stream.
  if (r == ARCHIVE_EOF) return std::optional<archive_entry*>();
  // A warning still comes with a usable entry.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(failure().error());
  if (archive_lib().entry_sparse_count(entry) > 0) {
    const char* name = archive_lib().entry_pathname(entry);
    return std::unexpected(tar_holes(support::to_utf8_lossy(name != nullptr ? name : "")));
  }
  return std::optional<archive_entry*>(entry);
}

std::expected<std::string, IoError> TarPass::path_text(archive_entry* entry) {
  const char* name = archive_lib().entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_lib().entry_pathname(entry);
  if (name == nullptr) return std::unexpected(tar_invalid_data("archive entry without a name"));
  if (!support::is_valid_utf8(name)) {
    return std::unexpected(tar_invalid_data("archive entry name is not valid UTF-8: " + support::to_utf8_lossy(name)));
  }
  std::string out(name);
  // Replacing single bytes is sound after the UTF-8 check, as no byte of a multibyte character
  // equals a backslash. Nothing else is normalised: ".." parts stay as they are.
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool TarPass::is_folder(archive_entry* entry) { return archive_lib().entry_filetype(entry) == AE_IFDIR; }

std::optional<std::uint64_t> TarPass::declared_size(archive_entry* entry) {
  // An unset size would read as 0 and pass for an empty file; a negative one would turn huge in
  // the cast.
  if (archive_lib().entry_size_is_set(entry) == 0 || archive_lib().entry_size(entry) < 0) return std::nullopt;
  return static_cast<std::uint64_t>(archive_lib().entry_size(entry));
}

std::expected<std::uint64_t, IoError> TarPass::stream_data(std::string_view path_text, std::uint64_t limit,
                                                           const std::string& over_limit, const Sink& sink) {
  // Both the bytes handed out so far and the offset at which the next block must begin.
  std::uint64_t length = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_lib().read_data_block(archive_.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      // At the end the offset tells where the data stops, so a value beyond length reveals a hole
      // after the last block.
      if (offset >= 0 && static_cast<std::uint64_t>(offset) != length) return std::unexpected(tar_holes(path_text));
      return length;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(failure().error());
    if (offset < 0 || static_cast<std::uint64_t>(offset) != length) return std::unexpected(tar_holes(path_text));
    // Since length never exceeds limit, the subtraction cannot wrap, whereas length + size could.
    // With limit 100 and length 90, a block of 10 passes and one of 11 is refused before the sink
    // sees it.
    if (size > limit - length) return std::unexpected(tar_invalid_data(over_limit));
    length += size;
    // The view points into the library's buffer, which the next read may reuse, so a sink must
    // copy what it keeps. Blocks taken before an error are not called back.
    if (auto taken = sink(std::string_view(static_cast<const char*>(block), size)); !taken)
      return std::unexpected(taken.error());
  }
}

std::expected<void, IoError> TarPass::skip_data() {
  if (archive_lib().read_data_skip(archive_.get()) != ARCHIVE_OK) return std::unexpected(failure().error());
  return {};
}

// Reads the error state of the handle, so it must run before another library call on it.
std::unexpected<IoError> TarPass::failure() const {
  const char* text = archive_lib().error_string(archive_.get());
  const int err = archive_lib().errno_(archive_.get());
  IoError e{IoErrorKind::invalid_data, 0, text != nullptr ? text : "archive read failed"};
  // The reader reports bad data as EILSEQ (or -1, its "miscellaneous");
  // other positive values are the errors of the system calls it made.
  if (err > 0 && err != EILSEQ) {
    // For example, EIO becomes kind other with its number kept, while -1 stays invalid_data with
    // number 0.
    e.kind = err == ENOENT ? IoErrorKind::not_found : IoErrorKind::other;
    e.error_number = err;
  }
  return std::unexpected(std::move(e));
}

}  // namespace qor::bridge
