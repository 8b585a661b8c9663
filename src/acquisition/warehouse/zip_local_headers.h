#pragma once
// The local headers of a ZIP archive, checked against its central directory
// before anything of the archive is written.
//
// libzip reads an entry's local header only when the entry is opened for
// reading, so a broken one would surface halfway through an expansion, after
// earlier entries were written. ZipLocalHeaders walks the central directory
// itself, entry by entry in directory order (the order libzip numbers the
// entries in), and reads each entry's local header without touching its
// data. An entry passes when
//  - its local header lies inside the archive, ahead of the central
//    directory, and starts with the local header signature;
//  - the local header names the entry with exactly the bytes of the central
//    directory (same length, same bytes);
//  - both give the same compression method and the same encryption flags
//    (bit 0, and bit 6 for strong encryption; the other flag bits may differ
//    between the two headers, as common writers let them);
//  - the entry's data, which starts after the local header's name and extra
//    field, ends before the central directory starts.
// ZIP64 sizes and offsets are read from the central directory's ZIP64 extra
// field.

#include <cstdint>
#include <optional>
#include <string>

namespace qor::acquisition {

class ZipLocalHeaders {
 public:
  // Finds the central directory of the archive open for reading on `fd`.
  // The descriptor is borrowed: the caller keeps it open while the result is
  // used; it is read with pread only, so its file offset stays as its other
  // users left it. Nullopt when the file is unreadable or no end of central
  // directory record names a central directory of exactly `entries` entries
  // inside the file. Without `entries`, the first end record that names a
  // central directory inside the file is taken, whatever its count.
  static std::optional<ZipLocalHeaders> find(int fd, std::optional<std::uint64_t> entries);

  // The number of entries the end record gives the central directory.
  std::uint64_t entries() const { return entries_; }

  // The raw name bytes (as the central directory holds them) of the next
  // entry in directory order once its local header has passed the checks
  // above; nullopt when every entry has been read, when the central entry or
  // the local header cannot be read, or when they disagree.
  std::optional<std::string> next();

  // Whether every entry of the central directory can be read as a central
  // entry (signature, lengths inside the directory, ZIP64 fields), local
  // headers not looked at. The entries next() has still to hand out are
  // walked; the walk leaves this object as it was.
  bool central_directory_readable() const;

  // The general-purpose flags the central directory gives the entry next()
  // returned last (bit 11: the name is UTF-8); 0 before the first entry.
  std::uint16_t last_flags() const { return last_flags_; }

 private:
  // What the central directory says of one entry.
  struct CentralEntry {
    std::string name;  // raw bytes
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t compressed = 0;
    std::uint64_t offset = 0;  // of the local header
  };
  // The central entry at next_, which is moved past it; nullopt when it
  // cannot be read or does not fit the directory.
  std::optional<CentralEntry> read_central();

  ZipLocalHeaders(int fd, std::uint64_t directory_start, std::uint64_t directory_end, std::uint64_t entries)
      : fd_(fd), directory_start_(directory_start), directory_end_(directory_end), next_(directory_start),
        left_(entries), entries_(entries) {}

  int fd_;                          // borrowed, open for reading
  std::uint64_t directory_start_;   // first byte of the central directory; local headers and data lie before it
  std::uint64_t directory_end_;     // one past the central directory's last byte
  std::uint64_t next_;              // where the next central entry starts
  std::uint64_t left_;              // central entries not read yet
  std::uint64_t entries_;           // entries of the central directory
  std::uint16_t last_flags_ = 0;    // central flags of the entry next() returned last
};

}  // namespace qor::acquisition
