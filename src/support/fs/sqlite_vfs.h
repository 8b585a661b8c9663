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
//   flag), and neither it nor an empty one is given to SQLite while a log
//   stands at a companion's name that may hold pages (a "-wal" with a
//   frame, a hot "-journal" of a database that was not empty, anything
//   there but a regular file): it may hold the only copy of a moved
//   database's committed data, and SQLite would read it over the new
//   database (or remove it).
//   The open is refused, naming the files and what to do, nothing removed.
// - Never weaker than SQLite's own "unix" VFS: where that refuses a file,
//   this one refuses it too, and where that would write through a second
//   name of a file, or replace what may hold committed data, this one does
//   neither. For the companions SQLite makes and removes itself ("-wal",
//   "-shm", "-journal", a super-journal), by what stands at the name:
//     nothing: created exclusively (with the create flag), with the
//       database file's mode (whatever the umask) and, when the program
//       runs as root, its owner, as SQLite's own VFS makes it;
//     a regular file of one name: SQLite's own, used as it is (a hot
//       journal is rolled back, a log's committed frames are read); one
//       this program may not write is opened for reading, as SQLite's own
//       opens it, and SQLite then fails a write with its read-only error;
//     a symbolic link (to anything, or to nothing), a FIFO, a device, a
//       socket or a folder: refused with SQLITE_CANTOPEN, never opened,
//       followed or replaced (SQLite's own refuses a link and a folder too:
//       it opens every file O_NOFOLLOW; a FIFO fails it with an I/O error),
//       and at a log's name already as SQLite asks whether the log is
//       there, which it does where it would not open it (another
//       connection writing);
//     a file with other names (a hard link): read as it is when SQLite only
//       reads it; never written. Opened for writing it is refused when it
//       may hold committed data (a "-wal" or "-journal" that begins with its
//       format's magic number, a super-journal), and when another connection
//       has the database open (it may be that connection's very file); else
//       it is replaced as a name: the name is removed and a fresh file
//       created exclusively, the old file keeping its bytes under its other
//       names. Nothing committed can be in what is replaced: SQLite reads no
//       frame of a log whose header it does not recognise, rolls back no
//       journal without its magic number, and rebuilds a wal-index from the
//       log when its first user opens it.
//   Whether another connection has the database open is asked of the
//   database file itself (an open description SQLite hands back for the
//   log and the journal, the connection's own for the wal-index), which no
//   rename of a companion changes: every connection, of any process and
//   through either VFS, holds a lock on the database's lock bytes while it
//   reads or writes, and in WAL mode for as long as it is open.
// - The wal-index is used only when what the files hold does not prove it
//   another's (wal_index_check.h): one in use by another connection must
//   carry the salts of the log at this database's name, and, where nobody
//   holds this database file's lock bytes, the last frame written back must
//   read the same in this file; one nobody uses while another connection
//   has the database open must hold a whole header (a live one does). Who
//   holds what, of which user, in which pid namespace, with how many other
//   databases open, is never asked. A refusal comes after a moment's
//   retries (a connection in the middle of opening, closing, writing a
//   header or checkpointing shows a passing state). What the files cannot
//   tell is let in, as SQLite's own VFS lets it in, and is the work of
//   whoever put a file in the data folder: a wal-index with no frame
//   (another database's renamed here would hide this log's frames), and,
//   before anything was written back, a database file put at the name
//   under a running connection (read with that connection's log).
//   Nor is the wal-index removed under another connection as the last
//   connection of this VFS closes.
// - A database file moved, replaced or removed while its connection has it
//   open is written no more: SQLite asks SQLITE_FCNTL_HAS_MOVED before it
//   writes in a rollback mode, and in WAL mode the VFS asks the same as
//   the writer's lock is taken, failing the write with
//   SQLITE_READONLY_DBMOVED (the reason in last_refusal(), the database in
//   take_moved_databases()), and as the checkpointer's lock is taken,
//   which is then busy: nothing is written back into a moved file, which
//   another program may have opened where it went. Put back at its name
//   (renamed back, or a copy holding byte for byte what the connection's
//   file holds, of one name, that nobody has open, while no other
//   connection uses the log), it is written again: the copy is taken as
//   the connection's file, its locks taken as the connection holds them.
//   What it wrote is kept beside its old name when it closes
//   (moved_database.h), at the name the refusal gave.
// - xAccess answers of the name itself, never following a link (SQLite's
//   own follows one): a link, a FIFO, a folder or any other entry the open
//   refuses at a "-wal" or "-journal" name is refused there and then, with
//   its own message, since SQLite often asks after a log without opening it
//   (a hot journal behind a link is never taken for none, nor a writer
//   waited for behind a FIFO); elsewhere such an entry is there, so that
//   SQLite meets the refusal when it opens it. As in SQLite's own, an empty
//   regular file is not there (an empty "-wal" beside a rollback-mode
//   database leaves it in rollback mode).
//   xGetLastError answers the errno of the system call that last
//   failed in the VFS on the calling thread, and after a refusal by rule
//   the errno SQLite's own VFS meets in that case (ELOOP for a link,
//   EISDIR for a folder; ENXIO for a FIFO, a device or a socket, EMLINK
//   for a file with other names and EBUSY for a wal-index that does not
//   agree with the database, where SQLite's own fails otherwise or not at
//   all), so sqlite3_system_errno() gives the system's error.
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
// (a file with other names also one look at the database's locks); the
// wal-index's first map one look at the database's locks; reads and
// writes are one pread/pwrite each; locks one fcntl each, the writer's and
// the checkpointer's lock in WAL mode also one fstat and one fstatat. A
// database made afresh costs one fstatat per log name; a wal-index in use
// by another connection one read of its header and the log's, and where
// nobody holds the database file's lock bytes a page of each; closing a
// connection one file control and one fstat and fstatat (a moved
// database's close a copy of the whole database, a page at a time; a copy
// put back one read of both files).

