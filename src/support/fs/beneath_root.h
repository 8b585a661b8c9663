#pragma once
// File work below a root folder that other programs write too (a Unity
// project, a warehouse, a data folder), where a symbolic link planted on the
// way must never carry a write, a rename or a removal outside the root.
//
// A `BeneathDir` is an open folder. Every relative path handed to it is
// resolved one name at a time without following links: on Linux by
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), and where that call is not
// to be had (ENOSYS from an old kernel, EPERM from a sandbox that filters
// system calls) by openat(O_NOFOLLOW | O_DIRECTORY) name by name. The last
// name is then acted on through its folder's descriptor with the *at calls,
// never through a path, so a link in its place is replaced or removed as a
// name, not followed. Paths are relative, "/"-separated; "." names are
// skipped; an absolute path or a ".." name is refused.
//
// Which calls meet what already stands at the last name: open_for_reading
// opens an existing regular file (and nothing else) for reading; open_folder
// and make_folders open existing real folders. No call ever opens an existing
// file for writing: a file is written as a fresh temporary file beside its
// name (created exclusively) that takes the name by a rename, so a file that
// shares its data with names elsewhere (a hard link) keeps its bytes, and a
// link, a FIFO or a device at the name is replaced as a name, never opened.
//
// Failures come back as a `BeneathError`: ELOOP when a symbolic link (or an
// escape from the root) was met, EINVAL for a path that is absolute, empty
// where a name is needed, or climbs with "..", and otherwise the errno of the
// failing call. The message is "<operation> <path>: <strerror text>", the
// path being the root's joined with the relative one. Nothing blocks: files
// are opened O_NONBLOCK and must be regular files, so a FIFO never holds a
// caller. Every function runs on the caller's thread; a `BeneathDir` may be
// used from several threads at once (it only holds a descriptor, and nothing
// reads through that descriptor's own offset).

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/owned_fd.h"
#include "support/fs/root_name.h"

namespace qor::support {

struct BeneathError {
  int error_number = 0;  // ELOOP for a link on the way, EINVAL for a bad path, else the call's errno
  std::string message;   // "<operation> <path>: <strerror text>"
  bool is_link() const { return error_number == ELOOP; }
};

// How a file written by name reaches its name.
struct BeneathWriteOptions {
  mode_t mode = 0644;  // permission bits of the new file (reduced by the umask)
  // fsync the file before it takes its name, and its folder afterwards.
  bool sync = true;
  // Never replace: the finished file takes its name by a hard link, which
  // fails with EEXIST when anything (a file, a folder, a link) holds it.
  bool never_replace = false;
  // The temporary file's name in the target's folder; empty for a fresh
  // ".qor-tmp-<pid>-<n>", whose length never depends on the target's name,
  // so every name the system allows can be written. A given name is created exclusively too, so a
  // leftover under it (a crashed write, a planted link or FIFO) refuses the
  // write with EEXIST and is left where it is. Must be one plain name.
  std::string temporary_name;
  // With a given temporary name: a leftover under it is removed first (as a
  // name: a link or a FIFO there is never opened), so a crashed write does not
  // block the next one. Another taker of the name in between still fails the
  // exclusive create with EEXIST.
  bool remove_leftover = false;
  // A link at the target's own name refuses the write (ELOOP) where it would
  // otherwise be replaced as a name, for stores whose readers must never
  // find a link there replaced behind their back.
  bool refuse_link = false;
};

class BeneathDir;

// A file being written below a folder: a new temporary file beside its
// target that takes the target's name only when finished. Dropped
// unfinished, the temporary file is removed and the target is untouched.
// Movable, not copyable; used from one thread at a time.
class BeneathNewFile {
 public:
  BeneathNewFile(BeneathNewFile&& other) noexcept;
  BeneathNewFile& operator=(BeneathNewFile&& other) noexcept;
  BeneathNewFile(const BeneathNewFile&) = delete;
  BeneathNewFile& operator=(const BeneathNewFile&) = delete;
  ~BeneathNewFile();

  // The temporary file, open for writing (blocking writes); -1 once finished.
  int get() const { return file_.get(); }
  // Writes all of `bytes` (see write_all).
  std::expected<void, BeneathError> write(std::string_view bytes);
  // Ends writing: fsync (when asked), close, then the rename (or, with
  // never_replace, the hard link and the removal of the temporary name, a
  // failure of that removal ignored), then the folder's fsync (when asked).
  // Any failure up to the rename or link removes the temporary file and
  // leaves the target as it was. Once the name is taken the target holds the
  // new file, also when the folder's fsync then fails: that error is still
  // returned, since the new name is then not known to be durable.
  std::expected<void, BeneathError> finish();
  // finish() for callers that keep an errno: 0, or the failing call's errno.
  int close();

