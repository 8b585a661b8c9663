#include "support/fs/sqlite_vfs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/fs/fd_io.h"

namespace qor::support::sqlite_vfs {

// ---- Folders named to SQLite ----

struct Folder {
  OwnedFd fd;                  // the folder (O_DIRECTORY, readable: it can be synced)
  std::filesystem::path path;  // for messages
  std::uint64_t token = 0;     // its number in the names SQLite is given
  ~Folder();
};

namespace {

constexpr char kVfsName[] = "qor-beneath";
constexpr std::string_view kPrefix = "/.qor-beneath/";
constexpr int kMaxPathname = 1024;
constexpr int kRetries = 8;  // tries when the name changes under an open

// SQLite's lock bytes (as its own VFS places them).
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
// The wal-index's slot locks and its dead-man byte.
constexpr off_t kShmBase = 120;
constexpr off_t kShmDeadMan = kShmBase + SQLITE_SHM_NLOCK;
constexpr sqlite3_int64 kMaxMmap = 0x7fff0000;

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Folder>> folders;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: folders may outlive static destruction
  return *r;
}

// Why the VFS last refused a file on this thread ("" after an open it
// allowed), read into the message of the failure SQLite reports.
thread_local std::string refusal;
// The errno of the system call that last failed in the VFS on this thread,
// 0 after a refusal by rule: what xGetLastError answers, so that
// sqlite3_system_errno() gives the system's error as with SQLite's own VFS
// (which answers errno, read right after the call that failed).
thread_local int system_errno = 0;

// Refuses `leaf`: `why` goes into the message; `error_number` is the failed
// system call's errno, 0 when a rule refused it.
void refuse(const Folder& folder, const std::string& leaf, std::string_view why, int error_number = 0) {
  refusal = (folder.path / leaf).string();
  refusal += ": ";
  refusal += why;
  system_errno = error_number;
}

void refuse_errno(const Folder& folder, const std::string& leaf, int error_number) {
  refuse(folder, leaf, std::strerror(error_number), error_number);
}

bool plain_name(std::string_view leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string_view::npos &&
         leaf.find('\0') == std::string_view::npos;
}

struct Named {
  std::shared_ptr<Folder> folder;
  std::string leaf;
};

// The folder and name `name` stands for, when it is one of ours and its
// folder is still held.
std::optional<Named> resolve(const char* name) {
  if (name == nullptr) return std::nullopt;
  std::string_view text(name);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t token = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + slash, token);
  if (ec != std::errc() || end != text.data() + slash) return std::nullopt;
  const std::string_view leaf = text.substr(slash + 1);
  if (!plain_name(leaf)) return std::nullopt;
  std::shared_ptr<Folder> folder;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.folders.find(token); it != r.folders.end()) folder = it->second.lock();
  }
  if (!folder) return std::nullopt;
  return Named{std::move(folder), std::string(leaf)};
}

// ---- Names below a folder ----

enum class Found { absent, regular, other_names, not_a_file, folder, error };

struct Probe {
  Found found = Found::error;
  OwnedFd handle;  // O_PATH, for regular files
  struct stat st {};
  int error_number = 0;
};

