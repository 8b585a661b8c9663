#pragma once
// Named mutexes: one process (or one holder inside a process) at a time holds
// a name. A name is a file in a folder private to the user, held through
// flock() on its own open file description, so a second open in the same
// process waits like another process would. The lock goes with the
// descriptor: a holder that dies releases it.
//
// A Windows "Local\" name is per user session, and no other user may hold
// one of ours: the folder is the user's own ($XDG_RUNTIME_DIR, else a folder
// in the user's data), made with mode 0700, and refused when another user
// owns it or others may write in it. A name's file (mode 0600) is held by
// the rule of platform::NameLock: flock() of the file at the name, with the
// folder's flock shared among the holders of all names. A file there that
// has other names is locked, never written, and loses the name to a fresh
// file; a link, a FIFO or a socket there loses it only while no name of the
// folder is held (until then the name stays busy).
//
// The file is never removed (removing it would let a waiter lock an unlinked
// file while a newcomer locks a fresh one) and holds nothing.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.h"
#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::platform {

struct NamedMutexError {
  enum class Kind {
    timed_out,  // another holder kept the name for the whole wait
    io,         // the folder or file could not be made, opened or locked
  };
  Kind kind = Kind::io;
  std::string message;  // "timed out after N ms", or the operating system's text
};

// The folder of the names as the configuration gives it (a folder a caller's
// settings or environment name, or the user's folder below): its parent is
// the root the configuration names, opened (made when missing) as roots are;
// the folder's own last name is resolved below it, so a link in its place is
// refused.
struct NamedMutexFolder {
  support::RootName parent;  // the runtime or data folder, as configured or recorded
  std::string name;          // one plain name below it
  std::string string() const { return (parent.path() / name).string(); }
};
// The folder `configured` names: its last name (trailing separators and "."
// names not counted) below the folder that holds it.
NamedMutexFolder named_mutex_folder_at(const support::ConfiguredText& configured);

// The user's folder: "qor-named-mutexes" in $XDG_RUNTIME_DIR, else in
// $XDG_DATA_HOME, else in ~/.local/share ($HOME, else the account's home as
// the system records it), else "/nonexistent/qor-named-mutexes"; a variable
// (or the record) counts only when it holds an absolute path. Read from this
// process's environment (in test builds $QOR_TEST_NAMED_MUTEX_FOLDER, when
// absolute, is the folder).
NamedMutexFolder default_named_mutex_folder();
// The same from given values (none: the variable is unset); only the
// account's record is read, when no variable counts.
NamedMutexFolder named_mutex_folder_for(const std::optional<support::ConfiguredText>& runtime_dir,
                                        const std::optional<support::ConfiguredText>& data_home,
                                        const std::optional<support::ConfiguredText>& home);

// Opens the file `file_name` of the private folder `folder` for reading and
// writing, creating it with mode 0600 (and the folder with mode 0700, its
// parents as needed): refused when the folder is a link, is owned by another
// user or is writable by group or others, or when the file is a link, not
// a regular file, or has other names (a hard link would be written through).
// For records kept beside a held name (a lock's owner record), never for
// the lock's own file. The descriptor is close-on-exec; the caller owns it.
std::expected<int, NamedMutexError> open_private_file(const NamedMutexFolder& folder, std::string_view file_name);

// The file name that stands for `name`: ASCII letters, digits, "-", "." and
// "_" kept, every other byte written as "%XX" (upper-case hexadecimal), so
// distinct names never share a file. Pure.
std::string named_mutex_file_name(std::string_view name);

class NamedMutex {
 public:
  // Opens (creating when missing) the file for `name` in `folder` (created
  // when missing) and waits up to `wait` for the exclusive hold, polling.
  // A zero wait tries once.
  static std::expected<NamedMutex, NamedMutexError> acquire(
      std::string_view name, std::chrono::milliseconds wait,
      const NamedMutexFolder& folder = default_named_mutex_folder());

  NamedMutex(NamedMutex&& other) noexcept = default;
  NamedMutex& operator=(NamedMutex&& other) noexcept = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Closing the descriptor releases the hold.
  ~NamedMutex() = default;

 private:
  explicit NamedMutex(NameLock lock) : lock_(std::move(lock)) {}
  NameLock lock_;  // holding the name while held
};

}  // namespace qor::platform
