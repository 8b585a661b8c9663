/*
 * Binds to libzip at run time, lists an archive's entries and turns them into files below an
 * opened folder. The open functions end in one overload that builds a ZipReader around the libzip
 * handle and a copied entry list, so checks and limits work from that list without touching entry
 * data. expand_zip runs check_zip_entries, then check_zip_limits, and creates files after both
 * have passed, streaming their bytes through ZipReader::read. The limits count declared sizes, and
 * read holds the real data to those sizes, so the two belong together. All libzip calls go through
 * the table from zip_library, whose failure text open looks at before its first call through it.
 */
#include "support/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "support/fs/beneath_root.h"
#include "support/fs/fd_io.h"
#include "support/fs/untrusted_file.h"
#include "support/lazy_library.h"
#include "support/zip_library.h"

namespace qor::support::zip {

// The table is a function-local static, so the first caller fills it, even when several threads
// arrive at once, and later calls return the same object. A failed load is kept as well and not
// tried again.
const ZipLibrary& zip_library() {
  static const ZipLibrary table = [] {
    ZipLibrary t{};
    LibraryLoader lib(QOR_ZIP_SONAME);
    lib.get("zip_discard", t.discard);
    lib.get("zip_error_fini", t.error_fini);
    lib.get("zip_error_init_with_code", t.error_init_with_code);
    lib.get("zip_error_strerror", t.error_strerror);
    lib.get("zip_fclose", t.fclose);
    lib.get("zip_fdopen", t.fdopen);
    lib.get("zip_file_get_external_attributes", t.file_get_external_attributes);
    lib.get("zip_file_strerror", t.file_strerror);
    lib.get("zip_fopen_index", t.fopen_index);
    lib.get("zip_fread", t.fread);
    lib.get("zip_get_name", t.get_name);
    lib.get("zip_get_num_entries", t.get_num_entries);
    lib.get("zip_stat_index", t.stat_index);
    lib.get("zip_stat_init", t.stat_init);
    lib.get("zip_strerror", t.strerror);
    // The text gets its prefix here because a non-empty failure is the sign callers test; the
    // function pointers may be null then.
    if (!lib.failure().empty()) t.failure = "ZIP reader: " + lib.failure();
    return t;
  }();
  return table;
}
namespace {

// The header stores the handle as void*, which keeps zip.h out of it; this is the way back to
// libzip's type.
zip_t* handle(void* p) { return static_cast<zip_t*>(p); }

std::string system_text(int error_number) { return std::strerror(error_number); }

// The size test comes first so that s[1] exists. "C:\x", "c:x" and a bare "C:" match, "1:x" does
// not; the letters are compared as ASCII, independent of the locale.
bool is_drive_letter(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

// Refusals that concern the whole name come first, then the name is cut at "/" and "\" alike.
// "./a/./b" gives {"a", "b"}, and "dir/" gives {"dir"}. The emptiness test has to lead, since
// front() and back() need at least one character.
std::expected<std::vector<std::string>, std::string> zip_entry_components(std::string_view name) {
  if (name.empty()) return std::unexpected("empty name");
  if (name.find('\0') != std::string_view::npos) return std::unexpected("NUL in name");
  if (name.front() == '/' || name.front() == '\\') return std::unexpected("absolute name");
  if (is_drive_letter(name)) return std::unexpected("drive letter in name");
  std::string_view rest = name;
  // One trailing separator marks a folder entry; any other empty component refuses.
  if (rest.back() == '/' || rest.back() == '\\') rest.remove_suffix(1);
  std::vector<std::string> out;
  for (;;) {
    // Without a further separator `cut` is npos, and substr then takes the whole remainder as the
    // last component.
    const std::size_t cut = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, cut);
    // Since one trailing separator at most was dropped, "a//" still arrives here as "a" followed
    // by an empty part and is refused.
    if (part.empty()) return std::unexpected("empty component in name");
    if (part == "..") return std::unexpected("\"..\" in name");
    if (part != ".") out.emplace_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Reached with nothing collected when the name held "." components alone: "./" loses its slash,
  // "." is dropped, and no path is left to create.
  if (out.empty()) return std::unexpected("empty name");
  return out;
}

ZipReader::ZipReader(void* archive, std::string label, std::vector<ZipEntry> entries, std::uint64_t archive_bytes)
    : archive_(archive), label_(std::move(label)), entries_(std::move(entries)), archive_bytes_(archive_bytes) {}

// Taking the handle out of `other` leaves null there, so its destructor discards nothing and the
// archive keeps a single owner.
ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      label_(std::move(other.label_)),
      entries_(std::move(other.entries_)),
      archive_bytes_(other.archive_bytes_) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  // Without this test a self-assignment would discard the very handle it then goes on to keep.
  if (this != &other) {
    if (archive_ != nullptr) zip_library().discard(handle(archive_));
    archive_ = std::exchange(other.archive_, nullptr);
    label_ = std::move(other.label_);
    entries_ = std::move(other.entries_);
    archive_bytes_ = other.archive_bytes_;
  }
  return *this;
}

// zip_discard closes the archive without writing anything back, and with it the descriptor that
// libzip took over in open.
ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_library().discard(handle(archive_));
}

namespace {

ZipError open_error(const std::string& label, const UntrustedReadError& error) {
  if (error.kind == UntrustedReadError::Kind::not_regular) return ZipError{label + ": not a regular file"};
  return ZipError{label + ": " + system_text(error.error_number)};
}

}  // namespace

// `file` lives until this call returns; the reader outlasts it because the overload below works on
// a duplicate of the descriptor.
std::expected<ZipReader, ZipError> ZipReader::open(const RootName& name, OpenOptions options) {
  const std::string label = name.string();
  // A link at the last name is refused, a FIFO never holds the open.
  auto file = UntrustedFile::open(name);
  if (!file) return std::unexpected(open_error(label, file.error()));
  return open(*file, label, options);
}

std::expected<ZipReader, ZipError> ZipReader::open_beneath(const BeneathDir& folder, std::string_view relative,
                                                           OpenOptions options) {
  // The joined path serves messages alone; the file itself is looked up through the opened folder.
  const std::string label = (folder.path() / std::string(relative)).string();
  auto file = UntrustedFile::open_beneath(folder, relative);
  if (!file) return std::unexpected(open_error(label, file.error()));
  return open(*file, label, options);
}

// The common end of both other ways to open. Until fdopen succeeds the duplicate `fd` belongs to
// this function, and each failure path closes it; afterwards discarding `za` closes it. The
// duplicate shares its file offset with `file`, so rewinding one moves the other too.
std::expected<ZipReader, ZipError> ZipReader::open(const UntrustedFile& file, const std::string& label,
                                                   OpenOptions options) {
  // libzip takes a descriptor of its own, read from the archive's start.
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ZipError{label + ": " + system_text(errno)});
  ::lseek(fd, 0, SEEK_SET);
  struct stat file_stat {};
  if (::fstat(fd, &file_stat) != 0) {
    // Saved before close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    return std::unexpected(ZipError{label + ": " + system_text(err)});
  }
  // Has to come before the first call through the table, as its pointers are not usable after a
  // failed load.
  if (!zip_library().failure.empty()) {
    ::close(fd);
    return std::unexpected(ZipError{label + ": " + zip_library().failure});
  }
  int code = 0;
  // On success libzip owns the descriptor.
  zip_t* za = zip_library().fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  // Only ZIP_ER_EXISTS leads to a second attempt; another code goes on to the error path even when
  // repeated names are wanted. The second attempt writes `code` anew, so the message tells why
  // that one failed.
  if (za == nullptr && code == ZIP_ER_EXISTS && options.repeated_names) {
    // The consistency check refuses a repeated name with the rest of what it
    // checks; a failed open leaves the descriptor to us.
    ::lseek(fd, 0, SEEK_SET);
    za = zip_library().fdopen(fd, ZIP_RDONLY, &code);
  }
  if (za == nullptr) {
    ::close(fd);
    zip_error_t error;
    zip_library().error_init_with_code(&error, code);
    // The text is copied into `out` before error_fini, which frees the memory the returned pointer
    // may refer to.
    ZipError out{label + ": " + zip_library().error_strerror(&error)};
    zip_library().error_fini(&error);
    return std::unexpected(std::move(out));
  }
  const zip_int64_t count = zip_library().get_num_entries(za, 0);
  std::vector<ZipEntry> entries;
  // The count is signed; casting a negative one to size_t would ask for an enormous reservation.
  // The loop below simply does not run for it.
  entries.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_library().stat_init(&st);
    // A stat can succeed without filling every field, so the name's valid bit is tested before
    // st.name is read.
    if (zip_library().stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      // Built before the discard, because the error text belongs to `za`.
      ZipError out{label + ": entry " + std::to_string(i) + ": " + zip_library().strerror(za)};
      zip_library().discard(za);
      return std::unexpected(std::move(out));
    }
    ZipEntry e;
    e.index = index;
    // Copies the text, since st.name points into memory of the archive.
    e.name = st.name;
    e.size = st.size;
    e.method = static_cast<std::uint16_t>(st.comp_method);
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The upper 16 bits hold a Unix mode only for entries marked as made on Unix. With 0120777
    // there, masking by S_IFMT leaves S_IFLNK and `link` is set. Entries of other systems keep
    // mode 0 and count as no link.
    if (zip_library().file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      e.unix_mode = attributes >> 16;
      e.link = (e.unix_mode & S_IFMT) == S_IFLNK;
    }
    // Decided by the name alone, not by the mode, and with both separators: "Runtime\" is a folder
    // just like "Runtime/".
    e.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    entries.push_back(std::move(e));
  }
  // From here the ZipReader owns `za`, and its destructor does the discard.
  return ZipReader(za, label, std::move(entries), static_cast<std::uint64_t>(file_stat.st_size));
}

