#pragma once
// Atomic replacement of a whole file, and the new-file steps of a download,
// each below a folder the caller has opened.
//
// A reader of the target sees either the old content or the new content,
// never a mix, also when the process dies or the machine loses power part way:
// the bytes go to a new temporary file in the target's folder, which is
// flushed and fsync'ed, renamed over the target in one step, and then the
// folder itself is fsync'ed so the rename is durable.
//
// This is BeneathDir::write_file (see beneath_root.h), the one routine that
// writes a file by name; the functions here only shape its errors. Temporary
// names are ".qor-tmp-<pid>-<sequence>" (created exclusively, so
// concurrent writers never share one and a link or FIFO planted under one is
// never opened; never longer for a longer target, so a 255-byte name is
// written too; never ending in the target's extension, so folder listings by
// extension do not pick them up). On any failure before the
// rename the temporary file is removed and the target is untouched. Only the
// folder's fsync comes after the rename: when it fails the target already
// holds the new bytes, but the error is still reported, since their
// durability is not assured.
//
// Nothing here takes a path. The folder comes from the caller: a root is
// opened by its path only where its caller names it and vouches for its own
// names (BeneathDir::open_root, or support::open_or_make_root to create it):
// the Creator Companion's settings folder and listing caches in the user's
// data, which that program shares by path; a listing cache file the user's
// settings name; a deployment's download folder in the data folder, whose
// chain is checked to be free of links first. Everything below such a root
// is reached with open_folder / make_folders, no link followed.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"
#include "support/fs/fd_io.h"

namespace qor::support {

struct AtomicWriteOptions {
  // Refuse a target that is itself a symbolic link (checked without following
  // it). When false, a link target is replaced by a regular file; the file the
  // link pointed to is never written.
  bool refuse_symlink_target = false;
  // Permission bits of the new file (reduced by the umask).
  mode_t mode = 0644;
  // Never replace: the flushed temporary file is linked in under the target's
  // name, which fails when anything (a file, a folder, a link) holds that
  // name already. A crash leaves either no target or the whole one.
  bool create_only = false;
};

struct AtomicWriteError {
  enum class Kind {
    target_is_link,  // refuse_symlink_target and the target is a symbolic link
    io,              // a system call failed; error_number holds its errno
    target_exists,   // create_only and the name is taken (error_number EEXIST)
  };
  Kind kind = Kind::io;
  int error_number = 0;  // errno of the failing call (0 for target_is_link)
  std::string message;   // "<operation> <path>: <strerror text>" or
                         // "<path>: target is a symbolic link"
};

// Replaces the content of `relative` below `folder` with `bytes` atomically
// (see above); the target's own folder must exist. Returns nothing on
// success, or the first failure, after removing the temporary file.
std::expected<void, AtomicWriteError> write_file_atomic(const BeneathDir& folder, std::string_view relative,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options = {});

// A file created new and written in place, for a download that must never
// meet an existing file: created with O_CREAT|O_EXCL|O_NOFOLLOW below its
// folder (BeneathDir::create_new, so neither a file nor a link of that name
// is ever opened), open for writing only. Owns its descriptor; close() ends
// writing after an fsync.
class NewFile {
 public:
  // Creates `relative` below `folder`; fails with the errno of the open
  // (EEXIST when the name is taken by anything, a link included; ELOOP for a
  // link on the way).
  static std::expected<NewFile, AtomicWriteError> create(const BeneathDir& folder, std::string_view relative,
                                                         mode_t mode = 0644);
  NewFile(NewFile&& other) noexcept = default;
  NewFile& operator=(NewFile&& other) noexcept = default;
  // Destruction closes the descriptor if still open; the file stays.

  int fd() const { return fd_.get(); }
  // Writes all of `bytes` (retrying interrupted and short writes; a write
  // that takes no byte fails with EIO).
  std::expected<void, AtomicWriteError> write(std::string_view bytes);
  // fsync, then close; the descriptor is closed in every case.
  std::expected<void, AtomicWriteError> sync_and_close();
  // Closes without a flush (after a failure).
  void close();

 private:
  NewFile(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  OwnedFd fd_;                  // open for writing, or -1 once closed
  std::filesystem::path path_;  // for error texts
};

// Gives the file `from` the further name `to`, both below `folder`, with
// linkat(2), never replacing anything already at `to` (EEXIST then), and
// makes the new entry durable by an fsync of `to`'s folder. No name on the
// way to either is followed as a link. `from` keeps its name; the caller
// removes it.
std::expected<void, AtomicWriteError> link_new_name(const BeneathDir& folder, std::string_view from,
                                                    std::string_view to);

}  // namespace qor::support
