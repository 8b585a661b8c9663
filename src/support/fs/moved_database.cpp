#include "support/fs/moved_database.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "support/fs/sqlite_vfs_detail.h"

namespace qor::support::sqlite_vfs {

namespace detail {

namespace {

constexpr int kNameTries = 8;  // names tried when one is taken

std::string random_kept_leaf(const std::string& leaf) {
  unsigned char random[4] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto now = static_cast<std::uint32_t>(::time(nullptr)) ^ static_cast<std::uint32_t>(::getpid());
    std::memcpy(random, &now, sizeof random);
  }
  constexpr std::string_view kKept = ".kept-";
  constexpr std::size_t kNameMax = 255;
  std::string kept = leaf.substr(0, std::min(leaf.size(), kNameMax - kKept.size() - 8));
  kept += kKept;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char b : random) {
    kept += kHex[b >> 4];
    kept += kHex[b & 15];
  }
  return kept;
}

// The mode and owner a kept copy is made with: the moved file's mode, and
// its owner when this program runs as root, as SQLite's own VFS makes a
// companion.
struct MadeLike {
  mode_t mode = 0644;
  bool owned = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

MadeLike made_like(int database_fd) {
  MadeLike as;
  struct stat st {};
  if (database_fd < 0 || ::fstat(database_fd, &st) != 0) return as;
  as.mode = st.st_mode & 0777;
  if (::geteuid() == 0) {
    as.owned = true;
    as.uid = st.st_uid;
    as.gid = st.st_gid;
  }
  return as;
}

void give(int fd, const MadeLike& as) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if ((st.st_mode & 0777) != as.mode) (void)::fchmod(fd, as.mode);
  if (as.owned && (st.st_uid != as.uid || st.st_gid != as.gid)) (void)!::fchown(fd, as.uid, as.gid);
}

}  // namespace

KeptName reserve_kept_name(const Folder& folder, const std::string& leaf, int database_fd) {
  KeptName kept;
  const MadeLike as = made_like(database_fd);
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    kept.leaf = random_kept_leaf(leaf);
    kept.placeholder = OwnedFd(::openat(folder.fd.get(), kept.leaf.c_str(),
                                        O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, as.mode));
    if (kept.placeholder) {
      give(kept.placeholder.get(), as);
      return kept;
    }
    if (errno != EEXIST) return kept;  // the name is still given: the close may yet write it
  }
  return kept;
}

void drop_kept_name(const Folder& folder, KeptName& kept) {
  struct stat st {};
  if (kept.placeholder && ::fstat(kept.placeholder.get(), &st) == 0 && st.st_size == 0 &&
      name_leads_to(folder, kept.leaf, kept.placeholder.get())) {
    (void)::unlinkat(folder.fd.get(), kept.leaf.c_str(), 0);
  }
  kept.placeholder.close();
  kept.leaf.clear();
}

bool same_contents(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  std::string x(kPiece, '\0'), y(kPiece, '\0');
  for (off_t at = 0; at < sa.st_size;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kPiece), sa.st_size - at));
    if (::pread(a, x.data(), want, at) != static_cast<ssize_t>(want) ||
        ::pread(b, y.data(), want, at) != static_cast<ssize_t>(want) || std::memcmp(x.data(), y.data(), want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

}  // namespace detail

namespace {

using detail::KeptName;
using detail::MovedLog;

struct KeptReports {
  std::mutex mutex;
  std::vector<KeptDatabase> kept;
};

KeptReports& kept_reports() {
  static KeptReports* r = new KeptReports;  // never destroyed: connections may close during static destruction
  return *r;
}

// Gives the whole, synced unnamed file `fd` the kept name: in place of the
// empty file reserved there while the name still leads to it, else (the name
// taken by someone else meanwhile) under another name nothing has. The
// folder is synced once the name is in. False when no name could be given.
bool link_kept_copy(int fd, const Folder& folder, const std::string& leaf, KeptName& kept) {
  const int dir = folder.fd.get();
  if (::fdatasync(fd) != 0) return false;
  struct stat st {};
  if (!kept.leaf.empty() && kept.placeholder && ::fstat(kept.placeholder.get(), &st) == 0 && st.st_size == 0 &&
      detail::name_leads_to(folder, kept.leaf, kept.placeholder.get())) {
    (void)::unlinkat(dir, kept.leaf.c_str(), 0);
  }
  kept.placeholder.close();
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!kept.leaf.empty() && detail::link_in(fd, dir, kept.leaf)) {
      (void)::fsync(dir);
      return true;
    }
    if (!kept.leaf.empty() && errno != EEXIST) return false;
    // Taken: a name of its own, reported where the copy is.
    kept.leaf = detail::random_kept_leaf(leaf);
  }
  return false;
}

// Writes the database as `db` reads it (log and all) into an unnamed file
// beside the moved database, by SQLite's backup, and links it in under the
// kept name: a page at a time through SQLite's page cache, so the whole
// database is never held in memory.
bool write_kept_copy(sqlite3* db, MovedLog& m) {
  struct stat st {};
  if (m.database_fd < 0 || ::fstat(m.database_fd, &st) != 0) return false;
  const bool owned = ::geteuid() == 0;
  sqlite3* copy = nullptr;
  bool written = false;
  if (detail::open_unnamed_connection(*m.folder, st.st_mode & 0777, owned, st.st_uid, st.st_gid, &copy) == SQLITE_OK &&
      // The copy is synced once, whole, before it gets a name: it needs no
      // journal of its own.
      sqlite3_exec(copy, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db, "main")) {
      const int stepped = sqlite3_backup_step(backup, -1);
      written = sqlite3_backup_finish(backup) == SQLITE_OK && stepped == SQLITE_DONE;
    }
    int fd = -1;
    written = written && sqlite3_file_control(copy, "main", detail::kFileControlDescriptor, &fd) == SQLITE_OK &&
              link_kept_copy(fd, *m.folder, m.leaf, *m.kept);
  }
  sqlite3_close_v2(copy);
  return written;
}

}  // namespace

void settle_moved_database(sqlite3* db) {
  MovedLog m;
  if (sqlite3_file_control(db, "main", detail::kFileControlHoldMovedLog, &m) != SQLITE_OK || !m.moved) return;
  if (m.kept->leaf.empty()) *m.kept = detail::reserve_kept_name(*m.folder, m.leaf, m.database_fd);
  detail::ReleaseMovedLog release;
  release.kept_written = write_kept_copy(db, m);
  // No copy (a full disk, an unwritable folder): no empty file is left at
  // the name either; the end line names the log instead.
  if (!release.kept_written) detail::drop_kept_name(*m.folder, *m.kept);
  release.writers_held = m.writers_held;
  (void)sqlite3_file_control(db, "main", detail::kFileControlReleaseMovedLog, &release);
  KeptDatabase k;
  k.database = (m.folder->path / m.leaf).string();
  if (release.kept_written) k.kept = (m.folder->path / m.kept->leaf).string();
  if (release.log_left) k.log = (m.folder->path / m.log_leaf).string();
  KeptReports& r = kept_reports();
  std::lock_guard lock(r.mutex);
  r.kept.push_back(std::move(k));
}

std::vector<KeptDatabase> take_kept_databases() {
  KeptReports& r = kept_reports();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.kept, {});
}

}  // namespace qor::support::sqlite_vfs