std::expected<void, ZipError> ZipReader::read(const ZipEntry& entry,
                                              const std::function<bool(std::string_view)>& sink) const {
  const std::string where = label_ + ": " + entry.name;
  if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
    return std::unexpected(ZipError{where + ": compression method " + std::to_string(entry.method) +
                                    " is not supported"});
  }
  // Opened by index, so of two entries with the same name each yields its own data.
  zip_file_t* file = zip_library().fopen_index(handle(archive_), entry.index, 0);
  if (file == nullptr) return std::unexpected(ZipError{where + ": " + zip_library().strerror(handle(archive_))});
  char buffer[65536];
  std::uint64_t total = 0;
  for (;;) {
    // Never more than one byte past the declared size: that byte shows a
    // stream longer than its claim without inflating the rest of it.
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, entry.size - total + 1);
    // For a declared size of 8 the first request is 9 bytes. A correct stream gives 8 in all, the
    // next request is for 1 byte and returns 0. The subtraction in `want` cannot go below zero, as
    // a total above the size leaves the function.
    const zip_int64_t n = zip_library().fread(file, buffer, want);
    if (n < 0) {
      ZipError out{where + ": " + zip_library().file_strerror(file)};
      zip_library().fclose(file);
      return std::unexpected(std::move(out));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the sink is called, so the piece with the surplus byte is not passed on and
    // the sink gets entry.size bytes at most.
    if (total > entry.size) {
      zip_library().fclose(file);
      return std::unexpected(ZipError{where + ": data is longer than the declared " + std::to_string(entry.size) +
                                          " bytes",
                                      ZipFault::size_mismatch});
    }
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      zip_library().fclose(file);
      return std::unexpected(ZipError{where + ": writing failed", ZipFault::write});
    }
  }
  // zip_fclose returns a libzip error code rather than setting errno, which is why the text comes
  // from a zip_error_t.
  const int closed = zip_library().fclose(file);
  if (closed != 0) {
    zip_error_t error;
    zip_library().error_init_with_code(&error, closed);
    ZipError out{where + ": " + zip_library().error_strerror(&error)};
    zip_library().error_fini(&error);
    return std::unexpected(std::move(out));
  }
  // Longer data has already returned above, so what fails here is short: 10 bytes declared, 7
  // delivered. An entry of size 0 passes without a call to the sink.
  if (total != entry.size) {
    return std::unexpected(ZipError{where + ": size does not match the directory", ZipFault::size_mismatch});
  }
  return {};
}

