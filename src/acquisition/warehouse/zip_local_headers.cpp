/*
 * Locates a ZIP archive's central directory and then compares its entries one at a time with their
 * local headers. The static finder scans the end of the file and fixes the directory's byte range
 * and entry count in the object it returns. One private parser reads a central entry and moves the
 * cursor past it; both the checking step and the whole-directory check use it, the latter on a
 * copy. Failures come back as nullopt or false without a reason, so a caller compares the number
 * of names received with the entry count to tell the end of the walk from a refusal.
 */
#include "acquisition/warehouse/zip_local_headers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "support/byte_reads.h"

namespace qor::acquisition {

namespace {

constexpr std::uint32_t ZIP_LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t ZIP_CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t ZIP_END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
// Bytes before each record's variable part. A local header at 100 with a 5-byte name and no extra
// field has its data at 100 + 30 + 5 = 135.
constexpr std::uint64_t ZIP_LOCAL_FIXED = 30;
constexpr std::uint64_t ZIP_CENTRAL_FIXED = 46;
constexpr std::uint64_t ZIP_END_FIXED = 22;
constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::uint64_t ZIP64_END_FIXED = 56;
constexpr std::uint16_t ZIP_ENCRYPTION_FLAGS = 0x0001 | 0x0040;
constexpr std::uint32_t ZIP_FIELD_MAX32 = 0xFFFFFFFF;

// Exactly `length` bytes at `offset`, or false.
bool zip_read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  return support::pread_exact(fd, offset, out.data(), length);
}

// These readers do no bounds check: the caller must already know that the bytes from `at` on lie
// inside the view.
std::uint16_t zip_le16(std::string_view bytes, std::size_t at) { return support::le16(bytes.data() + at); }
std::uint32_t zip_le32(std::string_view bytes, std::size_t at) { return support::le32(bytes.data() + at); }
std::uint64_t zip_le64(std::string_view bytes, std::size_t at) { return support::le64(bytes.data() + at); }

// The sizes and offset a central entry gives as 0xFFFFFFFF, taken from its
// ZIP64 extra field (id 1), which holds them in this order; false when one
// is missing there.
bool zip64_widen(std::string_view extra, std::uint64_t& uncompressed, std::uint64_t& compressed,
                 std::uint64_t& offset) {
  // Noted before any field is overwritten, since the ZIP64 record holds only the marked values,
  // packed without gaps. With uncompressed 5 and the other two marked, compressed is the first 8
  // bytes of the record and offset the next 8.
  const bool want[3] = {uncompressed == ZIP_FIELD_MAX32, compressed == ZIP_FIELD_MAX32, offset == ZIP_FIELD_MAX32};
  // With nothing marked the extra field is not parsed, so a malformed one does not fail the entry.
  if (!want[0] && !want[1] && !want[2]) return true;
  std::uint64_t* fields[3] = {&uncompressed, &compressed, &offset};
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = zip_le16(extra, at);
    const std::size_t length = zip_le16(extra, at + 2);
    // A length that runs past the extra field fails the entry, as the next record could not be
    // found from it.
    if (at + 4 + length > extra.size()) return false;
    if (id == 1) {
      std::size_t p = at + 4;
      for (int i = 0; i < 3; ++i) {
        if (!want[i]) continue;
        if (p + 8 > at + 4 + length) return false;
        *fields[i] = zip_le64(extra, p);
        p += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

}  // namespace

std::optional<ZipLocalHeaders> ZipLocalHeaders::find(int fd, std::optional<std::uint64_t> entries) {
  struct stat st {};
  // The size check also keeps the cast below from seeing a negative value and guarantees a tail of
  // at least one end record.
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(ZIP_END_FIXED)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The end record sits in the last 22 bytes plus at most a 65,535-byte
  // comment. Candidates are tried from the front of that tail, as libzip
  // tries them, and the first one that describes a directory of `entries`
  // entries inside the file is taken.
  const std::uint64_t tail_length = std::min<std::uint64_t>(size, ZIP_END_FIXED + 0xFFFF);
  // A 1,000,000-byte file gives a 65,557-byte tail starting at 934,443; a 100-byte file is read
  // whole.
  const std::uint64_t tail_start = size - tail_length;
  std::string tail;
  if (!zip_read_at(fd, tail_start, static_cast<std::size_t>(tail_length), tail)) return std::nullopt;
  std::string record;
  for (std::size_t at = 0; at + ZIP_END_FIXED <= tail.size(); ++at) {
    if (zip_le32(tail, at) != ZIP_END_SIGNATURE) continue;
    // The comment must fit in the file, but bytes after it are accepted.
    if (at + ZIP_END_FIXED + zip_le16(tail, at + 20) > tail.size()) continue;
    const std::uint64_t end_at = tail_start + at;
    std::uint64_t count = zip_le16(tail, at + 10);
    std::uint64_t directory_size = zip_le32(tail, at + 12);
    std::uint64_t directory_start = zip_le32(tail, at + 16);
    std::uint64_t limit = end_at;  // the directory ends where the record that describes it starts
    if (end_at >= ZIP64_LOCATOR_SIZE && zip_read_at(fd, end_at - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE, record) &&
        zip_le32(record, 0) == ZIP64_LOCATOR_SIGNATURE) {
      const std::uint64_t end64_at = zip_le64(record, 8);
      // The order matters: end64_at is known not to exceed end_at before the subtraction, which
      // would wrap otherwise.
      if (end64_at > end_at || end_at - end64_at < ZIP64_END_FIXED ||
          !zip_read_at(fd, end64_at, ZIP64_END_FIXED, record) || zip_le32(record, 0) != ZIP64_END_SIGNATURE) {
        // Once a locator is present, a bad ZIP64 record rules the candidate out; the 16- and
        // 32-bit values are not used in its place.
        continue;
      }
      count = zip_le64(record, 32);
      directory_size = zip_le64(record, 40);
      directory_start = zip_le64(record, 48);
      limit = end64_at;
    }
    // Subtracting instead of adding keeps huge ZIP64 values from wrapping. With limit 1000 and
    // start 900, a size of 200 exceeds the 100 left and the candidate is skipped.
    if ((entries && count != *entries) || directory_start > limit || directory_size > limit - directory_start) continue;
    return ZipLocalHeaders(fd, directory_start, directory_start + directory_size, count);
  }
  return std::nullopt;
}

std::optional<ZipLocalHeaders::CentralEntry> ZipLocalHeaders::read_central() {
  std::string central;
  if (next_ > directory_end_ || directory_end_ - next_ < ZIP_CENTRAL_FIXED ||
      !zip_read_at(fd_, next_, ZIP_CENTRAL_FIXED, central) || zip_le32(central, 0) != ZIP_CENTRAL_SIGNATURE) {
    return std::nullopt;
  }
  const std::uint16_t flags = zip_le16(central, 8);
  const std::uint16_t method = zip_le16(central, 10);
  std::uint64_t compressed = zip_le32(central, 20);
  std::uint64_t uncompressed = zip_le32(central, 24);
  const std::size_t name_length = zip_le16(central, 28);
  const std::size_t extra_length = zip_le16(central, 30);
  const std::size_t comment_length = zip_le16(central, 32);
  std::uint64_t offset = zip_le32(central, 42);
  const std::uint64_t variable = name_length + extra_length + comment_length;
  // The fixed part is known to fit by now, so the subtraction cannot wrap: with 60 bytes left,
  // name, extra field and comment may take 14.
  if (directory_end_ - next_ - ZIP_CENTRAL_FIXED < variable) return std::nullopt;
  std::string name_and_extra;
  // The entry comment is not read, though next_ is moved past it as well.
  if (!zip_read_at(fd_, next_ + ZIP_CENTRAL_FIXED, name_length + extra_length, name_and_extra)) return std::nullopt;
  next_ += ZIP_CENTRAL_FIXED + variable;
  std::string name = name_and_extra.substr(0, name_length);
  // The uncompressed size is not returned, but it has to be passed: when marked, it comes first in
  // the record and shifts the other two.
  if (!zip64_widen(std::string_view(name_and_extra).substr(name_length), uncompressed, compressed, offset)) {
    return std::nullopt;
  }
  return CentralEntry{std::move(name), flags, method, compressed, offset};
}

bool ZipLocalHeaders::central_directory_readable() const {
  // The copy has its own next_ and left_ and borrows the same descriptor.
  ZipLocalHeaders walk = *this;
  for (; walk.left_ > 0; --walk.left_) {
    if (!walk.read_central()) return false;
  }
  return true;
}

std::optional<std::string> ZipLocalHeaders::next() {
  if (left_ == 0) return std::nullopt;
  --left_;
  auto entry = read_central();
  if (!entry) return std::nullopt;
  const auto& [name, flags, method, compressed, offset] = *entry;
  std::string local;
  if (offset > directory_start_ || directory_start_ - offset < ZIP_LOCAL_FIXED ||
      !zip_read_at(fd_, offset, ZIP_LOCAL_FIXED, local) || zip_le32(local, 0) != ZIP_LOCAL_SIGNATURE) {
    return std::nullopt;
  }
  // XOR leaves the bits that differ. Flags 0x0808 against 0x0800 differ in 0x0008 only, which the
  // mask drops, so the entry passes.
  if (zip_le16(local, 8) != method || ((zip_le16(local, 6) ^ flags) & ZIP_ENCRYPTION_FLAGS) != 0) return std::nullopt;
  const std::size_t local_name_length = zip_le16(local, 26);
  const std::uint64_t data_start = offset + ZIP_LOCAL_FIXED + local_name_length + zip_le16(local, 28);
  // With offset 0, a 5-byte name, no extra field and the directory at 100, data starts at 35 and
  // compressed may be at most 65.
  if (local_name_length != name.size() || data_start > directory_start_ ||
      directory_start_ - data_start < compressed) {
    return std::nullopt;
  }
  std::string local_name;
  if (!zip_read_at(fd_, offset + ZIP_LOCAL_FIXED, local_name_length, local_name) || local_name != name) {
    return std::nullopt;
  }
  last_flags_ = flags;
  // `name` refers into `entry`, so the string is moved out only after the last comparison.
  return std::move(entry->name);
}

}  // namespace qor::acquisition
