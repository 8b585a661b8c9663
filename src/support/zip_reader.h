#pragma once
// Reading ZIP archives from untrusted sources, on libzip: the entry list,
// the checks that decide whether an archive may be expanded at all, and the
// expansion into a fresh folder.
//
// The checks (check_zip_entries) refuse the whole archive when any entry
//  - uses a compression method other than stored (0) or Deflate (8), or is
//    encrypted;
//  - is a symbolic link (Unix mode S_IFLNK in its external attributes);
//  - has a name that is not a plain relative path: "\" counts as a
//    separator; an absolute name ("/x", "\x"), a drive letter ("C:x"), a UNC
//    or device prefix ("\\server"), a ".." component, an empty component
//    ("a//b", "") or a NUL byte refuse it; "." components are dropped;
//  - names the same path as another entry once normalised, or a path below
//    a file entry (a file "a" and an entry "a/b").
// So nothing of a refused archive is ever written.
//
// The expansion is bounded (ExpandLimits): every entry is read at most one
// byte past the size the directory declares for it, so a stream that
// inflates past its claim stops there; the declared sizes of all entries
// together, their count and their ratio to the archive's own size have
// limits checked before anything is written.
//
// A ZipReader owns its open archive; it is not thread-safe (one user at a
// time). Failures come back as ZipError values, never as exceptions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"
#include "support/expansion_bound.h"

namespace qor::support::zip {

// What kind of failure a ZipError is, for callers that map it to codes of
// their own.
enum class ZipFault {
  invalid,        // not a readable archive, or an entry the checks refuse
  size_mismatch,  // an entry's data is longer or shorter than its directory says
  too_large,      // the archive passes an ExpandLimits limit
  write,          // the sink or the file system failed
};

struct ZipError {
  std::string message;  // "<archive or entry>: <what>"
  ZipFault fault = ZipFault::invalid;
};

// Limits of one expansion. The defaults suit packages and runtimes that
// are downloaded: a few hundred MiB at most, made of ordinary files.
struct ExpandLimits {
  std::uint64_t total_bytes = std::uint64_t{1} << 30;  // the declared sizes of all entries together
  std::uint64_t entries = 100000;                      // entries in the archive
  // The declared total may pass `ratio` times the archive's size only while
  // it stays below `ratio_floor` (the rule of support/expansion_bound.h).
  std::uint64_t ratio = EXPANSION_RATIO;
  std::uint64_t ratio_floor = EXPANSION_RATIO_FLOOR;
};

struct ZipEntry {
  std::uint64_t index = 0;  // libzip's index
  std::string name;         // as stored (UTF-8, or CP437 turned into UTF-8)
  std::uint64_t size = 0;   // uncompressed bytes
  std::uint16_t method = 0;
  bool encrypted = false;
  std::uint32_t unix_mode = 0;  // st_mode of an entry made on Unix, else 0
  bool link = false;       // a Unix symbolic link entry
  bool directory = false;  // the name ends with "/" or "\"
};

// An entry that passed the checks: its normalised relative path ("a/b",
// components joined with "/") and the entry it comes from.
struct CheckedEntry {
  std::string path;
  const ZipEntry* entry = nullptr;  // points into the reader's entries()
};

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// How ZipReader::open reads the directory.
struct OpenOptions {
  // Keeps entries whose names repeat another entry's, each in its place and
  // read by its index, where the archive would otherwise not open at all.
  // The consistency checks of local headers against the directory are then
  // skipped for that archive; every read stays bounded by its entry's
  // declared size. For callers that refuse or handle repeated names in their
  // own steps (check_zip_entries still refuses them).
  bool repeated_names = false;
};

// The normalised components of an entry name (without a trailing "/"), or
// why the name is refused.
std::expected<std::vector<std::string>, std::string> zip_entry_components(std::string_view name);

class ZipReader {
 public:
  // Reads the directory of the open archive `file` (which it reads through
  // a descriptor of its own: the caller may close `file` afterwards), with
  // libzip's consistency checks on; `label` names the archive in messages.
  // Fails when the file is no readable ZIP archive; one with a repeated
  // entry name is none unless `options` keep such names.
  static std::expected<ZipReader, ZipError> open(const UntrustedFile& file, const std::string& label,
                                                 OpenOptions options = {});
  // The archive a root name names (a file the user or a request gave):
  // a regular file only, never through a link at its last name.
  static std::expected<ZipReader, ZipError> open(const RootName& file, OpenOptions options = {});
  // The archive `relative` below `folder` (a download, a cached archive),
  // every name resolved without following a link.
  static std::expected<ZipReader, ZipError> open_beneath(const BeneathDir& folder, std::string_view relative,
                                                         OpenOptions options = {});

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // Every entry in directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The archive file's size in bytes.
  std::uint64_t archive_bytes() const { return archive_bytes_; }

  // Streams the uncompressed bytes of `entry` to `sink` in pieces; a sink
  // that returns false stops the read with a `write` error. Refuses a
  // method other than stored and Deflate. Reads at most one byte past
  // `entry.size`: data longer or shorter than that fails with
  // `size_mismatch`, so the sink never sees more than size + 1 bytes.
  std::expected<void, ZipError> read(const ZipEntry& entry,
                                     const std::function<bool(std::string_view)>& sink) const;

 private:
  ZipReader(void* archive, std::string label, std::vector<ZipEntry> entries, std::uint64_t archive_bytes);
  void* archive_ = nullptr;  // the libzip handle (zip_t*); null only after a move
  std::string label_;        // the archive's path, for messages
  std::vector<ZipEntry> entries_;
  std::uint64_t archive_bytes_ = 0;  // size of the archive file when opened
};

// Applies the checks above to every entry; the checked entries in directory
// order, or the first refusal.
std::expected<std::vector<CheckedEntry>, ZipError> check_zip_entries(const ZipReader& reader);

// Whether the declared sizes, the entry count and the ratio of the archive
// stay within `limits`; a `too_large` error otherwise.
std::expected<void, ZipError> check_zip_limits(const ZipReader& reader, const ExpandLimits& limits);

// Checks the archive (entries and limits), then writes every entry below
// the opened `folder`, which must be empty and written by nobody else (a
// fresh staging folder): folders 0755, files 0644 created exclusively. Every
// name is resolved below `folder` without following a link (see
// beneath_root.h), so nothing is written outside it, also when its own name
// is given to something else meanwhile. Nothing is written when the checks
// refuse; a file whose data fails (too long, too short, damaged) is removed,
// and what was written before it stays for the caller to remove with the
// folder.
std::expected<void, ZipError> expand_zip(const ZipReader& reader, const BeneathDir& folder,
                                         const ExpandLimits& limits = {});

}  // namespace qor::support::zip
