/*
 * Builds an archive front to back: a local header and a Deflate stream for each entry, then the
 * central directory and end record. Entry bytes pass through a deflater in chunks to a callback,
 * which appends either to the archive or to a compressor's memory buffer and later its spill file.
 * Streamed entries start with zero CRC and sizes in the header, patched once the stream ends;
 * entries deflated beforehand get final values at once. The running offset and the list of
 * recorded entries tie the steps together, since both the patching and the directory depend on
 * them. Finishing must come last, as it closes the descriptor.
 */
#include "support/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "support/fs/atomic_file.h"
#include "support/fs/beneath_root.h"

namespace qor::support::zip {

namespace {

constexpr std::uint16_t ZIP_VERSION_NEEDED = 20;
// The high byte 3 marks Unix as the host system, which tells readers to take the upper half of the
// external attributes as a file mode.
constexpr std::uint16_t ZIP_VERSION_MADE_BY_UNIX = (3 << 8) | 20;
constexpr std::uint16_t ZIP_FLAG_UTF8 = 1 << 11;
constexpr std::uint16_t ZIP_METHOD_DEFLATE = 8;
constexpr std::uint32_t ZIP_MODE_FILE_0644 = 0100644;
constexpr std::size_t ZIP_CHUNK = 65536;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t LOCAL_CRC_OFFSET = 14;  // crc, compressed size, size: 12 bytes from here

// Emits the low byte first whatever the host's byte order, as ZIP requires: 0x0021 becomes 21 00.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool has_non_ascii(std::string_view name) {
  for (char c : name) {
    // Plain char may be signed, so without the cast a byte such as 0xE5 would be negative and
    // never reach 0x80.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::uint16_t name_flags(std::string_view name) { return has_non_ascii(name) ? ZIP_FLAG_UTF8 : 0; }

ZipWriteError zip_sys_error(const char* operation, const std::filesystem::path& path, int e) {
  return ZipWriteError{e, std::string(operation) + " " + path.string() + ": " + std::strerror(e)};
}

ZipWriteError zip_beneath_error(const BeneathError& error) { return ZipWriteError{error.error_number, error.message}; }

std::expected<void, ZipWriteError> write_spill(int fd, std::string_view bytes, const std::filesystem::path& folder) {
  if (const int error = support::write_all(fd, bytes); error != 0)
    return std::unexpected(zip_sys_error("write a temporary file in", folder, error));
  return {};
}

}  // namespace

std::expected<ZipWriter, ZipWriteError> ZipWriter::create(const BeneathDir& folder, std::string_view name, int level) {
  // Checked before the file is created, so a bad level leaves nothing on disk. It also keeps out
  // -1, which zlib would accept as its default level.
  if (level < 0 || level > 9) return std::unexpected(ZipWriteError{0, "invalid compression level"});
  auto fd = folder.create_new(name, 0644);
  if (!fd) return std::unexpected(zip_beneath_error(fd.error()));
  return ZipWriter(std::move(*fd), level, folder.path() / name);
}

void EntryDeflater::StreamEnd::operator()(z_stream* stream) const {
  // deflateEnd frees zlib's internal state through the stream, so it has to run before the stream
  // itself is deleted.
  deflateEnd(stream);
  delete stream;
}

std::expected<EntryDeflater, ZipWriteError> EntryDeflater::create(int level, std::string name) {
  EntryDeflater deflater(std::move(name));
  auto stream = std::make_unique<z_stream>();
  // Negative window bits select raw Deflate, without the zlib header and checksum; ZIP stores its
  // own CRC-32 instead.
  if (deflateInit2(stream.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(ZipWriteError{0, "deflate initialisation failed"});
  // Ownership passes to the deleter that calls deflateEnd only after initialisation succeeded. On
  // the failure path the plain unique_ptr just frees the struct.
  deflater.stream_.reset(stream.release());
  return deflater;
}

// Runs deflate with a fresh 64 KiB output buffer each round and hands every piece to the sink,
// until zlib has taken all input or, with Z_FINISH, has ended the stream. A piece can be empty, so
// sinks must accept zero bytes.
std::expected<void, ZipWriteError> EntryDeflater::deflate_some(int flush, const Sink& sink) {
  std::array<unsigned char, ZIP_CHUNK> out{};
  for (;;) {
    stream_->next_out = out.data();
    stream_->avail_out = static_cast<uInt>(out.size());
    const int r = deflate(stream_.get(), flush);
    if (r == Z_STREAM_ERROR) return std::unexpected(ZipWriteError{0, "deflate failed"});
    const std::size_t produced = out.size() - stream_->avail_out;
    compressed_ += produced;
    // Tested before the sink sees the piece, so output that crosses the limit is not passed on.
    if (compressed_ >= ZIP_LIMIT_BYTES)
      return std::unexpected(ZipWriteError{0, "entry would reach 4 GiB (no ZIP64): " + name_});
    if (auto written = sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced)); !written)
      return written;
    // Without Z_FINISH, spare room in the buffer means zlib has nothing more to give for this
    // input. A buffer filled exactly may hide pending output, so the loop goes round again; the
    // Z_BUF_ERROR that can follow is harmless. With Z_FINISH only Z_STREAM_END counts, since
    // stopping sooner would cut the stream short.
    if (flush == Z_FINISH ? r == Z_STREAM_END : stream_->avail_out != 0) return {};
  }
}

std::expected<void, ZipWriteError> EntryDeflater::write(std::string_view bytes, const Sink& sink) {
  // size_ stays below the limit, so the subtraction cannot wrap, and an oversized call is refused
  // before any of its bytes are hashed or compressed.
  if (bytes.size() >= ZIP_LIMIT_BYTES - size_)
    return std::unexpected(ZipWriteError{0, "entry would reach 4 GiB (no ZIP64): " + name_});
  while (!bytes.empty()) {
    // Slices of at most 65536 bytes fit zlib's uInt lengths: 70000 bytes are taken as 65536 and
    // then 4464.
    const std::size_t take = std::min(bytes.size(), ZIP_CHUNK);
    crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(take)));
    size_ += take;
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_->avail_in = static_cast<uInt>(take);
    if (auto done = deflate_some(Z_NO_FLUSH, sink); !done) return done;
    bytes.remove_prefix(take);
  }
  return {};
}

