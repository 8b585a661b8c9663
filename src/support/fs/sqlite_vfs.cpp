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

#include "support/fs/sqlite_vfs_detail.h"
#include "support/fs/sqlite_vfs_names.h"
#include "support/fs/wal_index_check.h"

namespace qor::support::sqlite_vfs {

namespace detail {

int lock_byte_range(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool lock_held_elsewhere(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

bool database_open_elsewhere(int database_fd) {
  return lock_held_elsewhere(database_fd, kPendingByte, kSharedFirst + kSharedSize - kPendingByte);
}

bool name_leads_to(const Folder& folder, const std::string& leaf, int fd) {
  struct stat mine {}, named {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(folder.fd.get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

OwnedFd unnamed_file(int dir, mode_t mode, bool owned, uid_t uid, gid_t gid) {
  OwnedFd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fd;
  if ((st.st_mode & 0777) != mode) (void)::fchmod(fd.get(), mode);
  if (owned && (st.st_uid != uid || st.st_gid != gid)) (void)!::fchown(fd.get(), uid, gid);
  return fd;
}

bool link_in(int fd, int dir, const std::string& leaf) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace detail

namespace {

using detail::kPendingByte;
using detail::kReservedByte;
using detail::kSharedFirst;
using detail::kSharedSize;
using detail::kShmBase;
using detail::kShmDeadMan;
using detail::lock_byte_range;
using detail::lock_held_elsewhere;
using detail::database_open_elsewhere;
using detail::name_leads_to;
using detail::link_in;
using detail::Companion;
using detail::companion_of;
using detail::Found;
using detail::Opened;
using detail::open_companion;
using detail::open_database;
using detail::plain_name;
using detail::Probe;
using detail::probe;
using detail::refusal;
using detail::refuse;
using detail::refuse_errno;
using detail::refuse_not_a_file;
using detail::refused_file;
using detail::refused_kept;
using detail::reopen;
using detail::system_errno;

constexpr char kVfsName[] = "qor-beneath";
constexpr std::string_view kPrefix = "/.qor-beneath/";
constexpr int kMaxPathname = 1024;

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

// ---- Files ----

bool busy_errno(int e) { return e == EAGAIN || e == EACCES || e == EBUSY || e == EINTR; }

struct SharedMemory {
  OwnedFd fd;
  std::string leaf;
  bool read_only = false;  // a wal-index this program may not write (mapped for reading)
  bool unlocked = false;   // read-only and used by nobody: SQLite reads the log without it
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
  // How often in a row the wal-index at the name was found not to be the
  // one the other connections of the database use (see open_shared_memory).
  int shm_mismatches = 0;
  // The main database's "-wal" while it is open, and the "-wal"'s database.
  FileState* wal = nullptr;
  FileState* wal_of = nullptr;
  // Moved under its connection: the name beside it where what it wrote is
  // kept as it closes (reserved when first told; see moved_database.h).
  detail::KeptName kept;
  // The file last found at the name and compared with this one, so that a
  // file put back is compared once (see take_back_database).
  struct stat compared {};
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
  if (s->wal_of != nullptr) s->wal_of->wal = nullptr;
  if (s->wal != nullptr) s->wal->wal_of = nullptr;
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
  // EXCLUSIVE (SQLite never asks for PENDING itself). In WAL mode SQLite
  // takes it as the last connection closes, to checkpoint the log and
  // remove it with the wal-index: not while another connection still uses
  // the wal-index, as one that lost its record locks on the database (see
  // open_shared_memory) does without a lock here.
  if (s.shm && !s.shm->unlocked && lock_held_elsewhere(s.shm->fd.get(), kShmDeadMan, 1)) return SQLITE_BUSY;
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

// True when the database file `s` was opened as is no longer at its name
// (moved, replaced or removed), as SQLITE_FCNTL_HAS_MOVED answers.
bool database_moved(const FileState& s) {
  if (!s.folder) return false;
  struct stat mine {}, named {};
  return ::fstat(s.fd.get(), &mine) != 0 || mine.st_nlink == 0 ||
         ::fstatat(s.folder->fd.get(), s.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
         named.st_dev != mine.st_dev || named.st_ino != mine.st_ino;
}

// The databases found moved under their connections, each named once.
struct MovedReports {
  std::mutex mutex;
  std::vector<std::string> reported;
  std::vector<MovedDatabase> pending;
};

MovedReports& moved_reports() {
  static MovedReports* r = new MovedReports;  // never destroyed, as the registry
  return *r;
}

// Refuses a write to the moved database `s`, and has it reported. The
// kept name is reserved as it is first given (see moved_database.h).
void refuse_moved(FileState& s) {
  if (s.kept.leaf.empty()) s.kept = detail::reserve_kept_name(*s.folder, s.leaf, s.fd.get());
  const std::string kept = (s.folder->path / s.kept.leaf).string();
  refuse(*s.folder, s.leaf,
         "the database file was moved, replaced or removed while it was open, so it is written no more; put it "
         "back at its name to go on, or end the program: what it wrote is then kept in " +
             kept + " (put that file at the database's name to go on from it)");
  refused_kept = kept;
  MovedReports& r = moved_reports();
  std::lock_guard lock(r.mutex);
  if (std::find(r.reported.begin(), r.reported.end(), refused_file) == r.reported.end()) {
    r.reported.push_back(refused_file);
    r.pending.push_back(MovedDatabase{refused_file, kept});
  }
}

// Whether a connection other than `s`'s, of any process and either VFS,
// uses the moved database's log: one holds the wal-index's dead-man byte
// (every connection in WAL mode does while it is open, whatever became of
// its record locks on the database file), or the lock bytes of the file
// `s` holds. A wal-index this connection could not lock tells nothing:
// taken as used.
bool log_used_elsewhere(const FileState& s) {
  if (!s.shm || s.shm->unlocked) return true;
  return lock_held_elsewhere(s.shm->fd.get(), kShmDeadMan, 1) || database_open_elsewhere(s.fd.get());
}

// Takes the file now at the moved database's name as the connection's own
// when it is the moved file put back as a copy (a move to another file
// system and back, a backup restored): a regular file of one name that
// nobody has open, holding byte for byte what the connection's file holds,
// beside the connection's own log and wal-index at their names. Its locks
// are taken as the connection holds them on its file, and the connection
// reads and writes it from then on. Each file found there is compared once.
// False (nothing changed) otherwise.
bool take_back_database(FileState& s) {
  if (!s.folder || s.lock > SQLITE_LOCK_SHARED || s.fetched > 0 || s.wal == nullptr || !s.shm) return false;
  const Folder& folder = *s.folder;
  Probe p = probe(folder.fd.get(), s.leaf);
  if (p.found != Found::regular) return false;
  if (!name_leads_to(folder, s.wal->leaf, s.wal->fd.get()) || !name_leads_to(folder, s.shm->leaf, s.shm->fd.get())) {
    return false;
  }
  // Another connection of the log may hold the moved file (and write it
  // back there), which this one would then no longer read.
  if (log_used_elsewhere(s)) return false;
  OwnedFd fd = reopen(p, folder.fd.get(), s.leaf, O_RDWR);
  if (!fd || database_open_elsewhere(fd.get())) return false;
  const struct stat& was = s.compared;
  if (p.st.st_dev == was.st_dev && p.st.st_ino == was.st_ino && p.st.st_size == was.st_size &&
      p.st.st_mtim.tv_sec == was.st_mtim.tv_sec && p.st.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
      p.st.st_ctim.tv_sec == was.st_ctim.tv_sec && p.st.st_ctim.tv_nsec == was.st_ctim.tv_nsec) {
    return false;  // compared already, unchanged since
  }
  s.compared = p.st;
  if (!detail::same_contents(fd.get(), s.fd.get())) return false;
  if (s.lock == SQLITE_LOCK_SHARED && lock_byte_range(fd.get(), F_RDLCK, kSharedFirst, kSharedSize) != 0) {
    return false;
  }
  unmap_database(s);
  s.fd = std::move(fd);
  s.size = -1;
  detail::drop_kept_name(folder, s.kept);
  return true;
}

// When the database of `s` was moved, replaced or removed under it (in WAL
// mode): takes the log's writer lock, as a writer takes it, so that no
// other connection commits into the log until release_moved_log(), and
// says what the keeping needs.
detail::MovedLog hold_moved_log(FileState& s) {
  detail::MovedLog m;
  if (!s.main_db || s.wal == nullptr || !s.folder || !database_moved(s)) return m;
  m.moved = true;
  m.writers_held = s.shm && !s.shm->unlocked && !s.shm->read_only &&
                   lock_byte_range(s.shm->fd.get(), F_WRLCK, kShmBase, 1) == 0;
  m.folder = s.folder.get();
  m.leaf = s.leaf;
  m.log_leaf = s.wal->leaf;
  m.database_fd = s.fd.get();
  m.kept = &s.kept;
  return m;
}

// Once every row of the moved database `s` is in its kept copy: removes
// the log and the wal-index, only when no other connection of any process
// uses them and while their names still lead to them (another database
// may have its own at those names now); then lets writers in again.
void release_moved_log(FileState& s, detail::ReleaseMovedLog& r) {
  r.log_left = true;
  if (s.wal == nullptr || !s.folder) return;
  const Folder& folder = *s.folder;
  if (r.kept_written && !log_used_elsewhere(s)) {
    bool removed = false;
    if (name_leads_to(folder, s.wal->leaf, s.wal->fd.get())) {
      removed = ::unlinkat(folder.fd.get(), s.wal->leaf.c_str(), 0) == 0;
      r.log_left = !removed;
    } else {
      r.log_left = false;  // what stands at the log's name is not this log
    }
    if (name_leads_to(folder, s.shm->leaf, s.shm->fd.get())) {
      removed = ::unlinkat(folder.fd.get(), s.shm->leaf.c_str(), 0) == 0 || removed;
    }
    if (removed) (void)::fsync(folder.fd.get());
  }
  if (r.writers_held && s.shm) (void)lock_byte_range(s.shm->fd.get(), F_UNLCK, kShmBase, 1);
}

using detail::kFileControlOpenFiles;

// A fresh open description of what `fd` has open, for reading and writing.
OwnedFd fresh_description(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return OwnedFd(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
}

struct OpenFilesAsked {
  OpenFiles files;
  OpenFilesError error;
};

int open_files(FileState& s, OpenFilesAsked& out) {
  if (!s.main_db) return SQLITE_NOTFOUND;
  const auto again = [&](const FileState& file, OwnedFd& into) {
    into = fresh_description(file.fd.get());
    if (into) return true;
    out.error = OpenFilesError{SQLITE_IOERR, errno, file.folder ? (file.folder->path / file.leaf).string() : ""};
    return false;
  };
  if (!again(s, out.files.database)) return io_error(s, SQLITE_IOERR);
  if (s.wal != nullptr && !again(*s.wal, out.files.wal)) return io_error(s, SQLITE_IOERR);
  if (s.shm) {
    out.files.shm = fresh_description(s.shm->fd.get());
    if (!out.files.shm) {
      out.error = OpenFilesError{SQLITE_IOERR, errno, s.folder ? (s.folder->path / s.shm->leaf).string() : ""};
      return io_error(s, SQLITE_IOERR);
    }
  }
  return SQLITE_OK;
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
      // SQLite asks before it writes in a rollback mode (and as it closes).
      const bool moved = database_moved(s);
      if (moved && s.main_db) refuse_moved(s);
      *static_cast<int*>(arg) = moved ? 1 : 0;
      return SQLITE_OK;
    }
    case kFileControlOpenFiles: return open_files(s, *static_cast<OpenFilesAsked*>(arg));
    case detail::kFileControlHoldMovedLog: *static_cast<detail::MovedLog*>(arg) = hold_moved_log(s); return SQLITE_OK;
    case detail::kFileControlReleaseMovedLog:
      if (!s.main_db) return SQLITE_NOTFOUND;
      release_moved_log(s, *static_cast<detail::ReleaseMovedLog*>(arg));
      return SQLITE_OK;
    case detail::kFileControlDescriptor: *static_cast<int*>(arg) = s.fd.get(); return SQLITE_OK;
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

// How often in a row a wal-index may be found not to agree with the
// database file before that is taken as final: a connection that is
// opening the database holds its lock on the database file a moment before
// it holds the wal-index's dead-man byte, one that is closing lets the
// first go a moment after the second, and a process forked by a holder
// keeps its descriptions until it starts its program; SQLite tries a read
// again (sleeping longer each time, about a second in all for these) while
// the wal-index answers SQLITE_BUSY.
constexpr int kShmMismatchTries = 50;

// The wal-index: "<database>-shm", opened by the rule for companions, its
// dead-man byte held shared while it is open; the first holder (nobody
// holds that byte) truncates it, as SQLite's own VFS does, whoever has the
// database file open. One used by another connection is used only when
// judge_wal_index() finds nothing in the files that proves it another log's
// or another database file's (see wal_index_check.h); its page is compared
// with this database file only where nobody holds the file's lock bytes. A
// refusal comes after a moment's retries (a connection in the middle of
// opening, closing, writing a header or checkpointing shows a passing
// state), and a checkpoint that runs throughout lets it in. A wal-index
// this program may not write is mapped for reading, as SQLite's own VFS
// maps it (SQLite then reads and never writes); one that nobody uses is
// then not opened at all (SQLITE_READONLY_CANTINIT: SQLite reads the log
// itself).
int open_shared_memory(FileState& s) {
  if (s.shm && !s.shm->unlocked) return SQLITE_OK;
  if (!s.folder) return SQLITE_IOERR_SHMOPEN;
  const Folder& folder = *s.folder;
  std::unique_ptr<SharedMemory> shm = std::move(s.shm);
  if (!shm) {
    shm = std::make_unique<SharedMemory>();
    shm->leaf = s.leaf + "-shm";
    Opened o =
        open_companion(folder, shm->leaf, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, Companion::shm, s.fd.get());
    if (o.rc != SQLITE_OK) return SQLITE_CANTOPEN;
    shm->fd = std::move(o.fd);
    shm->read_only = o.read_only;
  }
  const int fd = shm->fd.get();
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShmDeadMan;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return system_error(SQLITE_IOERR_LOCK);
  if (fl.l_type == F_WRLCK) return SQLITE_BUSY;
  const bool used = fl.l_type != F_UNLCK;
  if (used) {
    const int wal_fd = s.wal != nullptr ? s.wal->fd.get() : -1;
    const detail::IndexVerdict verdict =
        detail::judge_wal_index(fd, wal_fd, database_open_elsewhere(s.fd.get()) ? -1 : s.fd.get());
    if (verdict == detail::IndexVerdict::differs || verdict == detail::IndexVerdict::checkpoint_running) {
      if (++s.shm_mismatches < kShmMismatchTries) return SQLITE_BUSY;
      s.shm_mismatches = 0;
      if (verdict == detail::IndexVerdict::differs) {
        refuse(folder, shm->leaf,
               "the wal-index at this name is in use by a program for another log than the one at this database's "
               "name, or another database file (a database renamed or copied here while a program had it open), so "
               "it is not used; end that program, then open the database again",
               EBUSY);
        return SQLITE_CANTOPEN;
      }
    }
  } else if (database_open_elsewhere(s.fd.get()) && !detail::holds_whole_header(fd)) {
    if (++s.shm_mismatches < kShmMismatchTries) return SQLITE_BUSY;
    s.shm_mismatches = 0;
    refuse(folder, shm->leaf,
           "another program has the database open with a wal-index that is no longer at this name (it was "
           "replaced while the database was open), so this one is not used; end the program that has the "
           "database open, then open the database again",
           EBUSY);
    return SQLITE_CANTOPEN;
  }
  s.shm_mismatches = 0;
  if (!used) {
    if (shm->read_only) {
      // Nobody's, and this program may not make it afresh.
      shm->unlocked = true;
      s.shm = std::move(shm);
      return SQLITE_READONLY_CANTINIT;
    }
    // No other connection has it open: what it holds may be stale.
    if (lock_byte_range(fd, F_WRLCK, kShmDeadMan, 1) != 0) {
      return busy_errno(errno) ? SQLITE_BUSY : system_error(SQLITE_IOERR_LOCK);
    }
    if (::ftruncate(fd, 3) != 0) return system_error(SQLITE_IOERR_SHMOPEN);
  }
  if (lock_byte_range(fd, F_RDLCK, kShmDeadMan, 1) != 0) {
    return busy_errno(errno) ? SQLITE_BUSY : system_error(SQLITE_IOERR_LOCK);
  }
  shm->unlocked = false;
  s.shm = std::move(shm);
  return SQLITE_OK;
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  FileState& s = state_of(f);
  *out = nullptr;
  if (int rc = open_shared_memory(s); rc != SQLITE_OK) return rc;
  SharedMemory& shm = *s.shm;
  // As SQLite's own VFS answers for a wal-index mapped for reading.
  const int done = shm.read_only ? SQLITE_READONLY : SQLITE_OK;
  if (shm.region_size == 0) shm.region_size = size;
  if (shm.region_size != size) return SQLITE_IOERR_SHMSIZE;
  const auto index = static_cast<size_t>(region);
  if (index < shm.regions.size() && shm.regions[index] != nullptr) {
    *out = shm.regions[index];
    return done;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const int per_map = page > size ? static_cast<int>(page / size) : 1;
  const int first = region / per_map * per_map;  // the first region of the map that holds `region`
  const off_t start = static_cast<off_t>(first) * size;
  const off_t end = start + static_cast<off_t>(per_map) * size;
  struct stat st {};
  if (::fstat(shm.fd.get(), &st) != 0) return system_error(SQLITE_IOERR_SHMSIZE);
  if (st.st_size < static_cast<off_t>(region + 1) * size) {
    if (!extend || shm.read_only) return done;
    // Every new page written once, so the mapping never meets a hole.
    for (off_t at = st.st_size / 4096 * 4096; at < end; at += 4096) {
      if (at + 4095 < st.st_size) continue;
      if (::pwrite(shm.fd.get(), "", 1, at + 4095) != 1) return system_error(SQLITE_IOERR_SHMSIZE);
    }
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(end - start), shm.read_only ? PROT_READ : PROT_READ | PROT_WRITE,
                   MAP_SHARED, shm.fd.get(), start);
  if (p == MAP_FAILED) return system_error(SQLITE_IOERR_SHMMAP);
  shm.maps.emplace_back(p, static_cast<size_t>(end - start));
  if (shm.regions.size() < static_cast<size_t>(first + per_map)) shm.regions.resize(static_cast<size_t>(first + per_map));
  for (int i = 0; i < per_map; ++i) shm.regions[static_cast<size_t>(first + i)] = static_cast<char*>(p) + i * size;
  *out = shm.regions[index];
  return done;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  FileState& s = state_of(f);
  if (!s.shm) {
    // (A wal-index mapped for reading that nobody uses is locked as it is.)
    if (int rc = open_shared_memory(s); rc != SQLITE_OK && rc != SQLITE_READONLY_CANTINIT) return rc;
    if (!s.shm) return SQLITE_IOERR_SHMLOCK;
  }
  // SQLite asks whether the database moved before it writes in a rollback
  // mode, never in WAL mode: asked here as the writer's lock is taken, so a
  // database renamed or replaced under its connection is written no more
  // (its name may now lead to another program's database, which shares
  // nothing with this connection's log).
  // A copy of it put back at its name is taken as its own (take_back_database).
  // Nor is the log written back into a moved file, which another program
  // may have opened where it went: the checkpointer's lock is busy.
  if ((flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) && (offset == 0 || (offset == 1 && n == 1)) &&
      s.main_db) {
    if (!database_moved(s)) {
      if (!s.kept.leaf.empty() && s.folder) detail::drop_kept_name(*s.folder, s.kept);  // it was put back
    } else if (offset == 1) {
      return SQLITE_BUSY;
    } else if (!take_back_database(s)) {
      refuse_moved(s);
      return SQLITE_READONLY_DBMOVED;
    }
  }
  const short type = (flags & SQLITE_SHM_UNLOCK) ? F_UNLCK : (flags & SQLITE_SHM_SHARED) ? F_RDLCK : F_WRLCK;
  if (type == F_WRLCK && s.shm->read_only) return SQLITE_BUSY;  // as SQLite's own: no write lock on it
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
    // A log's or a journal's name is one SQLite keeps beside its database's
    // file object, which it hands back: whether another connection has the
    // database open is asked of that file.
    FileState* database = nullptr;
    if (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) {
      sqlite3_file* owner = sqlite3_database_file_object(name);
      if (owner != nullptr && owner->pMethods == &kMethods) database = reinterpret_cast<File*>(owner)->state;
    }
    const Folder& in = *named->folder;
    if (in.unnamed) {
      // A kept copy's file: unnamed until it is whole; nothing else is made.
      if (!main_db) {
        refuse(in, named->leaf, "only the copy itself is written here", EPERM);
        return SQLITE_CANTOPEN;
      }
      o.fd = detail::unnamed_file(in.fd.get(), in.mode, in.owned, in.uid, in.gid);
      if (!o.fd) {
        refuse_errno(in, named->leaf, errno);
        return SQLITE_CANTOPEN;
      }
      o.created = true;
    } else {
      o = main_db ? open_database(in, named->leaf, flags)
                  : open_companion(in, named->leaf, flags, kind, database ? database->fd.get() : -1);
    }
    if (o.rc != SQLITE_OK) return o.rc;
    state->main_db = main_db;
    state->sync_folder = (flags & SQLITE_OPEN_CREATE) &&
                         (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL));
    if (flags & SQLITE_OPEN_DELETEONCLOSE) ::unlinkat(named->folder->fd.get(), named->leaf.c_str(), 0);
    if ((flags & SQLITE_OPEN_WAL) && database != nullptr) {
      if (database->wal != nullptr) database->wal->wal_of = nullptr;
      database->wal = state.get();
      state->wal_of = database;
    }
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
  if (!named || named->folder->unnamed) return SQLITE_OK;
  const Folder& folder = *named->folder;
  Probe p = probe(folder.fd.get(), named->leaf);
  // What the open refuses (a link, a FIFO, a folder) at a log's name is
  // refused as SQLite asks after it, before it opens it: SQLite asks
  // whether a journal is there and opens it only when no other connection
  // is writing, so a refusal left to the open would go unseen (a hot
  // journal behind a link is never taken for none, nor a write waited for
  // behind a FIFO).
  if ((p.found == Found::link || p.found == Found::special || p.found == Found::folder) &&
      companion_of(named->leaf) != Companion::other && companion_of(named->leaf) != Companion::shm) {
    refuse_not_a_file(folder, named->leaf, p.found);
    return SQLITE_CANTOPEN;
  }
  const bool present = p.found != Found::absent;
  // As SQLite's own VFS answers: an empty file is not there (an empty
  // "-wal" beside a rollback-mode database leaves it in rollback mode).
  bool answer = present;
  if (answer && flags == SQLITE_ACCESS_EXISTS && (p.found == Found::regular || p.found == Found::other_names) &&
      p.st.st_size == 0) {
    answer = false;
  }
  if (answer && flags == SQLITE_ACCESS_READWRITE) {
    answer = ::faccessat(folder.fd.get(), named->leaf.c_str(), R_OK | W_OK, AT_SYMLINK_NOFOLLOW) == 0;
  }
  *out = answer ? 1 : 0;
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

namespace detail {

int open_unnamed_connection(const Folder& folder, mode_t mode, bool owned, uid_t uid, gid_t gid, sqlite3** db) {
  *db = nullptr;
  auto shared = std::make_shared<Folder>();
  shared->fd = OwnedFd(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!shared->fd) return SQLITE_CANTOPEN;
  shared->path = folder.path;
  shared->unnamed = true;
  shared->mode = mode;
  shared->owned = owned;
  shared->uid = uid;
  shared->gid = gid;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    shared->token = r.next++;
    r.folders.emplace(shared->token, shared);
  }
  // The connection's file holds the folder from its open on.
  const std::string name = std::string(kPrefix) + std::to_string(shared->token) + "/kept";
  refusal.clear();
  return sqlite3_open_v2(name.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_name());
}

}  // namespace detail

int open_memory_connection(int flags, sqlite3** db) {
  refusal.clear();
  return sqlite3_open_v2(":memory:", db, flags, vfs_name());
}

std::string last_refusal() { return refusal; }

std::string last_refused_file() { return refusal.empty() ? std::string() : refused_file; }

std::string last_refused_kept() { return refusal.empty() ? std::string() : refused_kept; }

std::vector<MovedDatabase> take_moved_databases() {
  MovedReports& r = moved_reports();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.pending, {});
}

std::expected<OpenFiles, OpenFilesError> open_files_of(sqlite3* db) {
  OpenFilesAsked asked;
  const int rc = sqlite3_file_control(db, "main", kFileControlOpenFiles, &asked);
  if (rc != SQLITE_OK) {
    if (asked.error.code == SQLITE_OK) asked.error.code = rc;
    return std::unexpected(std::move(asked.error));
  }
  return std::move(asked.files);
}

}  // namespace qor::support::sqlite_vfs