// What stands at `leaf`, looked at without following a link or opening it
// for I/O.
Probe probe(int dir, const std::string& leaf) {
  Probe p;
  p.handle = OwnedFd(::openat(dir, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!p.handle) {
    p.error_number = errno;
    p.found = errno == ENOENT ? Found::absent : Found::error;
    return p;
  }
  if (::fstat(p.handle.get(), &p.st) != 0) {
    p.error_number = errno;
    return p;
  }
  if (S_ISDIR(p.st.st_mode)) {
    p.found = Found::folder;
  } else if (!S_ISREG(p.st.st_mode)) {
    p.found = Found::not_a_file;
  } else {
    p.found = p.st.st_nlink > 1 ? Found::other_names : Found::regular;
  }
  return p;
}

// Opens for I/O the regular file `p` found, the very file it found.
OwnedFd reopen(const Probe& p, int dir, const std::string& leaf, int access) {
  const std::string self = "/proc/self/fd/" + std::to_string(p.handle.get());
  OwnedFd fd(::open(self.c_str(), access | O_CLOEXEC | O_NOCTTY));
  if (!fd && errno == ENOENT) {
    // No /proc: open the name again, never blocking, and make sure it is
    // still the same file.
    fd = OwnedFd(::openat(dir, leaf.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != p.st.st_dev || st.st_ino != p.st.st_ino)) {
      fd = OwnedFd();
      errno = EAGAIN;
    }
  }
  return fd;
}

OwnedFd create_exclusive(int dir, const std::string& leaf, mode_t mode) {
  return OwnedFd(::openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

enum class Companion { wal, journal, shm, other };

Companion companion_of(std::string_view leaf) {
  if (leaf.ends_with("-wal")) return Companion::wal;
  if (leaf.ends_with("-journal")) return Companion::journal;
  if (leaf.ends_with("-shm")) return Companion::shm;
  return Companion::other;
}

// True when the regular file `p` begins as SQLite's own would: a WAL's or a
// rollback journal's magic number.
bool holds_sqlite_header(const Probe& p, int dir, const std::string& leaf, Companion kind) {
  OwnedFd fd = reopen(p, dir, leaf, O_RDONLY);
  if (!fd) return true;  // cannot tell: keep it
  unsigned char head[8] = {};
  const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return true;
  static constexpr unsigned char kJournal[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  if (kind == Companion::wal) {
    return n >= 4 && head[0] == 0x37 && head[1] == 0x7f && head[2] == 0x06 && (head[3] == 0x82 || head[3] == 0x83);
  }
  return n == 8 && std::memcmp(head, kJournal, 8) == 0;
}

// What a user can do about a file of SQLite's that has other names.
constexpr std::string_view kBreakTheLink =
    "copy the file and rename the copy over it to break the link, then open the database again";

bool dead_man_held(const Probe& p, int dir, const std::string& leaf) {
  OwnedFd fd = reopen(p, dir, leaf, O_RDONLY);
  if (!fd) return true;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShmDeadMan;
  fl.l_len = 1;
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

mode_t mode_of_database(int dir, std::string_view companion) {
  const auto dash = companion.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return 0644;
  struct stat st {};
  const std::string db(companion.substr(0, dash));
  if (::fstatat(dir, db.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0644;
  return st.st_mode & 0777;
}

struct Opened {
  int rc = SQLITE_OK;
  OwnedFd fd;
  bool created = false;
  bool read_only = false;
};

// The database itself: a regular file of one name, or created afresh.
Opened open_database(const Folder& folder, const std::string& leaf, int flags) {
  const int dir = folder.fd.get();
  const bool write = (flags & SQLITE_OPEN_READWRITE) != 0;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    Probe p = probe(dir, leaf);
    switch (p.found) {
      case Found::absent: {
        if ((flags & SQLITE_OPEN_CREATE) == 0) {
          refuse_errno(folder, leaf, ENOENT);
          return {SQLITE_CANTOPEN};
        }
        OwnedFd fd = create_exclusive(dir, leaf, 0644);
        if (!fd) {
          if (errno == EEXIST) continue;
          refuse_errno(folder, leaf, errno);
          return {SQLITE_CANTOPEN};
        }
        return {SQLITE_OK, std::move(fd), true, false};
      }
      case Found::regular: {
        OwnedFd fd = reopen(p, dir, leaf, write ? O_RDWR : O_RDONLY);
        if (!fd && write && (errno == EACCES || errno == EROFS)) {
          fd = reopen(p, dir, leaf, O_RDONLY);
          if (fd) return {SQLITE_OK, std::move(fd), false, true};
        }
        if (!fd) {
          if (errno == EAGAIN) continue;
          refuse_errno(folder, leaf, errno);
          return {SQLITE_CANTOPEN};
        }
        return {SQLITE_OK, std::move(fd), false, !write};
      }
      case Found::other_names:
        refuse(folder, leaf,
               "the database file has other names (a hard link), and writing it would change the file under "
               "those names too, so it is not opened; " +
                   std::string(kBreakTheLink));
        return {SQLITE_CANTOPEN};
      case Found::not_a_file:
        refuse(folder, leaf, "not a regular file (a link, a FIFO or a device); it is not opened");
        return {SQLITE_CANTOPEN};
      case Found::folder:
        refuse(folder, leaf, "a folder; it is not opened");
        return {SQLITE_CANTOPEN};
      case Found::error:
        refuse_errno(folder, leaf, p.error_number);
        return {SQLITE_CANTOPEN};
    }
  }
  refuse(folder, leaf, "the name kept changing while it was opened");
  return {SQLITE_CANTOPEN};
}

// The database a companion's name belongs to ("" for a super-journal).
std::string database_of(const std::string& leaf, Companion kind) {
  std::string_view suffix;
  switch (kind) {
    case Companion::wal: suffix = "-wal"; break;
    case Companion::journal: suffix = "-journal"; break;
    case Companion::shm: suffix = "-shm"; break;
    case Companion::other: return {};
  }
  if (!leaf.ends_with(suffix)) return {};
  return leaf.substr(0, leaf.size() - suffix.size());
}

// True when a connection other than the one asking, of this process or of
// another, has the database `database` open in WAL mode: SQLite's locking
// protocol has every such connection hold the dead-man byte of the
// wal-index "<database>-shm" for as long as it is open (through this VFS or
// SQLite's own). The asking connection holds it only once it has opened its
// "-wal" and mapped the wal-index, which comes after every companion it
// opens, so what is found held is another's. A wal-index that cannot be
// looked at counts as held.
bool database_open_elsewhere(int dir, const std::string& database) {
  if (database.empty()) return false;
  const std::string shm = database + "-shm";
  const Probe p = probe(dir, shm);
  switch (p.found) {
    case Found::regular:
    case Found::other_names: return dead_man_held(p, dir, shm);
    case Found::error: return true;
    case Found::absent:
    case Found::not_a_file:
    case Found::folder: return false;
  }
  return true;
}

// Whether the entry at a companion's name counts as SQLite's file (true),
// as absent (false: replaced as a name when SQLite creates it), or refuses
// every use (an error code, the reason in `refusal`).
struct Judged {
  int rc = SQLITE_OK;
  bool present = false;
};

Judged judge_companion(const Folder& folder, const std::string& leaf, const Probe& p, Companion kind) {
  const int dir = folder.fd.get();
  switch (p.found) {
    case Found::absent: return {SQLITE_OK, false};
    case Found::regular: return {SQLITE_OK, true};
    case Found::folder:
      refuse(folder, leaf, "a folder stands at this name");
      return {SQLITE_CANTOPEN, false};
    case Found::error:
      refuse_errno(folder, leaf, p.error_number);
      return {SQLITE_CANTOPEN, false};
    case Found::not_a_file:
    case Found::other_names: break;
  }
  // Not SQLite's own file, yet it may be the very file another connection
  // uses (a name given to it after that connection opened it): it is never
  // replaced while one has the database open.
  const bool other_names = p.found == Found::other_names;
  if (database_open_elsewhere(dir, database_of(leaf, kind))) {
    refuse(folder, leaf,
           std::string(other_names ? "the file has other names (a hard link)" : "not a regular file (a link, a FIFO "
                                                                                  "or a device)") +
               " while another connection has the database open, so it is neither written nor replaced under "
               "that connection; end the program that has the database open" +
               (other_names ? " (or remove the file's other name)" : "") + ", then open the database again");
    return {SQLITE_CANTOPEN, false};
  }
  if (other_names && kind != Companion::shm && holds_sqlite_header(p, dir, leaf, kind)) {
    refuse(folder, leaf,
           std::string(kind == Companion::wal ? "the write-ahead log" : "the journal") +
               " has other names (a hard link) and may hold the database's committed data: writing it would "
               "change the file under those names too, so it is not opened; " +
               std::string(kBreakTheLink));
    return {SQLITE_CANTOPEN, false};
  }
  return {SQLITE_OK, false};
}

// A companion (-wal, -journal, -shm, a super-journal): SQLite's own file of
// one name, or, when what stands there holds nothing of SQLite's, a fresh
// file in its place (see the header).
Opened open_companion(const Folder& folder, const std::string& leaf, int flags, Companion kind) {
  const int dir = folder.fd.get();
  const bool write = (flags & SQLITE_OPEN_READWRITE) != 0;
  const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    Probe p = probe(dir, leaf);
    const Judged j = judge_companion(folder, leaf, p, kind);
    if (j.rc != SQLITE_OK) return {j.rc};
    if (j.present) {
      OwnedFd fd = reopen(p, dir, leaf, write ? O_RDWR : O_RDONLY);
      if (!fd) {
        if (errno == EAGAIN) continue;
        refuse_errno(folder, leaf, errno);
        return {SQLITE_CANTOPEN};
      }
      return {SQLITE_OK, std::move(fd), false, !write};
    }
    if (!create) {
      refuse_errno(folder, leaf, ENOENT);
      return {SQLITE_CANTOPEN};
    }
    if (p.found != Found::absent && ::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      refuse_errno(folder, leaf, errno);
      return {SQLITE_CANTOPEN};
    }
    OwnedFd fd = create_exclusive(dir, leaf, mode_of_database(dir, leaf));
    if (!fd) {
      if (errno == EEXIST) continue;
      refuse_errno(folder, leaf, errno);
      return {SQLITE_CANTOPEN};
    }
    return {SQLITE_OK, std::move(fd), true, false};
  }
  refuse(folder, leaf, "the name kept changing while it was opened");
  return {SQLITE_CANTOPEN};
}

// ---- Files ----

int lock_byte_range(int fd, short type, off_t start, off_t len, int cmd = F_OFD_SETLK) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  return ::fcntl(fd, cmd, &fl);
}

bool busy_errno(int e) { return e == EAGAIN || e == EACCES || e == EBUSY || e == EINTR; }

struct SharedMemory {
  OwnedFd fd;
  std::string leaf;
  std::vector<char*> regions;                  // by region number; null while unmapped
  std::vector<std::pair<void*, size_t>> maps;  // what munmap is given
  int region_size = 0;
};

struct FileState {
  OwnedFd fd;
  std::shared_ptr<Folder> folder;  // null for a temporary file
  std::string leaf;
  bool main_db = false;
  int lock = SQLITE_LOCK_NONE;
  bool sync_folder = false;  // the first sync also syncs the folder
  bool persist_wal = false;
  bool powersafe = true;
  int last_errno = 0;
  // Memory-mapped reads of the database.
  sqlite3_int64 mmap_limit = 0;
  void* map = nullptr;
  sqlite3_int64 map_length = 0;  // what was mapped: munmap's length
  sqlite3_int64 map_size = 0;    // what of it is read: never past the file's end
  int fetched = 0;
  // The file's size as this connection knows it, -1 when it must be asked.
  // Under SQLite's locks the file changes only by this connection's own
  // writes and truncates, which keep it, until SQLite takes a lock from none
  // or drops the whole mapping (as it does when another connection changed
  // the database): it is forgotten then. xFileSize asks the kernel and keeps
  // the answer.
  sqlite3_int64 size = -1;
  std::unique_ptr<SharedMemory> shm;
};

struct File {
  sqlite3_file base;  // first: SQLite sees this
  FileState* state;
};

FileState& state_of(sqlite3_file* f) { return *reinterpret_cast<File*>(f)->state; }

void unmap_database(FileState& s) {
  if (s.map != nullptr) ::munmap(s.map, static_cast<size_t>(s.map_length));
  s.map = nullptr;
  s.map_length = 0;
  s.map_size = 0;
}

int io_error(FileState& s, int rc) {
  s.last_errno = errno;
  system_errno = errno;
  return rc;
}

// Maps the database as far as it reaches (up to the limit), when no page is
// out: again only when the file has grown past the mapping.
int map_database(FileState& s) {
  if (s.fetched > 0 || s.mmap_limit <= 0) return SQLITE_OK;
  if (s.size < 0) {
    struct stat st {};
    if (::fstat(s.fd.get(), &st) != 0) return io_error(s, SQLITE_IOERR_FSTAT);
    s.size = st.st_size;
  }
  const sqlite3_int64 want = std::min(s.size, s.mmap_limit);
  if (want <= s.map_size) {
    s.map_size = want;
    return SQLITE_OK;
  }
  unmap_database(s);
  void* p = ::mmap(nullptr, static_cast<size_t>(want), PROT_READ, MAP_SHARED, s.fd.get(), 0);
  if (p == MAP_FAILED) {
    s.mmap_limit = 0;  // reads go through pread from now on
    return SQLITE_OK;
  }
  s.map = p;
  s.map_length = want;
  s.map_size = want;
  return SQLITE_OK;
}

void close_shared_memory(FileState& s, bool remove) {
  if (!s.shm) return;
  for (const auto& [p, n] : s.shm->maps) ::munmap(p, n);
  s.shm->fd.close();
  if (remove && s.folder) ::unlinkat(s.folder->fd.get(), s.shm->leaf.c_str(), 0);
  s.shm.reset();
}

int x_close(sqlite3_file* f) {
  FileState* s = reinterpret_cast<File*>(f)->state;
  unmap_database(*s);
  close_shared_memory(*s, false);
  delete s;
  reinterpret_cast<File*>(f)->state = nullptr;
  return SQLITE_OK;
}

int x_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  FileState& s = state_of(f);
  auto* out = static_cast<char*>(buffer);
  int got = 0;
  while (got < amount) {
    const ssize_t n = ::pread(s.fd.get(), out + got, static_cast<size_t>(amount - got), offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(s, SQLITE_IOERR_READ);
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got < amount) {
    std::memset(out + got, 0, static_cast<size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int x_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  FileState& s = state_of(f);
  const auto* in = static_cast<const char*>(buffer);
  int put = 0;
  while (put < amount) {
    const ssize_t n = ::pwrite(s.fd.get(), in + put, static_cast<size_t>(amount - put), offset + put);
    if (n < 0) {
      if (errno == EINTR) continue;
      s.size = -1;
      return io_error(s, errno == ENOSPC || errno == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE);
    }
    if (n == 0) {
      s.size = -1;
      return SQLITE_FULL;
    }
    put += static_cast<int>(n);
  }
  if (s.size >= 0) s.size = std::max(s.size, offset + amount);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  FileState& s = state_of(f);
  while (::ftruncate(s.fd.get(), size) != 0) {
    if (errno == EINTR) continue;
    s.size = -1;
    return io_error(s, SQLITE_IOERR_TRUNCATE);
  }
  s.size = size;
  if (size < s.map_size) s.map_size = size;  // the tail of the mapping is no longer read
  return SQLITE_OK;
}

int x_sync(sqlite3_file* f, int) {
  FileState& s = state_of(f);
  while (::fdatasync(s.fd.get()) != 0) {
    if (errno == EINTR) continue;
    return io_error(s, SQLITE_IOERR_FSYNC);
  }
  if (s.sync_folder && s.folder) {
    (void)::fsync(s.folder->fd.get());  // as SQLite's own VFS, a failure here is not the file's
    s.sync_folder = false;
  }
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  FileState& s = state_of(f);
  struct stat st {};
  if (::fstat(s.fd.get(), &st) != 0) return io_error(s, SQLITE_IOERR_FSTAT);
  s.size = st.st_size;
  *size = st.st_size;
  return SQLITE_OK;
}

int lock_error(FileState& s, int fallback) {
  if (busy_errno(errno)) return SQLITE_BUSY;
  return io_error(s, fallback);
}

// SQLite's lock levels on the database's lock bytes, as its own VFS takes
// them: SHARED a read lock on the shared range (taken under a read lock on
// the pending byte), RESERVED a write lock on the reserved byte, PENDING a
// write lock on the pending byte, EXCLUSIVE a write lock on the shared range.
int x_lock(sqlite3_file* f, int level) {
  FileState& s = state_of(f);
  if (s.lock >= level) return SQLITE_OK;
  const int fd = s.fd.get();
  if (level == SQLITE_LOCK_SHARED) {
    s.size = -1;  // another connection may have changed the file while none was held
    if (lock_byte_range(fd, F_RDLCK, kPendingByte, 1) != 0) return lock_error(s, SQLITE_IOERR_LOCK);
    int rc = SQLITE_OK;
    if (lock_byte_range(fd, F_RDLCK, kSharedFirst, kSharedSize) != 0) rc = lock_error(s, SQLITE_IOERR_LOCK);
    if (lock_byte_range(fd, F_UNLCK, kPendingByte, 1) != 0 && rc == SQLITE_OK) rc = SQLITE_IOERR_UNLOCK;
    if (rc == SQLITE_OK) s.lock = SQLITE_LOCK_SHARED;
    return rc;
  }
  if (level == SQLITE_LOCK_RESERVED) {
    if (lock_byte_range(fd, F_WRLCK, kReservedByte, 1) != 0) return lock_error(s, SQLITE_IOERR_LOCK);
    s.lock = SQLITE_LOCK_RESERVED;
    return SQLITE_OK;
  }
  // EXCLUSIVE (SQLite never asks for PENDING itself).
  if (s.lock < SQLITE_LOCK_PENDING) {
    if (lock_byte_range(fd, F_WRLCK, kPendingByte, 1) != 0) return lock_error(s, SQLITE_IOERR_LOCK);
    s.lock = SQLITE_LOCK_PENDING;
  }
  if (lock_byte_range(fd, F_WRLCK, kSharedFirst, kSharedSize) != 0) return lock_error(s, SQLITE_IOERR_LOCK);
  s.lock = SQLITE_LOCK_EXCLUSIVE;
  return SQLITE_OK;
}

int x_unlock(sqlite3_file* f, int level) {
  FileState& s = state_of(f);
  if (s.lock <= level) return SQLITE_OK;
  const int fd = s.fd.get();
  if (level == SQLITE_LOCK_SHARED) {
    if (s.lock > SQLITE_LOCK_SHARED && lock_byte_range(fd, F_RDLCK, kSharedFirst, kSharedSize) != 0) {
      return io_error(s, SQLITE_IOERR_RDLOCK);
    }
    if (lock_byte_range(fd, F_UNLCK, kPendingByte, 2) != 0) return io_error(s, SQLITE_IOERR_UNLOCK);
    s.lock = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  if (lock_byte_range(fd, F_UNLCK, 0, 0) != 0) return io_error(s, SQLITE_IOERR_UNLOCK);
  s.lock = SQLITE_LOCK_NONE;
  return SQLITE_OK;
}

int x_check_reserved(sqlite3_file* f, int* out) {
  FileState& s = state_of(f);
  if (s.lock >= SQLITE_LOCK_RESERVED) {
    *out = 1;
    return SQLITE_OK;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kReservedByte;
  fl.l_len = 1;
  if (::fcntl(s.fd.get(), F_OFD_GETLK, &fl) != 0) return io_error(s, SQLITE_IOERR_CHECKRESERVEDLOCK);
  *out = fl.l_type != F_UNLCK;
  return SQLITE_OK;
}

void mode_bit(bool& bit, void* arg) {
  int* v = static_cast<int*>(arg);
  if (*v < 0) {
    *v = bit ? 1 : 0;
  } else {
    bit = *v != 0;
  }
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  FileState& s = state_of(f);
  switch (op) {
    case SQLITE_FCNTL_LOCKSTATE: *static_cast<int*>(arg) = s.lock; return SQLITE_OK;
    case SQLITE_FCNTL_LAST_ERRNO: *static_cast<int*>(arg) = s.last_errno; return SQLITE_OK;
    case SQLITE_FCNTL_CHUNK_SIZE:
    case SQLITE_FCNTL_SIZE_HINT: return SQLITE_OK;
    case SQLITE_FCNTL_PERSIST_WAL: mode_bit(s.persist_wal, arg); return SQLITE_OK;
    case SQLITE_FCNTL_POWERSAFE_OVERWRITE: mode_bit(s.powersafe, arg); return SQLITE_OK;
    case SQLITE_FCNTL_VFSNAME: *static_cast<char**>(arg) = sqlite3_mprintf("%s", kVfsName); return SQLITE_OK;
    case SQLITE_FCNTL_HAS_MOVED: {
      int moved = 0;
      if (s.folder) {
        struct stat mine {}, named {};
        moved = ::fstat(s.fd.get(), &mine) != 0 || mine.st_nlink == 0 ||
                ::fstatat(s.folder->fd.get(), s.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                named.st_dev != mine.st_dev || named.st_ino != mine.st_ino;
      }
      *static_cast<int*>(arg) = moved;
      return SQLITE_OK;
    }
    case SQLITE_FCNTL_MMAP_SIZE: {
      sqlite3_int64 limit = *static_cast<sqlite3_int64*>(arg);
      limit = std::min(limit, kMaxMmap);
      *static_cast<sqlite3_int64*>(arg) = s.mmap_limit;
      if (limit >= 0 && limit != s.mmap_limit && s.fetched == 0) {
        s.mmap_limit = limit;
        if (s.map_size > 0) {
          unmap_database(s);
          return map_database(s);
        }
      }
      return SQLITE_OK;
    }
    default: return SQLITE_NOTFOUND;
  }
}

int x_sector_size(sqlite3_file*) { return 4096; }

int x_device_characteristics(sqlite3_file* f) {
  return state_of(f).powersafe ? SQLITE_IOCAP_POWERSAFE_OVERWRITE : 0;
}

int system_error(int rc) {
  system_errno = errno;
  return rc;
}

// The wal-index: "<database>-shm", opened by the rule for companions, its
// dead-man byte held shared while it is open; the first holder truncates it.
int open_shared_memory(FileState& s) {
  if (s.shm) return SQLITE_OK;
  if (!s.folder) return SQLITE_IOERR_SHMOPEN;
  const Folder& folder = *s.folder;
  auto shm = std::make_unique<SharedMemory>();
  shm->leaf = s.leaf + "-shm";
  Opened o = open_companion(folder, shm->leaf, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, Companion::shm);
  if (o.rc != SQLITE_OK) return SQLITE_CANTOPEN;
  shm->fd = std::move(o.fd);
  const int fd = shm->fd.get();
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShmDeadMan;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return system_error(SQLITE_IOERR_LOCK);
  if (fl.l_type == F_WRLCK) return SQLITE_BUSY;
  if (fl.l_type == F_UNLCK) {
    // No other connection has it open: what it holds may be stale.
    if (lock_byte_range(fd, F_WRLCK, kShmDeadMan, 1) != 0) {
      return busy_errno(errno) ? SQLITE_BUSY : system_error(SQLITE_IOERR_LOCK);
    }
    if (::ftruncate(fd, 3) != 0) return system_error(SQLITE_IOERR_SHMOPEN);
  }
  if (lock_byte_range(fd, F_RDLCK, kShmDeadMan, 1) != 0) {
    return busy_errno(errno) ? SQLITE_BUSY : system_error(SQLITE_IOERR_LOCK);
  }
  s.shm = std::move(shm);
  return SQLITE_OK;
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  FileState& s = state_of(f);
  *out = nullptr;
  if (int rc = open_shared_memory(s); rc != SQLITE_OK) return rc;
  SharedMemory& shm = *s.shm;
  if (shm.region_size == 0) shm.region_size = size;
  if (shm.region_size != size) return SQLITE_IOERR_SHMSIZE;
  const auto index = static_cast<size_t>(region);
  if (index < shm.regions.size() && shm.regions[index] != nullptr) {
    *out = shm.regions[index];
    return SQLITE_OK;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const int per_map = page > size ? static_cast<int>(page / size) : 1;
  const int first = region / per_map * per_map;  // the first region of the map that holds `region`
  const off_t start = static_cast<off_t>(first) * size;
  const off_t end = start + static_cast<off_t>(per_map) * size;
  struct stat st {};
  if (::fstat(shm.fd.get(), &st) != 0) return system_error(SQLITE_IOERR_SHMSIZE);
  if (st.st_size < static_cast<off_t>(region + 1) * size) {
    if (!extend) return SQLITE_OK;
    // Every new page written once, so the mapping never meets a hole.
    for (off_t at = st.st_size / 4096 * 4096; at < end; at += 4096) {
      if (at + 4095 < st.st_size) continue;
      if (::pwrite(shm.fd.get(), "", 1, at + 4095) != 1) return system_error(SQLITE_IOERR_SHMSIZE);
    }
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(end - start), PROT_READ | PROT_WRITE, MAP_SHARED, shm.fd.get(), start);
  if (p == MAP_FAILED) return system_error(SQLITE_IOERR_SHMMAP);
  shm.maps.emplace_back(p, static_cast<size_t>(end - start));
  if (shm.regions.size() < static_cast<size_t>(first + per_map)) shm.regions.resize(static_cast<size_t>(first + per_map));
  for (int i = 0; i < per_map; ++i) shm.regions[static_cast<size_t>(first + i)] = static_cast<char*>(p) + i * size;
  *out = shm.regions[index];
  return SQLITE_OK;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  FileState& s = state_of(f);
  if (int rc = open_shared_memory(s); rc != SQLITE_OK) return rc;
  const short type = (flags & SQLITE_SHM_UNLOCK) ? F_UNLCK : (flags & SQLITE_SHM_SHARED) ? F_RDLCK : F_WRLCK;
  if (lock_byte_range(s.shm->fd.get(), type, kShmBase + offset, n) == 0) return SQLITE_OK;
  if (type == F_UNLCK) return system_error(SQLITE_IOERR_UNLOCK);
  return busy_errno(errno) ? SQLITE_BUSY : system_error(SQLITE_IOERR_LOCK);
}

// The full barrier SQLite asks for between its reads and writes of the
// wal-index: a sequentially consistent read-modify-write (a locked
// instruction on x86-64), which also orders the barriers of two threads of
// this process for ThreadSanitizer, as a fence alone would not.
std::atomic<unsigned> shm_barrier{0};
void x_shm_barrier(sqlite3_file*) { shm_barrier.fetch_add(1, std::memory_order_seq_cst); }

int x_shm_unmap(sqlite3_file* f, int remove) {
  close_shared_memory(state_of(f), remove != 0);
  return SQLITE_OK;
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  FileState& s = state_of(f);
  *out = nullptr;
  if (s.mmap_limit <= 0) return SQLITE_OK;
  if (offset + amount > s.map_size) {
    if (int rc = map_database(s); rc != SQLITE_OK) return rc;
  }
  if (s.map != nullptr && offset + amount <= s.map_size) {
    *out = static_cast<char*>(s.map) + offset;
    ++s.fetched;
  }
  return SQLITE_OK;
}

// A null `p` drops the whole mapping: SQLite does so when another
// connection may have changed the file, so its size is asked again.
int x_unfetch(sqlite3_file* f, sqlite3_int64, void* p) {
  FileState& s = state_of(f);
  if (p != nullptr) {
    --s.fetched;
  } else if (s.fetched == 0) {
    unmap_database(s);
    s.size = -1;
  }
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// ---- The VFS ----

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  refusal.clear();
  system_errno = 0;
  auto state = std::make_unique<FileState>();
  Opened o;
  if (name == nullptr) {
    // A temporary file: memory, no name anywhere (see the header).
    o.fd = OwnedFd(::memfd_create("sqlite-temporary", MFD_CLOEXEC));
    if (!o.fd) {
      system_errno = errno;
      refusal = std::string("a temporary file: ") + std::strerror(errno);
      return SQLITE_CANTOPEN;
    }
  } else {
    auto named = resolve(name);
    if (!named) {
      refusal = std::string(name) + ": not a name below a folder opened for SQLite";
      return SQLITE_CANTOPEN;
    }
    const bool main_db = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB)) != 0;
    Companion kind = companion_of(named->leaf);
    if (flags & SQLITE_OPEN_WAL) kind = Companion::wal;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) kind = Companion::journal;
    o = main_db ? open_database(*named->folder, named->leaf, flags)
                : open_companion(*named->folder, named->leaf, flags, kind);
    if (o.rc != SQLITE_OK) return o.rc;
    state->main_db = main_db;
    state->sync_folder = (flags & SQLITE_OPEN_CREATE) &&
                         (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL));
    if (flags & SQLITE_OPEN_DELETEONCLOSE) ::unlinkat(named->folder->fd.get(), named->leaf.c_str(), 0);
    state->folder = std::move(named->folder);
    state->leaf = std::move(named->leaf);
  }
  state->fd = std::move(o.fd);
  if (out_flags != nullptr) {
    int given = flags;
    if (o.read_only) given = (given & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    *out_flags = given;
  }
  reinterpret_cast<File*>(file)->state = state.release();
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  auto named = resolve(name);
  if (!named) return SQLITE_IOERR_DELETE;
  const int dir = named->folder->fd.get();
  if (::unlinkat(dir, named->leaf.c_str(), 0) != 0) {
    system_errno = errno;
    return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  }
  if (sync_folder && ::fsync(dir) != 0) return system_error(SQLITE_IOERR_DIR_FSYNC);
  return SQLITE_OK;
}

int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  *out = 0;
  auto named = resolve(name);
  if (!named) return SQLITE_OK;
  const Folder& folder = *named->folder;
  Probe p = probe(folder.fd.get(), named->leaf);
  const Companion kind = companion_of(named->leaf);
  bool present = false;
  if (kind == Companion::other) {
    present = p.found != Found::absent && p.found != Found::error;
  } else {
    const Judged j = judge_companion(folder, named->leaf, p, kind);
    // A name that refuses every use is reported present: SQLite then meets
    // the refusal when it opens it, rather than going on without the file.
    present = j.present || j.rc != SQLITE_OK;
  }
  // As SQLite's own VFS answers: an empty file is not there (an empty
  // "-wal" beside a rollback-mode database leaves it in rollback mode).
  if (present && flags == SQLITE_ACCESS_EXISTS && p.found == Found::regular && p.st.st_size == 0) present = false;
  if (present && flags == SQLITE_ACCESS_READWRITE) {
    present = ::faccessat(folder.fd.get(), named->leaf.c_str(), R_OK | W_OK, AT_SYMLINK_NOFOLLOW) == 0;
  }
  *out = present ? 1 : 0;
  return SQLITE_OK;
}

int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!resolve(name)) {
    refusal = std::string(name) + ": not a name below a folder opened for SQLite";
    return SQLITE_CANTOPEN;
  }
  const size_t n = std::strlen(name);
  if (n + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n + 1);
  return SQLITE_OK;
}

void* v_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void v_dl_error(sqlite3_vfs*, int size, char* out) {
  if (size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", "extensions are not loaded");
}
void (*v_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void v_dl_close(sqlite3_vfs*, void*) {}

int v_randomness(sqlite3_vfs*, int size, char* out) {
  std::memset(out, 0, static_cast<size_t>(size));
  size_t got = 0;
  while (got < static_cast<size_t>(size)) {
    const ssize_t n = ::getrandom(out + got, static_cast<size_t>(size) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return size;
}

int v_sleep(sqlite3_vfs*, int microseconds) {
  struct timespec t {};
  t.tv_sec = microseconds / 1000000;
  t.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  return microseconds;
}

int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
  // Milliseconds since the Julian epoch.
  constexpr sqlite3_int64 kUnixEpoch = 24405875 * static_cast<sqlite3_int64>(8640000);
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  *now = kUnixEpoch + 1000 * static_cast<sqlite3_int64>(t.tv_sec) + t.tv_nsec / 1000000;
  return SQLITE_OK;
}

int v_current_time(sqlite3_vfs* vfs, double* now) {
  sqlite3_int64 ms = 0;
  v_current_time_int64(vfs, &ms);
  *now = static_cast<double>(ms) / 86400000.0;
  return SQLITE_OK;
}

int v_get_last_error(sqlite3_vfs*, int, char*) { return system_errno; }

sqlite3_vfs kVfs = {
    2,                            // iVersion
    static_cast<int>(sizeof(File)),  // szOsFile
    kMaxPathname,                 // mxPathname
    nullptr,                      // pNext
    kVfsName,                     // zName
    nullptr,                      // pAppData
    v_open,
    v_delete,
    v_access,
    v_full_pathname,
    v_dl_open,
    v_dl_error,
    v_dl_sym,
    v_dl_close,
    v_randomness,
    v_sleep,
    v_current_time,
    v_get_last_error,
    v_current_time_int64,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

Folder::~Folder() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.folders.erase(token);
}

std::string DatabaseName::uri(std::string_view query) const {
  std::string text = "file:";
  for (const char c : name_) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      text += '%';
      text += kHex[static_cast<unsigned char>(c) >> 4];
      text += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      text += c;
    }
  }
  if (!query.empty()) {
    text += '?';
    text += query;
  }
  return text;
}

std::expected<DatabaseName, BeneathError> name_database(const BeneathDir& folder, std::string_view leaf) {
  if (!plain_name(leaf)) {
    return std::unexpected(
        BeneathError{EINVAL, "open database " + (folder.path() / std::string(leaf)).string() + ": not one plain name"});
  }
  OwnedFd fd(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    const int e = errno;
    return std::unexpected(BeneathError{e, "open database " + (folder.path() / std::string(leaf)).string() + ": " +
                                               std::strerror(e)});
  }
  auto shared = std::make_shared<Folder>();
  shared->fd = std::move(fd);
  shared->path = folder.path();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    shared->token = r.next++;
    r.folders.emplace(shared->token, shared);
  }
  DatabaseName name;
  name.name_ = std::string(kPrefix) + std::to_string(shared->token) + "/" + std::string(leaf);
  name.folder_ = std::move(shared);
  return name;
}

const char* vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_vfs_register(&kVfs, 0); });
  return kVfsName;
}

int open_connection(const DatabaseName& name, int flags, sqlite3** db) {
  refusal.clear();
  return sqlite3_open_v2(name.name().c_str(), db, flags, vfs_name());
}

int open_memory_connection(int flags, sqlite3** db) {
  refusal.clear();
  return sqlite3_open_v2(":memory:", db, flags, vfs_name());
}

std::string last_refusal() { return refusal; }

bool database_missing(const BeneathDir& folder, std::string_view leaf) {
  if (!plain_name(leaf)) return false;
  struct stat st {};
  const std::string name(leaf);
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool create_database_file(const BeneathDir& folder, std::string_view leaf, std::string_view image) {
  if (image.empty() || !plain_name(leaf)) return false;
  OwnedFd fd(::openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (!fd) return false;
  // Synced before it has a name, so the name never shows a partial image.
  if (write_all(fd.get(), image) != 0 || ::fdatasync(fd.get()) != 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  const std::string name(leaf);
  return ::linkat(AT_FDCWD, self.c_str(), folder.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace qor::support::sqlite_vfs
