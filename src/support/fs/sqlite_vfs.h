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
//   else at their name is never opened for writing, and never replaced while
//   another connection (of this process or another, through this VFS or
//   SQLite's own) has the database open: such a connection holds the
//   dead-man byte of the wal-index ("<database>-shm") for as long as it is
//   open, and the file at the name may be the very one it writes. So:
//     while another connection has the database open, a companion that is
//       not SQLite's own fails with SQLITE_CANTOPEN, whatever it holds;
//     otherwise, a link, a FIFO, a device or a socket holds nothing of
//       SQLite's: it counts as absent and is replaced as a name (removed,
//       then a fresh file created exclusively) when SQLite creates the file;
//     otherwise, a file with other names is replaced as a name too, unless
//       it may hold the database's data: a "-wal" or "-journal" that begins
//       with its format's magic number fails with SQLITE_CANTOPEN (its bytes
//       are left as they are);
//     a folder fails with SQLITE_CANTOPEN.
//   Replacing removes only the name: the file it named keeps its bytes and
//   its other names. A "-wal" or "-shm" is opened at a connection's first
//   statement, so its refusal fails that statement.
// - Every refusal says, in last_refusal(), which file and why, and for a file
//   with other names what the user can do (copy it to break the link, or
//   end the program that has the database open). None waits: a refusal is
//   final, never SQLITE_BUSY.
// - xAccess answers as SQLite's own VFS does: an empty file does not exist
//   (an empty "-wal" beside a rollback-mode database leaves it in rollback
//   mode). xGetLastError answers the errno of the system call that last
//   failed in the VFS on the calling thread (0 after a refusal by rule), so
//   sqlite3_system_errno() gives the system's error.
// - SQLite's temporary files (no name: sort spills, statement journals, the
//   temporary database of VACUUM) are anonymous memory files (memfd), never
//   made in a folder. SQLite names no database when it opens one, so no
//   folder could be chosen for them. Their memory is the process's (shared
//   memory, not counted in its resident size while unmapped) and lasts
//   while the statement runs: a statement journal holds the pages one
//   statement of a longer transaction changes, a sort spill the rows one
//   statement sorts past SQLite's page cache (CREATE INDEX: the keys of the
//   whole table), VACUUM a whole copy of the database. Nothing in this
//   program runs VACUUM, and its indexes are built by the stores'
//   migrations over the rows they hold, so the bound is the size of the
//   largest table a statement reads; a VACUUM, or an index over a large
//   table, would need a spill to disk first.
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
// own. Memory-mapped reads (PRAGMA mmap_size) map the database read-only;
// the mapping grows when the file is known to have grown, its size kept
// from the connection's own writes and truncates and asked of the kernel
// only when SQLite may find the file changed (a lock taken from none, the
// mapping dropped, xFileSize).
//
// Costs: one O_PATH open, one fstat and one reopen per file SQLite opens
// (a "-wal" also one look at the "-shm"'s dead-man byte when what stands
// at its name is not SQLite's own); reads and writes are one pread/pwrite
// each; locks one fcntl each.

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

// Why the VFS last refused a file on this thread ("" when the last file it
// was asked to open was opened): the file, the rule that refused it and,
// where there is one, what the user can do. Good until the next open
// through the VFS on this thread; read it for a SQLITE_CANTOPEN.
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
