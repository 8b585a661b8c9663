#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fs/fd_io.h"
#include "support/fs/sqlite_vfs.h"
#include "support/fs/sqlite_vfs_detail.h"
#include "support/fs/sqlite_vfs_names.h"

namespace qor::support::sqlite_vfs {

namespace detail {

namespace {

constexpr int kRetries = 8;  // tries when the name changes under an open

}  // namespace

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
// The file the last refusal names.
thread_local std::string refused_file;

// The kept copy a refused write to a moved database names (see refuse_moved).
thread_local std::string refused_kept;

void refuse(const Folder& folder, const std::string& leaf, std::string_view why, int error_number) {
  refused_kept.clear();
  refused_file = (folder.path / leaf).string();
  refusal = refused_file;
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
  } else if (S_ISLNK(p.st.st_mode)) {
    p.found = Found::link;
  } else if (!S_ISREG(p.st.st_mode)) {
    p.found = Found::special;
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

// Refuses what is not a regular file at `leaf`, with the errno SQLite's own
// VFS meets there: it opens every file O_NOFOLLOW (ELOOP for a link) and a
// folder for writing (EISDIR). A FIFO, a device or a socket is never opened
// here; ENXIO stands for it (what opening a socket gives).
void refuse_not_a_file(const Folder& folder, const std::string& leaf, Found found) {
  switch (found) {
    case Found::link: refuse(folder, leaf, "a symbolic link stands at this name; it is not followed", ELOOP); return;
    case Found::folder: refuse(folder, leaf, "a folder stands at this name; it is not opened", EISDIR); return;
    default: refuse(folder, leaf, "not a regular file (a FIFO, a device or a socket); it is not opened", ENXIO);
  }
}

// What a companion is made with, as SQLite's own VFS makes it: the database
// file's mode (whatever the umask), and its owner when the program runs as
// root, so that a companion a run as root leaves is the database owner's to
// write. Taken from the file the connection has open (`database_fd`), else
// from the database's name.
struct MadeAs {
  mode_t mode = 0644;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

MadeAs made_as(int dir, std::string_view companion, int database_fd) {
  MadeAs as;
  struct stat st {};
  bool known = database_fd >= 0 && ::fstat(database_fd, &st) == 0;
  if (!known) {
    const auto dash = companion.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return as;
    const std::string db(companion.substr(0, dash));
    known = ::fstatat(dir, db.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }
  if (!known) return as;
  as.mode = st.st_mode & 0777;
  if (::geteuid() == 0) as.owner.emplace(st.st_uid, st.st_gid);
  return as;
}

// Gives a companion just made what `as` says (the umask may have taken bits
// of its mode away). As with SQLite's own VFS, a failure leaves the file as
// it was made.
void finish_made(int fd, const MadeAs& as) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if ((st.st_mode & 0777) != as.mode) (void)::fchmod(fd, as.mode);
  if (as.owner && (st.st_uid != as.owner->first || st.st_gid != as.owner->second)) {
    (void)!::fchown(fd, as.owner->first, as.owner->second);
  }
}

// An unnamed file in the folder `dir` holding `bytes`, made as `as` says
// (when given; else with mode 0644 less the umask) and synced, so that a
// name given to it later never shows part of it; none (errno set) when a
// step failed.
OwnedFd unnamed_file_holding(int dir, std::string_view bytes) {
  OwnedFd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (!fd) return fd;
  if (write_all(fd.get(), bytes) != 0 || ::fdatasync(fd.get()) != 0) return OwnedFd();
  return fd;
}

// The logs left beside `leaf` that may hold a database's pages: a "-wal"
// with a frame (more than its 32-byte header), a "-journal" that begins with
// its magic number and was written for a database of one page or more
// (bytes 16 to 19, big-endian), anything at those names but a regular file.
// Beside a database that is missing, or empty and open nowhere else, they
// are another database's, or this one's with its file moved away: SQLite
// would read them over a new database (or remove them), so none is made
// over them. A journal of a database that was empty rolls back to empty,
// as a start killed while it made one leaves it.
std::vector<std::string> leftover_logs(int dir, const std::string& leaf) {
  static constexpr unsigned char kJournal[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::vector<std::string> found;
  for (const char* suffix : {"-wal", "-journal"}) {
    const std::string name = leaf + suffix;
    const bool wal = suffix[1] == 'w';
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) found.push_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      found.push_back(name);
    } else if (wal) {
      if (st.st_size > 32) found.push_back(name);
    } else if (st.st_size >= 20) {
      OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      unsigned char head[20] = {};
      if (!fd || ::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
          (std::memcmp(head, kJournal, 8) == 0 && (head[16] | head[17] | head[18] | head[19]) != 0)) {
        found.push_back(name);
      }
    }
  }
  return found;
}

void refuse_leftovers(const Folder& folder, const std::string& leaf, const std::vector<std::string>& names,
                      bool missing) {
  std::string files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) files += " and ";
    files += (folder.path / names[i]).string();
  }
  refuse(folder, leaf,
         std::string(missing ? "the database file is missing" : "the database file is empty") + ", but " + files +
             (names.size() > 1 ? " are left where its logs go" : " is left where its log goes") +
             " and may hold the only copy of its committed data, which SQLite would read over a new database: no "
             "database is made there and nothing is removed; put the database file back beside " +
             (names.size() > 1 ? "them" : "it") + ", or move " + (names.size() > 1 ? "them" : "it") +
             " away, then open the database again",
         EEXIST);
}

// Refuses the database `p` found at `leaf`, which is no regular file of one
// name.
void refuse_database(const Folder& folder, const std::string& leaf, const Probe& p) {
  if (p.found == Found::other_names) {
    refuse(folder, leaf,
           "the database file has other names (a hard link), and writing it would change the file under "
           "those names too, so it is not opened; " +
               std::string(kBreakTheLink),
           EMLINK);
  } else if (p.found == Found::error) {
    refuse_errno(folder, leaf, p.error_number);
  } else {
    refuse_not_a_file(folder, leaf, p.found);
  }
}

// The database itself: a regular file of one name, or created afresh where
// no log is left at its companions' names.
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
        if (const auto left = leftover_logs(dir, leaf); !left.empty()) {
          refuse_leftovers(folder, leaf, left, true);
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
        // An empty file is one SQLite makes afresh, as a missing one (a
        // connection that is making it holds its lock bytes).
        if (p.st.st_size == 0 && !database_open_elsewhere(fd.get())) {
          if (const auto left = leftover_logs(dir, leaf); !left.empty()) {
            refuse_leftovers(folder, leaf, left, false);
            return {SQLITE_CANTOPEN};
          }
        }
        return {SQLITE_OK, std::move(fd), false, !write};
      }
      case Found::other_names:
      case Found::link:
      case Found::special:
      case Found::folder:
      case Found::error: refuse_database(folder, leaf, p); return {SQLITE_CANTOPEN};
    }
  }
  refuse(folder, leaf, "the name kept changing while it was opened");
  return {SQLITE_CANTOPEN};
}


