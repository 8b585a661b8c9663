#pragma once
// Whether a wal-index ("-shm") that another connection uses is the one of
// this database, judged only by what the files hold, never by who has which
// file open: so the answer is the same for a program of any user, in any pid
// namespace, holding any number of databases. Part of the VFS
// (sqlite_vfs.h); asked as a connection first maps a wal-index another
// connection holds.
//
// What the files prove:
// - The log: a wal-index with frames carries the salts of the log it serves
//   (bytes 16 to 23 of that log's header). One whose salts are not those of
//   the log at this database's name serves another log: it differs.
// - The database: the frames up to the last one written back are in the
//   database the log was written with, so that frame's page reads the same
//   in the log and in that database file. Where it reads otherwise in the
//   file at this database's name, the file is another (a copy from before
//   the last write-back, another database): it differs. Asked only where
//   nobody holds this database file's lock bytes (with a holder, the file is
//   the one in use), and not while a checkpoint runs (it may be writing a
//   newer version of that page): the caller asks again.
//
// What the files cannot tell, and is let in, as SQLite's own VFS lets it in:
// - a wal-index with no frame (a log emptied or restarted by a checkpoint,
//   a header not yet written): whatever log it served, it serves none now;
//   another database's renamed here would hide the frames of the log at
//   this name, as it would from SQLite's own VFS;
// - with nothing written back yet, a copy of the log's database put at the
//   name: it holds what the log was written over, and reads what the log's
//   own database reads.
// A wal-index that nobody uses is stale: it is rebuilt from the log by its
// first user, as SQLite's own VFS rebuilds it. But while another connection
// has the database open, it is that connection's live wal-index, whose
// header is whole: one without a whole header (garbage, a file made afresh)
// was put at the name under that connection, which goes on with its own,
// and is not used (SQLite's own would rebuild it, and the two connections
// would each write the log by a wal-index of their own).
// A wal-index renamed over this one's under a running program is the work
// of whoever renamed a file into the data folder, as a forged record is.

namespace qor::support::sqlite_vfs::detail {

enum class IndexVerdict {
  agrees,              // it serves the log at this name (and this file, where asked)
  differs,             // what the files hold proves it is another log's or another file's
  cannot_tell,         // no frame, or a header half written: let in, as SQLite's own does
  checkpoint_running,  // ask again once the checkpointer has let go
};

// Judges the wal-index `shm_fd` (in use by another connection) against the
// log `wal_fd` at this database's name (-1 when not open: cannot_tell) and,
// when `database_fd` is not -1, against that database file. Reads two
// headers, and for the database a frame's header and a page of each file;
// changes nothing.
IndexVerdict judge_wal_index(int shm_fd, int wal_fd, int database_fd);

// Whether the wal-index `shm_fd` holds a whole header (both copies equal,
// SQLite's version, the init byte set, its checksum right), as a live one
// does.
bool holds_whole_header(int shm_fd);

}  // namespace qor::support::sqlite_vfs::detail
