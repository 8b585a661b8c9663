#pragma once
// What stands at a name below a folder named to SQLite, and what of it the
// VFS (sqlite_vfs.h) opens: the database itself, or a companion ("-wal",
// "-journal", "-shm", a super-journal), by the rules the VFS's header
// gives; and why the last refusal on this thread was made. Part of the VFS;
// nothing outside src/support/fs/sqlite_vfs*.cpp uses it.

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "support/fs/owned_fd.h"
#include "support/fs/sqlite_vfs_detail.h"

namespace qor::support::sqlite_vfs::detail {

// Why the VFS last refused a file on this thread ("" after an open it
// allowed), the file that refusal names, the kept copy a refused write to a
// moved database names, and the errno xGetLastError answers (the system
// call that last failed in the VFS on this thread, or after a refusal by
// rule the errno SQLite's own VFS meets there).
extern thread_local std::string refusal;
extern thread_local std::string refused_file;
extern thread_local std::string refused_kept;
extern thread_local int system_errno;

// Refuses `leaf` of `folder`: `why` goes into the message; `error_number`
// is the failed system call's errno, 0 when a rule refused it.
void refuse(const Folder& folder, const std::string& leaf, std::string_view why, int error_number = 0);
void refuse_errno(const Folder& folder, const std::string& leaf, int error_number);

// True for one plain name: not empty, no "/" or NUL, not "." or "..".
bool plain_name(std::string_view leaf);

enum class Found { absent, regular, other_names, link, special, folder, error };

// What stands at a name, looked at without following a link or opening it
// for I/O.
struct Probe {
  Found found = Found::error;
  OwnedFd handle;  // O_PATH, for regular files
  struct stat st {};
  int error_number = 0;
};
Probe probe(int dir, const std::string& leaf);

// Opens for I/O (`access`: O_RDONLY or O_RDWR) the very regular file `p`
// found at `leaf` of `dir`; none (errno set, EAGAIN when the name led
// elsewhere meanwhile) when it cannot.
OwnedFd reopen(const Probe& p, int dir, const std::string& leaf, int access);

enum class Companion { wal, journal, shm, other };
Companion companion_of(std::string_view leaf);

// Refuses what is not a regular file at `leaf` (`found`), with the errno
// SQLite's own VFS meets there.
void refuse_not_a_file(const Folder& folder, const std::string& leaf, Found found);

struct Opened {
  int rc = SQLITE_OK;
  OwnedFd fd;
  bool created = false;
  bool read_only = false;
};

// The database `leaf` of `folder` (`flags` as xOpen gets them): a regular
// file of one name, or created afresh where no log is left at its
// companions' names; refused (the reason in `refusal`) otherwise.
Opened open_database(const Folder& folder, const std::string& leaf, int flags);

// A companion `leaf` of kind `kind` by the header's rule, `database_fd`
// the database file its connection has open (-1 when unknown).
Opened open_companion(const Folder& folder, const std::string& leaf, int flags, Companion kind, int database_fd);

}  // namespace qor::support::sqlite_vfs::detail