// One pass in directory order, comparing normalised paths byte for byte. The result points into
// reader.entries(), so the reader must stay alive and unassigned while it is used.
std::expected<std::vector<CheckedEntry>, ZipError> check_zip_entries(const ZipReader& reader) {
  std::vector<CheckedEntry> out;
  std::set<std::string> files;
  std::set<std::string> folders;         // every folder some entry implies
  std::set<std::string> folder_entries;  // folders named by an entry of their own
  for (const ZipEntry& e : reader.entries()) {
    auto refuse = [&](const std::string& why) { return std::unexpected(ZipError{e.name + ": " + why}); };
    if (e.method != kMethodStored && e.method != kMethodDeflate) {
      return refuse("compression method " + std::to_string(e.method) + " is not supported");
    }
    if (e.encrypted) return refuse("encrypted entries are not supported");
    if (e.link) return refuse("link entries are not allowed");
    auto parts = zip_entry_components(e.name);
    if (!parts) return refuse(parts.error());
    std::string path;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      if (i > 0) path += '/';
      path += (*parts)[i];
      const bool last = i + 1 == parts->size();
      // `path` grows by one component per round: the file "a/b/c" passes "a" and "a/b" as folders,
      // while a folder entry adds its last component too. Meeting a known file on the way means
      // the entry lies below that file.
      if (!last || e.directory) {
        if (files.contains(path)) return refuse("a path below the file entry " + path);
        folders.insert(path);
      }
    }
    if (!e.directory) {
      // The `folders` test catches the reverse order: after "a/b" has made "a" a folder, a file
      // entry "a" is refused.
      if (files.contains(path) || folders.contains(path)) return refuse("duplicate entry " + path);
      files.insert(path);
    } else if (!folder_entries.insert(path).second) {
      // A folder entry may follow files that already implied it, "a/b" and then "a/"; only a
      // second "a/" is a duplicate. That is why folder entries have a set of their own.
      return refuse("duplicate entry " + path);
    }
    out.push_back({std::move(path), &e});
  }
  return out;
}

