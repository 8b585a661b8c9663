#pragma once
// What the three parts of the VFS share, and nothing outside them uses:
// sqlite_vfs.cpp (the VFS: opens, reads, writes, locks), wal_index_check.cpp
// (whether a wal-index in use by another connection is this database's) and
// moved_database.cpp (what a connection whose database was moved leaves
// where the user finds it). The lock bytes are SQLite's own, as its unix VFS
// places them, so that connections through either VFS exclude each other.

#include <fcntl.h>
#include <sys/types.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/fs/owned_fd.h"

namespace qor::support::sqlite_vfs {

// A folder named to SQLite (see name_database()), held while a name or a
// connection uses it.
struct Folder {
  OwnedFd fd;                  // the folder (O_DIRECTORY, readable: it can be synced)
  std::filesystem::path path;  // for messages
  std::uint64_t token = 0;     // its number in the names SQLite is given
  // A folder named only for a kept copy (see open_unnamed_connection()):
  // its main database is an unnamed file in the folder, made with `mode`
  // (and `owner` when set), and nothing else is opened in it.
  bool unnamed = false;
  mode_t mode = 0644;
  bool owned = false;
  uid_t uid = 0;
  gid_t gid = 0;
  ~Folder();
};

namespace detail {

// SQLite's lock bytes on the database file.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
// The wal-index's slot locks (the writer's first, the checkpointer's next)
// and its dead-man byte.
constexpr off_t kShmBase = 120;
constexpr off_t kShmWriter = kShmBase;
constexpr off_t kShmCheckpointer = kShmBase + 1;
constexpr off_t kShmDeadMan = kShmBase + 8;

// An open-file-description lock (F_OFD_SETLK) of `type` on `len` bytes from
// `start`; fcntl's answer (errno set when -1).
int lock_byte_range(int fd, short type, off_t start, off_t len);

// Whether another open description holds a lock that conflicts with a write
// lock on those bytes (a failed question counts as held).
bool lock_held_elsewhere(int fd, off_t start, off_t len);

// Whether a connection other than the one that owns `database_fd` holds the
// database file's lock bytes: every connection, of any process and either
// VFS, does while it reads or writes, and in WAL mode while it is open.
bool database_open_elsewhere(int database_fd);

// True when the file `fd` has open is the one at `leaf` of `folder`.
bool name_leads_to(const Folder& folder, const std::string& leaf, int fd);

// An unnamed file (O_TMPFILE) in the folder `dir`, made with `mode` and,
// when `owned`, owner `uid`:`gid` (as SQLite's own VFS makes a companion
// when it runs as root); none (errno set) when it cannot be made.
OwnedFd unnamed_file(int dir, mode_t mode, bool owned, uid_t uid, gid_t gid);

// Gives the unnamed file `fd` the name `leaf` in `dir`; false (errno set,
// EEXIST when the name is taken) when it could not.
bool link_in(int fd, int dir, const std::string& leaf);

// ---- Between the VFS and the keeping of moved databases ----

// The name beside a moved database where what its connection wrote is kept,
// and the empty file made there exclusively as the name was first given
// (none when it could not be made), so that the name stays ours.
struct KeptName {
  std::string leaf;
  OwnedFd placeholder;
};

// A kept name for the database `leaf` of `folder` that nothing has yet:
// "<leaf>.kept-" and eight random hex digits, `leaf` shortened so that the
// whole fits a file name; the empty file made with the mode (and, as root,
// the owner) of the file `database_fd`.
KeptName reserve_kept_name(const Folder& folder, const std::string& leaf, int database_fd);

// Removes the reserved empty file while its name leads to it (the database
// was put back: nothing will be kept), and forgets the name.
void drop_kept_name(const Folder& folder, KeptName& kept);

// True when the files `a` and `b` hold the same bytes (read in pieces).
bool same_contents(int a, int b);

// File controls of this VFS (no opcodes of SQLite's) on a connection's main
// database.
constexpr int kFileControlOpenFiles = 0x51a7f11e;     // OpenFilesAsked*
constexpr int kFileControlHoldMovedLog = 0x51a7f11f;  // MovedLog*: takes the log's writer lock when moved
constexpr int kFileControlReleaseMovedLog = 0x51a7f120;  // ReleaseMovedLog*: lets it go
constexpr int kFileControlDescriptor = 0x51a7f121;    // int*: the database file's descriptor

// What kFileControlHoldMovedLog answers. While `moved`, `folder` and `kept`
// point into the connection's file, good until its close.
struct MovedLog {
  bool moved = false;         // moved, replaced or removed under the connection, in WAL mode
  bool writers_held = false;  // the log's writer lock is held: no commit lands meanwhile
  const Folder* folder = nullptr;
  std::string leaf;           // the database's name in `folder`
  std::string log_leaf;       // its log's
  int database_fd = -1;       // the moved file, as the connection holds it
  KeptName* kept = nullptr;   // the name its refusals gave (leaf "" when none was given)
};

// What kFileControlReleaseMovedLog is told and answers: the log and the
// wal-index are removed when `kept_written` and nothing else uses them;
// then the writer's lock goes when `writers_held`.
struct ReleaseMovedLog {
  bool kept_written = false;
  bool writers_held = false;
  bool log_left = true;  // answered: the log stays at its name
};

// Opens a connection (flags as sqlite3_open_v2) whose main database is an
// unnamed file in the folder of `folder`, made with `mode` (and, when
// `owned`, owner `uid`:`gid`): nothing else is opened in the folder, and no
// name leads to the file until one is given to it (link_in with the
// descriptor kFileControlDescriptor answers). As sqlite3_open_v2: `*db` may
// be set on failure and must then be closed.
int open_unnamed_connection(const Folder& folder, mode_t mode, bool owned, uid_t uid, gid_t gid, sqlite3** db);

}  // namespace detail
}  // namespace qor::support::sqlite_vfs