 private:
  friend class BeneathDir;
  BeneathNewFile(OwnedFd folder, OwnedFd file, std::string temporary, std::string name, std::filesystem::path path,
                 const BeneathWriteOptions& options);
  void discard();

  OwnedFd folder_;              // the target's folder, where the temporary file lies
  OwnedFd file_;                // the temporary file, open until finish()
  std::string temporary_;       // its name in folder_; empty once it is no longer ours to remove
  std::string name_;            // the target's name in folder_
  std::filesystem::path path_;  // the target's path, for messages
  bool sync_ = true;            // as BeneathWriteOptions::sync
  bool never_replace_ = false;  // as BeneathWriteOptions::never_replace
};

// What a folder entry is, judged without following a link.
enum class BeneathEntryType { folder, regular, link, other };

struct BeneathEntry {
  std::string name;  // the raw bytes of the name
  BeneathEntryType type = BeneathEntryType::other;
};

struct MadeFolder;

class BeneathDir {
 public:
  // Opens the folder `root` names, the one path whose own names the caller
  // vouches for (links in it are followed); nothing else opens a tree (see
  // root_name.h). Fails with the open's errno (ENOTDIR when it is not a
  // folder).
  static std::expected<BeneathDir, BeneathError> open_root(const RootName& root);

  BeneathDir(BeneathDir&&) noexcept = default;
  BeneathDir& operator=(BeneathDir&&) noexcept = default;

  int fd() const { return fd_.get(); }
  // The folder's path, for messages and for callers that must name it.
  const std::filesystem::path& path() const { return path_; }

  // `inside` (a path that lies below this folder's own path by its names,
  // such as a stored path of a file in the tree) as a path relative to this
  // folder, for the calls here: EINVAL when it does not lie below it or
  // climbs with "..". Nothing is opened: what it names is then resolved
  // below this folder, a link on the way refused, as every relative path is.
  std::expected<std::string, BeneathError> below(const std::filesystem::path& inside) const;
  // open_folder(below(inside)).
  std::expected<BeneathDir, BeneathError> open_below(const std::filesystem::path& inside) const;

  // The existing folder `relative` below this one ("" or "." is this folder
  // again). ENOENT when a name is missing, ENOTDIR when one is not a folder.
  std::expected<BeneathDir, BeneathError> open_folder(std::string_view relative) const;

  // As open_folder, creating every missing folder on the way with `mode`.
  std::expected<BeneathDir, BeneathError> make_folders(std::string_view relative, mode_t mode = 0755) const;

  // Opens the regular file `relative` for reading (O_NONBLOCK | O_NOCTTY, so
  // neither a FIFO nor a terminal at the name holds or adopts the caller;
  // then EINVAL for a FIFO, a device, a socket; EISDIR for a folder).
  std::expected<OwnedFd, BeneathError> open_for_reading(std::string_view relative) const;

  // The one call that opens an existing file for writing, for lock files:
  // opens the regular file at the one name `name` of this folder for
  // reading and writing, creating it empty with `mode` when missing, never
  // truncating it. Never through a link (ELOOP) and O_NONBLOCK, so a FIFO
  // never holds the open; anything but a regular file is refused (EISDIR
  // for a folder, ENXIO for a socket, EINVAL for a FIFO or a device). A
  // file that has other names (st_nlink above 1) is opened all the same:
  // its caller may lock it but must not write into it.
  std::expected<OwnedFd, BeneathError> open_lock_file(std::string_view name, mode_t mode = 0644) const;

  // This folder through an open file description of its own (not a
  // duplicate of this one's), for a caller that flock()s the folder: such
  // a lock belongs to the description.
  std::expected<BeneathDir, BeneathError> reopen() const;

  // Starts writing `relative`: a new temporary file in its folder (which
  // must exist), created as `options` say; the name is replaced only by the
  // file's finish() (see BeneathNewFile). Whatever holds the name now is
  // never opened: a file keeps its bytes (other hard links to it with them),
  // and a link, a FIFO or a device is replaced as a name. A folder there
  // fails the finish with EISDIR (or EEXIST with never_replace).
  std::expected<BeneathNewFile, BeneathError> create_file(std::string_view relative,
                                                          const BeneathWriteOptions& options) const;