// A companion (-wal, -journal, -shm, a super-journal) by the rule of the
// header: SQLite's own file of one name, created exclusively when absent;
// for a file with other names that holds nothing committed, a fresh file
// in its place when one is opened for writing and no other connection has
// the database open (`database_fd`, -1 when unknown); every other thing at
// the name refused.
Opened open_companion(const Folder& folder, const std::string& leaf, int flags, Companion kind, int database_fd) {
  const int dir = folder.fd.get();
  const bool write = (flags & SQLITE_OPEN_READWRITE) != 0;
  const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
  // A fresh file made exclusively at the name; none when the name was taken
  // meanwhile (tried again).
  const auto fresh = [&]() -> std::optional<Opened> {
    const MadeAs as = made_as(dir, leaf, database_fd);
    OwnedFd fd = create_exclusive(dir, leaf, as.mode);
    if (fd) {
      finish_made(fd.get(), as);
      return Opened{SQLITE_OK, std::move(fd), true, false};
    }
    if (errno == EEXIST) return std::nullopt;
    refuse_errno(folder, leaf, errno);
    return Opened{SQLITE_CANTOPEN};
  };
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    Probe p = probe(dir, leaf);
    switch (p.found) {
      case Found::absent:
        if (!create) {
          refuse_errno(folder, leaf, ENOENT);
          return {SQLITE_CANTOPEN};
        }
        if (auto made = fresh()) return std::move(*made);
        continue;
      case Found::link:
      case Found::special:
      case Found::folder: refuse_not_a_file(folder, leaf, p.found); return {SQLITE_CANTOPEN};
      case Found::error: refuse_errno(folder, leaf, p.error_number); return {SQLITE_CANTOPEN};
      case Found::regular:
      case Found::other_names: break;
    }
    // Reading writes nothing through another name: a file with other names
    // is read as it is (SQLite reads a journal's first bytes to see whether
    // it is hot before it opens it for writing).
    if (p.found == Found::regular || !write) {
      OwnedFd fd = reopen(p, dir, leaf, write ? O_RDWR : O_RDONLY);
      // A file this program may not write is read, as SQLite's own VFS
      // does: SQLite then refuses every write with its read-only error.
      if (!fd && write && (errno == EACCES || errno == EPERM || errno == EROFS)) {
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
    // A file with other names, to be written: never written through.
    if (kind == Companion::other || (kind != Companion::shm && holds_sqlite_header(p, dir, leaf, kind))) {
      refuse(folder, leaf,
             std::string(kind == Companion::wal       ? "the write-ahead log"
                         : kind == Companion::journal ? "the journal"
                                                      : "the file") +
                 " has other names (a hard link) and may hold the database's committed data: writing it would "
                 "change the file under those names too, so it is not opened; " +
                 std::string(kBreakTheLink),
             EMLINK);
      return {SQLITE_CANTOPEN};
    }
    // It may be the very file another connection uses (a name given to it
    // after that connection opened it): never replaced while one has the
    // database open.
    if (database_open_elsewhere(database_fd)) {
      refuse(folder, leaf,
             "the file has other names (a hard link) while another connection has the database open, so it is "
             "neither written nor replaced under that connection; end the program that has the database open (or "
             "remove the file's other name), then open the database again",
             EMLINK);
      return {SQLITE_CANTOPEN};
    }
    // Holds nothing committed (see the header): the name goes to a fresh
    // file; the old file keeps its bytes under its other names.
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      refuse_errno(folder, leaf, errno);
      return {SQLITE_CANTOPEN};
    }
    if (auto made = fresh()) return std::move(*made);
  }
  refuse(folder, leaf, "the name kept changing while it was opened");
  return {SQLITE_CANTOPEN};
}

}  // namespace detail