#include <sqlite3.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/fs/moved_database.h"

namespace qor::support::sqlite_vfs {

struct Folder;

// A database named below an opened folder, as SQLite is handed it. The
// folder is held (its descriptor duplicated) while this object or any
// connection that opened the name lives.
class DatabaseName {
 public:
  // The plain file name to give sqlite3_open_v2 or ATTACH with this VFS.
  const std::string& name() const { return name_; }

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

// Fresh open descriptions, for reading and writing, of the files the main
// database of `db` (a connection of this VFS) uses now: the database file,
// its "-wal" and its "-shm" (the last two empty while not open: a database
// not in WAL mode, or before its first statement). Locks taken on them are
// on the files themselves, whatever names lead to them; SQLite's own locks
// lie on other bytes. On failure: an SQLite error code, and for a file that
// cannot be opened again (one this program may not write: left by a run
// as another user) that file's path and the system's errno.
struct OpenFiles {
  OwnedFd database;
  OwnedFd wal;
  OwnedFd shm;
};
struct OpenFilesError {
  int code = SQLITE_OK;
  int error_number = 0;  // 0 when no file failed to open
  std::string file;      // "" when no file failed to open
};
std::expected<OpenFiles, OpenFilesError> open_files_of(sqlite3* db);

// The file the last refusal on this thread names ("" when there was none).
std::string last_refused_file();

// The kept copy the last refusal on this thread names: for a write
// refused because the database was moved, where what its connection wrote
// is kept as it closes (see settle_moved_database(), moved_database.h);
// "" otherwise.
std::string last_refused_kept();

// A database found moved, replaced or removed under a connection of this
// VFS (a write refused, see above): its path, and where what its
// connection wrote is kept as it closes.
struct MovedDatabase {
  std::string database;
  std::string kept;
  bool operator==(const MovedDatabase&) const = default;
};

// The databases found so since the last call, each named once in the
// process's life.
std::vector<MovedDatabase> take_moved_databases();

// Why opening `leaf` of `folder` as a database through this VFS would be
// refused, in the words of last_refusal() ("" when it would be opened, or
// created when missing): what stands at the name judged as an open judges
// it, nothing opened or made.
std::string database_refusal(const BeneathDir& folder, std::string_view leaf);

// True when nothing at all stands at `leaf` in `folder` (not even a link).
bool database_missing(const BeneathDir& folder, std::string_view leaf);

// Creates the database file `leaf` in `folder` holding `image`, only when
// nothing has that name: the bytes go to an unnamed file in the folder, are
// synced, and the file is then linked in under the name, which fails when
// the name was taken meanwhile. A crash leaves no file or the whole one.
// False when nothing was created.
bool create_database_file(const BeneathDir& folder, std::string_view leaf, std::string_view image);

}  // namespace qor::support::sqlite_vfs