  // create_file with a fresh temporary name and no fsync: close() on the
  // result moves the written file into place.
  std::expected<BeneathNewFile, BeneathError> open_for_writing(std::string_view relative, mode_t mode = 0644) const;

  // Replaces `relative` with `bytes` atomically: create_file, all bytes
  // written, finish(). The failure story is finish()'s: until the rename the
  // name is untouched; a failed folder fsync after it is reported although
  // the name already holds `bytes`.
  std::expected<void, BeneathError> write_file(std::string_view relative, std::string_view bytes,
                                               const BeneathWriteOptions& options) const;
  std::expected<void, BeneathError> write_file(std::string_view relative, std::string_view bytes,
                                               mode_t mode = 0644, bool sync = true) const;

  // Removes `relative` and everything below it, descending only through real
  // folders (a link is removed as a name). A missing name is success; a link
  // on the way to it is ELOOP, and nothing is removed then.
  std::expected<void, BeneathError> remove_tree(std::string_view relative) const;

  // Removes the one entry `relative`: a file, a link (as a name) or an empty
  // folder (ENOTEMPTY for one with entries). A missing name is success.
  std::expected<void, BeneathError> remove_entry(std::string_view relative) const;

  // Renames `from` to `to`, both below this folder (replacing what rename(2)
  // replaces). The folder of `to` must exist.
  std::expected<void, BeneathError> rename(std::string_view from, std::string_view to) const;

  // The metadata of `relative` itself (a link is reported as a link), or
  // nothing when the last name does not exist. A missing folder on the way
  // is nothing too; a link on the way is ELOOP.
  std::expected<std::optional<struct stat>, BeneathError> status(std::string_view relative) const;

  // The most entries list() takes from one folder unless told fewer: far
  // more than any folder of a tree we act in holds (a Unity project's
  // largest asset folders hold tens of thousands), and a bound on what one
  // folder made by another program or user can cost: about a hundred bytes
  // an entry, so some 100 MiB at most.
  static constexpr std::size_t LIST_ENTRY_LIMIT = 1'000'000;

  // The entries of this folder in listing order, "." and ".." left out.
  // Each call reads the folder through its own fresh descriptor. More than
  // `max_entries` entries is EFBIG: the caller gets no partial listing it
  // could take for the whole. A listing of another program's tree passes
  // the bound that tree needs.
  std::expected<std::vector<BeneathEntry>, BeneathError> list(std::size_t max_entries = LIST_ENTRY_LIMIT) const;

  // Creates the new regular file `relative` for writing (EEXIST when any
  // entry, a link included, stands there already); its folder must exist.
  // For files the caller fills once and names itself, such as downloads.
  std::expected<OwnedFd, BeneathError> create_new(std::string_view relative, mode_t mode = 0600) const;

  // A new file of no name in this folder, open for reading and writing
  // (O_TMPFILE; where the file system lacks it, a fresh ".qor-tmp-" name
  // created exclusively and removed at once). It goes away when closed.
  std::expected<OwnedFd, BeneathError> create_unnamed(mode_t mode = 0600) const;

  // Creates the new folder `relative` (its folder must exist) and opens it:
  // EEXIST when any entry, a link included, stands there already. No call
  // both makes and opens a folder, so it is opened again by its name right
  // after mkdirat, without following a link: a link swapped in between is
  // EEXIST, and so is a folder that holds entries or is not the caller's
  // user's; what the caller gets holds nothing yet. Costs a mkdirat, an open,
  // an fstat and the listing of an empty folder.
  // For folders that must be fresh, such as a new item's or a temporary one,
  // and copies that fill a fresh folder name by name (see create_new).
  std::expected<BeneathDir, BeneathError> make_new_folder(std::string_view relative, mode_t mode = 0755) const;

  // Creates a fresh folder "<prefix>XXXXXX" (six random letters and digits)
  // in this folder as make_new_folder makes one: its name and the folder,
  // open, empty and the caller's user's. A name taken (by an entry that
  // stood there or one swapped in) is tried again with other letters;
  // EEXIST only when a hundred tries all met a taken name. A prefix holding
  // "/" is EINVAL.
  std::expected<MadeFolder, BeneathError> make_unique_folder(std::string_view prefix, mode_t mode = 0700) const;