std::expected<void, ZipWriteError> EntryDeflater::finish(const Sink& sink) {
  stream_->next_in = nullptr;
  stream_->avail_in = 0;
  return deflate_some(Z_FINISH, sink);
}

std::expected<EntryCompressor, ZipWriteError> EntryCompressor::create(std::string name, int level,
                                                                      const BeneathDir& spill_folder,
                                                                      std::size_t memory_bytes) {
  if (level < 0 || level > 9) return std::unexpected(ZipWriteError{0, "invalid compression level"});
  auto deflater = EntryDeflater::create(level, name);
  if (!deflater) return std::unexpected(std::move(deflater.error()));
  return EntryCompressor(std::move(name), std::move(*deflater), spill_folder, memory_bytes);
}

std::expected<void, ZipWriteError> EntryCompressor::keep(std::string_view piece) {
  if (spill_.get() < 0) {
    // The min keeps the remaining room from wrapping below zero. With a bound of 30000 and 20000
    // bytes held, a piece of 8000 stays in memory, while one of 12000 moves the 20000 to the file
    // and is then appended there. An exact fit stays in memory.
    if (piece.size() <= memory_bytes_ - std::min(memory_bytes_, data_.size())) {
      data_ += piece;
      return {};
    }
    auto file = spill_folder_->create_unnamed(0600);
    if (!file) return std::unexpected(zip_beneath_error(file.error()));
    spill_ = std::move(*file);
    if (auto moved = write_spill(spill_.get(), data_, spill_folder_->path()); !moved) return moved;
    // Swapping with an empty string releases the buffer, whereas clear() would normally keep its
    // capacity allocated.
    std::string().swap(data_);
  }
  return write_spill(spill_.get(), piece, spill_folder_->path());
}

std::expected<void, ZipWriteError> EntryCompressor::write(std::string_view bytes) {
  // The callback captures this and is made anew for each call, so no stored pointer goes stale
  // when the compressor is moved.
  return deflater_.write(bytes, [this](std::string_view out) { return keep(out); });
}

