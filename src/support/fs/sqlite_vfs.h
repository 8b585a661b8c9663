#pragma once
// SQLite's files below an opened folder: the one way this program hands a
// database to SQLite. Every file SQLite opens for a connection made here (the
// database, its "-wal", "-shm" and "-journal", a super-journal) goes through
// a VFS of ours, registered once under the name "qor-beneath", which opens it
// as one name in the database's folder descriptor, never by a path:
//
// - No link is ever followed (O_NOFOLLOW on the one name; the folder was
//   opened by the caller, see BeneathDir), and a FIFO, a device or a socket
//   is never opened: a name is opened O_PATH first and reopened for I/O only
//   once it is known to be a regular file.
// - The database itself is opened only when it is a regular file of one name.
//   A link, a FIFO, a device, a folder or a file with other names (a hard
//   link, st_nlink > 1) there fails the open with SQLITE_CANTOPEN, and nothing
//   is written. A missing database is created exclusively (with the create
//   flag).
// - The companions SQLite makes and removes itself ("-wal", "-shm",
//   "-journal") are SQLite's own only as a regular file of one name. Anything
//   else at their name is never opened for writing:
//     a link, a FIFO, a device or a socket holds nothing of SQLite's: it
//       counts as absent and is replaced as a name (removed, then a fresh
//       file created exclusively) when SQLite creates the file;
//     a file with other names is replaced as a name too, unless it may hold
//       SQLite's data: a "-wal" or "-journal" that begins with its format's
//       magic number fails with SQLITE_CANTOPEN (its bytes are left as they
//       are), and a "-shm" whose dead-man byte another connection holds
//       fails with SQLITE_BUSY;
//     a folder fails with SQLITE_CANTOPEN.
//   Replacing removes only the name: the file it named keeps its bytes and
//   its other names.
// - SQLite's temporary files (no name: sort spills, statement journals) are
//   anonymous memory files (memfd), never made in a folder.
//
// Locking keeps SQLite's protocol and byte ranges, so connections through
// this VFS and through SQLite's own "unix" VFS exclude each other; the locks
// are open-file-description locks (F_OFD_SETLK), which exclude between two
// connections of one process as between processes. The wal-index is the
// "-shm" file mapped shared, its slot locks OFD locks on the same bytes as
// SQLite's own; the first connection to open it (no other holds its
// dead-man byte) truncates it, as SQLite's own VFS does. Syncs are
// fdatasync; a companion's folder is synced after the file's first sync and
// after its removal when SQLite asks, so WAL mode's durability is SQLite's
// own. Memory-mapped reads (PRAGMA mmap_size) map the database read-only.
//
// Costs: one O_PATH open, one fstat and one reopen per file SQLite opens;
// reads and writes are one pread/pwrite each; locks one fcntl each.

#include <sqlite3.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"

namespace qor::support::sqlite_vfs {

struct Folder;

// A database named below an opened folder, as SQLite is handed it. The
// folder is held (its descriptor duplicated) while this object or any
// connection that opened the name lives.
class DatabaseName {
 public:
  // The plain file name to give sqlite3_open_v2 or ATTACH with this VFS.
  const std::string& name() const { return name_; }
  // The same as a URI ("file:...") with `query` appended ("mode=ro", say).
  std::string uri(std::string_view query) const;

 private:
  friend std::expected<DatabaseName, BeneathError> name_database(const BeneathDir& folder, std::string_view leaf);
  std::shared_ptr<Folder> folder_;
  std::string name_;
};

// Names `leaf` (one name: no "/", not "." or "..") in `folder` for SQLite.
// EINVAL for a name that is not one plain name; the errno of dup otherwise.
std::expected<DatabaseName, BeneathError> name_database(const BeneathDir& folder, std::string_view leaf);

// The VFS's name, registered on first use.
const char* vfs_name();

// sqlite3_open_v2 of `name` through this VFS (`flags` as sqlite3_open_v2
// takes them). On failure `*db` may be set (for its message) and must be
// closed by the caller, as with sqlite3_open_v2; the message then also says
// why the VFS refused a file, when it did.
int open_connection(const DatabaseName& name, int flags, sqlite3** db);

// sqlite3_open_v2 of a database in memory, which touches no file.
int open_memory_connection(int flags, sqlite3** db);

// Why the last open on this thread was refused by the VFS ("" when none
// was): the file and the rule that refused it.
std::string last_refusal();

// True when nothing at all stands at `leaf` in `folder` (not even a link).
bool database_missing(const BeneathDir& folder, std::string_view leaf);

// Creates the database file `leaf` in `folder` holding `image`, only when
// nothing has that name: the bytes go to an unnamed file in the folder, are
// synced, and the file is then linked in under the name, which fails when
// the name was taken meanwhile. A crash leaves no file or the whole one.
// False when nothing was created.
bool create_database_file(const BeneathDir& folder, std::string_view leaf, std::string_view image);

}  // namespace qor::support::sqlite_vfs