  // The entry `name` of this folder itself (one plain name: "/", "." and
  // ".." are EINVAL), for walks that list a folder and then visit each entry:
  // one call each, through this folder's descriptor, where a path would cost
  // resolving the folder again.
  // - entry_status: what the entry is (lstat-like; a link is reported as a
  //   link), or the errno (ENOENT when it is gone). With `follow_link`, a
  //   link's target is examined instead (wherever it points; ENOENT for a
  //   broken link): to tell a broken link from a live one, never to open it.
  // - open_entry_for_reading: the regular file `name`, opened as
  //   open_for_reading opens (O_NOFOLLOW | O_NONBLOCK | O_NOCTTY; ELOOP for a
  //   link, EISDIR for a folder, EINVAL for a FIFO, a device or a socket), its
  //   fstat in `status`.
  std::expected<struct stat, BeneathError> entry_status(std::string_view name, bool follow_link = false) const;
  std::expected<OwnedFd, BeneathError> open_entry_for_reading(std::string_view name, struct stat& status) const;
  // - change_entry_mode: gives the entry the permission bits `mode`
  //   (fchmodat with AT_SYMLINK_NOFOLLOW: a link there, even one swapped in
  //   after a look, is refused, never followed); for a folder whose owner
  //   lost the right to open it, which no descriptor of it can change.
  std::expected<void, BeneathError> change_entry_mode(std::string_view name, mode_t mode) const;
  // - entry_link_target: the target text of the link `name` (readlinkat;
  //   EINVAL when it is not a link), never followed. At most 64 KiB.
  std::expected<std::string, BeneathError> entry_link_target(std::string_view name) const;

  // A file written with no name that then takes one, so that no other
  // program can put anything in its place while it is written, and a crash
  // before it is named leaves nothing behind:
  // - create_linkable: a new file of no name in this folder, open for
  //   writing (O_TMPFILE, linkable); nothing where the file system makes no
  //   such files, for the caller to write under a name of its own instead.
  // - link_unnamed: gives `file` (from create_linkable of this folder's file
  //   system) the new name `name` of this folder, never replacing anything
  //   (EEXIST when an entry, a link included, stands there). Linked by the
  //   descriptor itself where the kernel allows it (a privilege, or newer
  //   kernels' leave to the file's opener), else through /proc/self/fd;
  //   ENOENT where neither is to be had.
  std::expected<std::optional<OwnedFd>, BeneathError> create_linkable(mode_t mode = 0600) const;
  std::expected<void, BeneathError> link_unnamed(int file, std::string_view name) const;

 private:
  friend std::expected<BeneathDir, BeneathError> open_folder_followed(const BeneathDir& folder, std::string_view name);
  BeneathDir(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  struct Parent;
  std::expected<Parent, BeneathError> resolve_parent(std::string_view relative, const char* operation) const;
  std::filesystem::path joined(std::string_view relative) const;

  OwnedFd fd_;                  // an open folder (O_DIRECTORY), never -1 once built
  std::filesystem::path path_;  // the path the folder was reached by, for messages
};

// A folder make_unique_folder made: its name in the folder it was made in,
// and the folder itself, open.
struct MadeFolder {
  std::string name;
  BeneathDir folder;
};

// Opens the folder `root` names as open_root does, creating it and its
// missing parents first (the parents by their names as given, as the root's
// own names are the caller's). The name up to its last ".." must already
// resolve to a folder (else ENOENT or ENOTDIR, nothing made): no folder is
// made that the name only passes through.
std::expected<BeneathDir, BeneathError> open_or_make_root(const RootName& root);

// `path` made relative to `root` as "/"-separated text, when it lies below
// `root` by its names alone (no "..", nothing resolved); nothing otherwise.
std::optional<std::string> relative_below(const std::filesystem::path& root, const std::filesystem::path& path);

namespace beneath_testing {
// Forces the name-by-name walk in place of openat2 (true) or restores the
// normal choice (false), so tests run both ways.
void force_component_walk(bool on);
// Makes every openat2 call answer `error_number` without being made, as a
// kernel or a sandbox that refuses it would (0: the real call again). Either
// way the choice between openat2 and the walk is made afresh.
void refuse_openat2_with(int error_number);
// Makes every link of a descriptor by itself (link_unnamed) answer
// `error_number` without being made, as a kernel that refuses it would, so
// that /proc links it (0: the real call again, the choice made afresh).
void refuse_link_by_descriptor_with(int error_number);
// Makes every create_file (and so every write) of a file whose last name is
// `name` fail with `error_number` before anything is made, as a full or
// failing disk would for that one file (an empty name: no such failure).
void fail_writes_named(std::string name, int error_number);
}  // namespace beneath_testing

}  // namespace qor::support
