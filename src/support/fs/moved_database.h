#pragma once
// What a connection of the VFS (sqlite_vfs.h) whose database file was moved,
// replaced or removed while it was open leaves where the user finds it.
//
// SQLite's own VFS, closing such a connection, writes nothing into the moved
// file and leaves the log at the old name. Ours writes nothing into the
// moved file either: another program may have opened it where it went and
// written it since (its own log, its own checkpoints), and the log at the
// old name was written over what the file held before. Instead, as the
// connection closes, with the log's writer lock held so that no other
// connection commits meanwhile:
// - the database as the connection reads it, log and all, is written beside
//   the old name, at the kept name its refused writes named
//   ("<name>.kept-<8 hex>"), by SQLite's backup into a second connection of
//   this VFS whose file is unnamed until it is whole and synced: page by
//   page through SQLite's page cache, never the whole database in memory,
//   whatever its size. The kept name is reserved as it is first named (an
//   empty file made there exclusively); the copy replaces that file while
//   the name still leads to it. Only when someone replaced it meanwhile
//   (the name no longer leads to our empty file) is another name chosen,
//   and that one is reported here;
// - the log and the wal-index are removed only when the copy was written,
//   no other connection of any process uses them (the wal-index's dead-man
//   byte, the moved file's lock bytes), and only while their names still
//   lead to them. A log another connection uses stays for it: the kept copy
//   put at the database's name beside it reads every row.
// Put at the database's name, the kept copy is the database to go on from.
// A copy that cannot be written (a full disk) leaves no file at the kept
// name, and the log where it was. A kill during the close leaves the empty
// reserved file, and the log where it was: nothing the connection wrote is
// lost, and the next start beside a log with no database says so.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace qor::support::sqlite_vfs {

// To be called just before `db` (a connection of this VFS) is closed: when
// its database file was moved, replaced or removed while it was open (in
// WAL mode), keeps what it holds as above, taking and then letting go of
// the log's writer lock; what was done goes to take_kept_databases().
// Nothing is done for a database at its name, or in a rollback mode (its
// journal never outlives a transaction). Blocks while the copy is written
// (the database's size read and written once).
void settle_moved_database(sqlite3* db);

// What settle_moved_database() kept since the last call: the database's
// path, its kept copy ("" when it could not be written) and its log when it
// was left at its name ("" when removed).
struct KeptDatabase {
  std::string database;
  std::string kept;
  std::string log;
  bool operator==(const KeptDatabase&) const = default;
};
std::vector<KeptDatabase> take_kept_databases();

}  // namespace qor::support::sqlite_vfs