std::expected<DeflatedEntry, ZipWriteError> EntryCompressor::finish() && {
  // Must run before the result is built: it flushes the last pieces into keep() and settles the
  // compressed length.
  auto done = deflater_.finish([this](std::string_view out) { return keep(out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return DeflatedEntry{std::move(name_), deflater_.crc(), deflater_.size(), deflater_.compressed(), std::move(data_),
                       std::move(spill_)};
}

std::expected<void, ZipWriteError> ZipWriter::fail(ZipWriteError error) {
  failed_ = true;
  return std::unexpected(std::move(error));
}

std::expected<void, ZipWriteError> ZipWriter::put(std::string_view bytes) {
  // Written as a subtraction so that the sum cannot overflow. offset_ never exceeds
  // ZIP_LIMIT_BYTES - 1, so later casts of offsets to 32 bits lose nothing.
  if (bytes.size() > ZIP_LIMIT_BYTES - 1 - offset_) return fail(ZipWriteError{0, "archive would reach 4 GiB (no ZIP64)"});
  if (const int error = support::write_all(fd_.get(), bytes); error != 0) return fail(zip_sys_error("write", path_, error));
  offset_ += bytes.size();
  return {};
}

std::expected<void, ZipWriteError> ZipWriter::put_from(int from, std::uint64_t bytes) {
  std::array<char, ZIP_CHUNK> buffer{};
  for (std::uint64_t at = 0; at < bytes;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - at));
    // Reading at an explicit position starts at byte 0 although the spill's own file position
    // stands at its end after writing, and leaves that position unmoved.
    const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(zip_sys_error("read the temporary file of", path_, errno));
    // Fewer bytes than the header already promises would corrupt the archive, so an early end is a
    // failure, not a normal stop.
    if (n == 0) return fail(ZipWriteError{0, "temporary file of an entry ended early: " + path_.string()});
    if (auto written = put(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) return written;
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, ZipWriteError> ZipWriter::start_entry(std::string_view name, std::uint32_t crc,
                                                          std::uint64_t compressed, std::uint64_t size) {
  if (failed_ || fd_.get() < 0) return std::unexpected(ZipWriteError{0, "zip writer is closed"});
  // Has to come before the new record is pushed: end_entry() patches entries_.back(), and its last
  // output moves offset_, which is stored below as the new entry's start.
  if (auto ended = end_entry(); !ended) return ended;
  if (name.empty() || name.size() > 0xFFFF) return fail(ZipWriteError{0, "invalid entry name length"});
  if (entries_.size() >= ZIP_MAX_ENTRIES) return fail(ZipWriteError{0, "more than 65535 entries (no ZIP64)"});
  entries_.push_back(CentralEntry{std::string(name), crc, compressed, size, offset_});
  std::string header;
  put32(header, 0x04034b50);
  put16(header, ZIP_VERSION_NEEDED);
  put16(header, name_flags(name));
  put16(header, ZIP_METHOD_DEFLATE);
  put16(header, 0);  // time 00:00:00
  put16(header, ZIP_DOS_DATE_1980);
  put32(header, crc);
  put32(header, static_cast<std::uint32_t>(compressed));
  put32(header, static_cast<std::uint32_t>(size));
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header += name;
  return put(header);
}

std::expected<void, ZipWriteError> ZipWriter::begin_entry(std::string_view name) {
  if (auto started = start_entry(name, 0, 0, 0); !started) return started;
  auto deflater = EntryDeflater::create(level_, std::string(name));
  if (!deflater) return fail(std::move(deflater.error()));
  // Set last, so an open deflater always has its header written and its record at the back of
  // entries_.
  deflater_.emplace(std::move(*deflater));
  return {};
}

std::expected<void, ZipWriteError> ZipWriter::add_deflated(const DeflatedEntry& entry) {
  // These checks come before start_entry(), so a rejected entry writes no header. A spill file's
  // length is not compared here; put_from() notices one that is too short.
  if (entry.compressed >= ZIP_LIMIT_BYTES || entry.size >= ZIP_LIMIT_BYTES)
    return fail(ZipWriteError{0, "entry would reach 4 GiB (no ZIP64): " + entry.name});
  if (entry.spill.get() < 0 && entry.data.size() != entry.compressed)
    return fail(ZipWriteError{0, "deflated entry holds a stream of another length: " + entry.name});
  if (auto started = start_entry(entry.name, entry.crc, entry.compressed, entry.size); !started) return started;
  return entry.spill.get() < 0 ? put(entry.data) : put_from(entry.spill.get(), entry.compressed);
}

std::expected<void, ZipWriteError> ZipWriter::write(std::string_view bytes) {
  // Calling this with no entry open returns an error without setting failed_, so begin_entry() can
  // still follow. After add_deflated() no entry is open either.
  if (failed_ || !deflater_) return std::unexpected(ZipWriteError{0, "no open zip entry"});
  auto done = deflater_->write(bytes, [this](std::string_view out) { return put(out); });
  // An error from put() has already marked the writer failed; one raised by the deflater itself
  // has not, so it is recorded here.
  if (!done && !failed_) return fail(std::move(done.error()));
  return done;
}

std::expected<void, ZipWriteError> ZipWriter::end_entry() {
  if (!deflater_) return {};
  auto done = deflater_->finish([this](std::string_view out) { return put(out); });
  CentralEntry& entry = entries_.back();
  entry.crc = deflater_->crc();
  entry.compressed = deflater_->compressed();
  entry.size = deflater_->size();
  // Dropped even when finishing failed, after its totals are copied, so the same stream is never
  // finished twice.
  deflater_.reset();
  if (!done) return failed_ ? done : fail(std::move(done.error()));
  std::string sizes;
  put32(sizes, entry.crc);
  put32(sizes, static_cast<std::uint32_t>(entry.compressed));
  put32(sizes, static_cast<std::uint32_t>(entry.size));
  // An entry whose header starts at offset 100 has its 12 bytes patched at 114 to 125. pwrite
  // leaves the file position alone, so the next put() still appends, and offset_ stays as it is.
  const off_t at = static_cast<off_t>(entry.offset + LOCAL_CRC_OFFSET);
  if (::pwrite(fd_.get(), sizes.data(), sizes.size(), at) != static_cast<ssize_t>(sizes.size()))
    return fail(zip_sys_error("write", path_, errno != 0 ? errno : EIO));
  static_assert(LOCAL_CRC_OFFSET + 12 + 4 == LOCAL_HEADER_SIZE);
  return {};
}

std::expected<void, ZipWriteError> ZipWriter::finish() {
  if (failed_ || fd_.get() < 0) return std::unexpected(ZipWriteError{0, "zip writer is closed"});
  if (auto ended = end_entry(); !ended) return ended;
  // Taken after the open entry is flushed and before the directory is written, because the end
  // record must point at the directory's first byte.
  const std::uint64_t directory_offset = offset_;
  std::string directory;
  for (const CentralEntry& entry : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, ZIP_VERSION_MADE_BY_UNIX);
    put16(directory, ZIP_VERSION_NEEDED);
    put16(directory, name_flags(entry.name));
    put16(directory, ZIP_METHOD_DEFLATE);
    put16(directory, 0);
    put16(directory, ZIP_DOS_DATE_1980);
    put32(directory, entry.crc);
    put32(directory, static_cast<std::uint32_t>(entry.compressed));
    put32(directory, static_cast<std::uint32_t>(entry.size));
    put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The mode sits in the upper 16 bits of the external attributes: octal 100644 is 0x81A4,
    // giving 0x81A40000.
    put32(directory, ZIP_MODE_FILE_0644 << 16);
    put32(directory, static_cast<std::uint32_t>(entry.offset));
    directory += entry.name;
  }
  if (auto written = put(directory); !written) return written;
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // The count goes in twice, for this disk and for the whole archive, which are equal in a
  // single-file archive. start_entry() caps it at 65535, so it fits 16 bits.
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_offset));
  put16(end, 0);
  if (auto written = put(end); !written) return written;
  // Synced before closing so that a late write error is reported while the descriptor is still
  // open.
  if (::fsync(fd_.get()) != 0) return fail(zip_sys_error("sync", path_, errno));
  if (const int error = fd_.close(); error != 0) return fail(zip_sys_error("close", path_, error));
  return {};
}

}  // namespace qor::support::zip