// Uses the directory's figures alone and reads no entry data. A count or total exactly at its
// limit passes.
std::expected<void, ZipError> check_zip_limits(const ZipReader& reader, const ExpandLimits& limits) {
  const auto refuse = [](std::string text) { return std::unexpected(ZipError{std::move(text), ZipFault::too_large}); };
  if (reader.entries().size() > limits.entries) {
    return refuse("the archive holds " + std::to_string(reader.entries().size()) + " entries, more than " +
                  std::to_string(limits.entries));
  }
  // Stays at or below limits.total_bytes, so the subtraction in the loop cannot wrap either. With
  // a limit of 10 and 7 counted, a size of 4 is refused since 4 > 3.
  std::uint64_t total = 0;
  for (const ZipEntry& e : reader.entries()) {
    // Compared before adding, so the sum cannot wrap.
    if (e.size > limits.total_bytes - total) {
      return refuse("the archive expands to more than " + std::to_string(limits.total_bytes) + " bytes");
    }
    total += e.size;
  }
  if (total > expansion_ratio_allowance(reader.archive_bytes(), limits.ratio, limits.ratio_floor)) {
    return refuse("the archive expands to " + std::to_string(total) + " bytes from " +
                  std::to_string(reader.archive_bytes()) + ", more than " + std::to_string(limits.ratio) +
                  " times its size");
  }
  return {};
}

std::expected<void, ZipError> expand_zip(const ZipReader& reader, const BeneathDir& folder, const ExpandLimits& limits) {
  auto checked = check_zip_entries(reader);
  if (!checked) return std::unexpected(checked.error());
  // Both checks finish before the first folder is made, which is what leaves `folder` empty after
  // a refusal.
  if (auto bounded = check_zip_limits(reader, limits); !bounded) return bounded;
  const auto fs_error = [&](const std::string& relative, int error_number) {
    return std::unexpected(ZipError{(folder.path() / relative).string() + ": " + system_text(error_number), ZipFault::write});
  };
  for (const CheckedEntry& c : *checked) {
    // Every name is resolved below the opened folder without following a
    // link, so a link put anywhere on the way (or the folder's own name
    // given to another) never carries a write elsewhere.
    const std::size_t cut = c.path.rfind('/');
    if (c.entry->directory || cut != std::string::npos) {
      // For "a/b/c.txt" this is "a/b"; a file at the top level has no parent and skips the block.
      // Archives need not list folders ahead of their files, so parents are made on demand, again
      // for each file in the same folder.
      const std::string parent = c.entry->directory ? c.path : c.path.substr(0, cut);
      if (auto made = folder.make_folders(parent, 0755); !made) return fs_error(parent, made.error().error_number);
      // A folder entry is complete once the folder exists; data stored with it is not read.
      if (c.entry->directory) continue;
    }
    auto out = folder.create_new(c.path, 0644);
    if (!out) return fs_error(c.path, out.error().error_number);
    // Kept outside the sink because read reports a refused piece merely as "writing failed",
    // without the error number.
    int write_errno = 0;
    auto read = reader.read(*c.entry, [&](std::string_view bytes) {
      write_errno = support::write_all(out->get(), bytes);
      return write_errno == 0;
    });
    // Closed before the outcome is judged, because close can be the first call to report a failed
    // write, and before the file is removed.
    const int closed = out->close();
    if (write_errno != 0 || !read || closed != 0) {
      // Only whole files stay behind.
      (void)folder.remove_entry(c.path);
      // Comes ahead of the test of `read`, which has failed as well in this case but with the less
      // exact message.
      if (write_errno != 0) return fs_error(c.path, write_errno);
      if (!read) return std::unexpected(read.error());
      return fs_error(c.path, closed);
    }
  }
  return {};
}

}  // namespace qor::support::zip