using detail::Found;
using detail::Probe;
using detail::leftover_logs;
using detail::plain_name;
using detail::probe;
using detail::refusal;
using detail::refuse_database;
using detail::refuse_leftovers;
using detail::refused_file;
using detail::system_errno;
using detail::unnamed_file_holding;
using detail::link_in;

std::string database_refusal(const BeneathDir& folder, std::string_view leaf) {
  if (!plain_name(leaf)) return (folder.path() / std::string(leaf)).string() + ": not one plain name";
  Folder named;
  named.path = folder.path();
  const std::string name(leaf);
  const Probe p = probe(folder.fd(), name);
  if (p.found == Found::regular) return {};
  const std::vector<std::string> left = p.found == Found::absent ? leftover_logs(folder.fd(), name) : std::vector<std::string>();
  if (p.found == Found::absent && left.empty()) return {};
  // The open's own judgement, over a folder that is not held; the thread's
  // last refusal stays as it was.
  const std::string kept = refusal;
  const std::string kept_file = refused_file;
  const int kept_errno = system_errno;
  if (p.found == Found::absent) {
    refuse_leftovers(named, name, left, true);
  } else {
    refuse_database(named, name, p);
  }
  std::string why = std::move(refusal);
  refusal = kept;
  refused_file = kept_file;
  system_errno = kept_errno;
  return why;
}

bool database_missing(const BeneathDir& folder, std::string_view leaf) {
  if (!plain_name(leaf)) return false;
  struct stat st {};
  const std::string name(leaf);
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool create_database_file(const BeneathDir& folder, std::string_view leaf, std::string_view image) {
  if (image.empty() || !plain_name(leaf)) return false;
  // Never laid under a log left at its companions' names (the open then
  // says why).
  if (!leftover_logs(folder.fd(), std::string(leaf)).empty()) return false;
  OwnedFd fd = unnamed_file_holding(folder.fd(), image);
  return fd && link_in(fd.get(), folder.fd(), std::string(leaf));
}

}  // namespace qor::support::sqlite_vfs
