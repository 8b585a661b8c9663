#include "support/fs/beneath_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <random>
#include <cstring>
#include <utility>

#include "support/fs/fd_io.h"

namespace qor::support {

namespace fs = std::filesystem;

namespace {

// 0: not yet known, 1: openat2 works, 2: it cannot be had here.
std::atomic<int> g_openat2_state{0};
std::atomic<bool> g_force_walk{false};
std::atomic<int> g_refuse_openat2{0};  // a test's stand-in answer of openat2, 0 for none
std::atomic<unsigned long long> g_beneath_temp_sequence{0};
// A test's file name whose writes fail, and with which errno.
std::atomic<bool> g_failing_write_armed{false};
std::mutex g_failing_write_mutex;
std::string g_failing_write_name;
int g_failing_write_error = 0;

int failing_write_error(const std::string& name) {
  if (!g_failing_write_armed.load()) return 0;
  const std::lock_guard lock(g_failing_write_mutex);
  return name == g_failing_write_name ? g_failing_write_error : 0;
}

BeneathError beneath_error(const char* operation, const fs::path& path, int error_number) {
  return BeneathError{error_number, std::string(operation) + " " + path.string() + ": " + std::strerror(error_number)};
}

// A fresh file of a fixed-length name in `folder`, created exclusively with
// `flags` (which hold O_CREAT | O_EXCL): short, so a name of 255 bytes still
// has room for its temporary sibling, and with a leading dot, which keeps
// listings by extension clear. A leftover of a crashed writer with the same
// pid may hold a name; the next number is tried then. -1 with errno set.
int create_temporary(int folder, int flags, mode_t mode, std::string& name) {
  const std::string base = ".qor-tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = base + std::to_string(g_beneath_temp_sequence.fetch_add(1));
    const int fd = ::openat(folder, name.c_str(), flags, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The names of a relative path, "." and empty names dropped; nothing for an
// absolute path or one with a ".." name.
std::optional<std::vector<std::string_view>> split_names(std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  std::vector<std::string_view> names;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    names.push_back(name);
  }
  return names;
}

std::string join_names(const std::vector<std::string_view>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += names[i];
  }
  return out;
}

// One name below `dir_fd`, as a folder, never followed when it is a link.
// A folder passed on the way (`on_the_way`) is opened O_PATH, which needs
// only search permission, as a path lookup (and openat2) does; the folder
// a caller acts in is opened for reading.
int open_one_folder(int dir_fd, const std::string& name, bool on_the_way = false) {
  const int access = on_the_way ? O_PATH : O_RDONLY;
  const int fd = ::openat(dir_fd, name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // Some kernels answer ENOTDIR rather than ELOOP for a link with O_DIRECTORY.
  if (errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return -1;
}

bool openat2_usable() {
  if (g_force_walk.load()) return false;
  return g_openat2_state.load() != 2;
}

// The folder `names[0..count)` below `dir_fd`, resolved without links; -1
// with errno set on failure. The kernel takes a path shorter than PATH_MAX
// in one call: a longer one (a tree nested thousands deep) is resolved a
// piece at a time, each piece below the folder the one before it opened, so
// that no depth is out of reach.
int open_folder_names(int dir_fd, const std::vector<std::string_view>& names, std::size_t count) {
  if (count == 0) return ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  std::size_t begin = 0;  // the names before it are resolved, to `reached`
  OwnedFd reached;        // none while at dir_fd
  const auto from = [&] { return reached.get() >= 0 ? reached.get() : dir_fd; };
  if (openat2_usable()) {
    while (begin < count) {
      std::size_t end = begin + 1;
      std::size_t length = names[begin].size();
      while (end < count && length + 1 + names[end].size() < PATH_MAX) length += 1 + names[end++].size();
      const std::vector<std::string_view> piece(names.begin() + static_cast<std::ptrdiff_t>(begin),
                                                names.begin() + static_cast<std::ptrdiff_t>(end));
      open_how how{};
      // A folder passed on the way needs only search permission, as in a
      // lookup of the whole path.
      how.flags = (end < count ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const std::string joined = join_names(piece, piece.size());
      const int refused = g_refuse_openat2.load();
      const long fd =
          refused != 0 ? (errno = refused, -1L) : ::syscall(SYS_openat2, from(), joined.c_str(), &how, sizeof how);
      if (fd >= 0) {
        g_openat2_state.store(1);
        reached = OwnedFd(static_cast<int>(fd));
        begin = end;
        continue;
      }
      // An old kernel lacks the call; a sandbox that filters system calls
      // refuses it with EPERM. Both leave the walk below, for good.
      if (errno != ENOSYS && !(errno == EPERM && g_openat2_state.load() != 1)) {
        // An escape from the root can only come from a link here: ".." and
        // absolute paths are refused before.
        if (errno == EXDEV) errno = ELOOP;
        return -1;
      }
      g_openat2_state.store(2);
      break;
    }
    if (begin == count) return reached.release();
  }
  int current = ::fcntl(from(), F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  for (std::size_t i = begin; i < count; ++i) {
    const int next = open_one_folder(current, std::string(names[i]), i + 1 < count);
    const int saved = errno;
    ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
  }
  return current;
}

BeneathEntryType type_at(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return BeneathEntryType::folder;
    case DT_REG: return BeneathEntryType::regular;
    case DT_LNK: return BeneathEntryType::link;
    case DT_UNKNOWN: break;
    default: return BeneathEntryType::other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return BeneathEntryType::other;
  if (S_ISDIR(st.st_mode)) return BeneathEntryType::folder;
  if (S_ISREG(st.st_mode)) return BeneathEntryType::regular;
  if (S_ISLNK(st.st_mode)) return BeneathEntryType::link;
  return BeneathEntryType::other;
}

// The entries of the open folder `dir_fd` (which stays open), or an errno:
// EFBIG past `max_entries`. The folder is opened afresh as "." below it: a
// duplicated descriptor would share its read offset with every other
// listing of the same folder object.
std::expected<std::vector<BeneathEntry>, int> list_fd(int dir_fd,
                                                      std::size_t max_entries = BeneathDir::LIST_ENTRY_LIMIT) {
  const int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<BeneathEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return std::unexpected(error);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entries.size() == max_entries) {
      ::closedir(dir);
      return std::unexpected(EFBIG);
    }
    entries.push_back(BeneathEntry{std::string(name), type_at(dir_fd, entry->d_name, entry->d_type)});
  }
}

// 1 when the open folder `dir_fd` holds no entry but "." and "..", 0 when it
// holds one, -1 with errno set on a failure. The entries are read through
// `dir_fd` itself, which leaves its offset at the end: only for a descriptor
// no one lists through (list_fd lists through a fresh one of its own).
int holds_nothing(int dir_fd) {
  alignas(dirent64) char buffer[2048];
  for (;;) {
    const ssize_t got = ::getdents64(dir_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return 1;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return 0;
      at += entry->d_reclen;
    }
  }
}

// Empties the open folder `dir_fd`, descending only through real folders.
// The failing call's errno, else 0; `where` names the failing entry.
// However deep the tree, one folder below `dir_fd` is held open at a time:
// the walk climbs back by "..", which must be the very folder it came down
// from (ESTALE when the folder was moved meanwhile, and nothing more of that
// tree is removed).
int empty_folder(int dir_fd, const fs::path& path, fs::path& where) {
  struct Level {
    std::string name;  // below the level before it ("" for `dir_fd`)
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<BeneathEntry> entries;
    std::size_t next = 0;  // the first entry not yet removed
  };
  std::vector<Level> way;
  OwnedFd current;  // way.back()'s folder, once below `dir_fd`
  const auto at_fd = [&] { return way.size() == 1 ? dir_fd : current.get(); };
  const auto failed = [&](std::string_view name, int error) {
    where = path;
    for (std::size_t i = 1; i < way.size(); ++i) where /= way[i].name;
    if (!name.empty()) where /= name;
    return error;
  };
  const auto enter = [&](int fd, std::string name) -> int {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    auto entries = list_fd(fd);
    if (!entries) return entries.error();
    way.push_back(Level{std::move(name), st.st_dev, st.st_ino, std::move(*entries)});
    return 0;
  };
  if (const int error = enter(dir_fd, ""); error != 0) return failed("", error);
  while (!way.empty()) {
    Level& at = way.back();
    if (at.next < at.entries.size()) {
      const BeneathEntry entry = at.entries[at.next++];
      if (entry.type != BeneathEntryType::folder) {
        if (::unlinkat(at_fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) return failed(entry.name, errno);
        continue;
      }
      OwnedFd child(open_one_folder(at_fd(), entry.name));
      if (child.get() < 0) return failed(entry.name, errno);
      if (const int error = enter(child.get(), entry.name); error != 0) return failed(entry.name, error);
      current = std::move(child);
      continue;
    }
    if (way.size() == 1) return 0;
    const std::string emptied = std::move(at.name);
    way.pop_back();
    if (way.size() == 1) {
      current = OwnedFd();
    } else {
      OwnedFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (parent.get() < 0) return failed("", errno);
      struct stat st {};
      if (::fstat(parent.get(), &st) != 0) return failed("", errno);
      if (st.st_dev != way.back().device || st.st_ino != way.back().inode) return failed("", ESTALE);
      current = std::move(parent);
    }
    if (::unlinkat(at_fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed(emptied, errno);
  }
  return 0;
}

}  // namespace

// The folder holding a path's last name, and that name. For a name at the
// top the folder is this BeneathDir's own descriptor, used for the call
// alone; a folder below it is opened for the call.
struct BeneathDir::Parent {
  OwnedFd opened;  // the folder below the top, else none
  int folder;      // `opened`, or the BeneathDir's own descriptor
  std::string name;
  // A descriptor of the folder that outlives the call (-1 with errno set).
  OwnedFd keep() { return opened.get() >= 0 ? std::move(opened) : OwnedFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)); }
};

fs::path BeneathDir::joined(std::string_view relative) const {
  return relative.empty() ? path_ : path_ / fs::path(std::string(relative));
}

std::expected<BeneathDir, BeneathError> BeneathDir::open_root(const RootName& name) {
  const fs::path& root = name.path();
  OwnedFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(beneath_error("open folder", root, errno));
  return BeneathDir(std::move(fd), root);
}

std::expected<std::string, BeneathError> BeneathDir::below(const fs::path& inside) const {
  auto relative = relative_below(path_.lexically_normal(), inside.lexically_normal());
  if (!relative) return std::unexpected(beneath_error("find below the tree", inside, EINVAL));
  return std::move(*relative);
}

std::expected<BeneathDir, BeneathError> BeneathDir::open_below(const fs::path& inside) const {
  auto relative = below(inside);
  if (!relative) return std::unexpected(std::move(relative.error()));
  return open_folder(*relative);
}

std::expected<BeneathDir::Parent, BeneathError> BeneathDir::resolve_parent(std::string_view relative,
                                                                           const char* operation) const {
  auto names = split_names(relative);
  if (!names || names->empty()) return std::unexpected(beneath_error(operation, joined(relative), EINVAL));
  if (names->size() == 1) return Parent{OwnedFd(), fd(), std::string(names->back())};
  OwnedFd folder(open_folder_names(fd(), *names, names->size() - 1));
  if (folder.get() < 0) return std::unexpected(beneath_error(operation, joined(relative), errno));
  const int opened = folder.get();
  return Parent{std::move(folder), opened, std::string(names->back())};
}

std::expected<BeneathDir, BeneathError> BeneathDir::open_folder(std::string_view relative) const {
  auto names = split_names(relative);
  if (!names) return std::unexpected(beneath_error("open folder", joined(relative), EINVAL));
  OwnedFd folder(open_folder_names(fd(), *names, names->size()));
  if (folder.get() < 0) return std::unexpected(beneath_error("open folder", joined(relative), errno));
  return BeneathDir(std::move(folder), joined(relative));
}

std::expected<BeneathDir, BeneathError> BeneathDir::make_folders(std::string_view relative, mode_t mode) const {
  auto names = split_names(relative);
  if (!names) return std::unexpected(beneath_error("create folder", joined(relative), EINVAL));
  // The usual case, every folder there already, costs one call.
  if (OwnedFd whole(open_folder_names(fd(), *names, names->size())); whole.get() >= 0) {
    return BeneathDir(std::move(whole), joined(relative));
  } else if (errno != ENOENT) {
    return std::unexpected(beneath_error("create folder", joined(relative), errno));
  }
  OwnedFd current(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(beneath_error("create folder", joined(relative), errno));
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string name((*names)[i]);
    if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(beneath_error("create folder", joined(relative), errno));
    OwnedFd next(open_one_folder(current.get(), name, i + 1 < names->size()));
    if (next.get() < 0) return std::unexpected(beneath_error("create folder", joined(relative), errno));
    current = std::move(next);
  }
  return BeneathDir(std::move(current), joined(relative));
}

std::expected<OwnedFd, BeneathError> BeneathDir::open_for_reading(std::string_view relative) const {
  auto parent = resolve_parent(relative, "open");
  if (!parent) return std::unexpected(std::move(parent.error()));
  OwnedFd file(::openat(parent->folder, parent->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(beneath_error("open", joined(relative), errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(beneath_error("examine", joined(relative), errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(beneath_error("open", joined(relative), EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(beneath_error("open", joined(relative), EINVAL));
  return file;
}

std::expected<OwnedFd, BeneathError> BeneathDir::open_lock_file(std::string_view name, mode_t mode) const {
  const std::string file_name(name);
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string::npos)
    return std::unexpected(beneath_error("open", joined(name), EINVAL));
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  OwnedFd file(::openat(fd(), file_name.c_str(), flags, mode));
  if (file.get() < 0) return std::unexpected(beneath_error("open", joined(name), errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(beneath_error("examine", joined(name), errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(beneath_error("open", joined(name), EINVAL));
  // Reads and writes of a lock file block as any file's do.
  const int status_flags = ::fcntl(file.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return std::unexpected(beneath_error("open", joined(name), errno));
  return file;
}

std::expected<BeneathDir, BeneathError> BeneathDir::reopen() const {
  OwnedFd folder(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(beneath_error("open folder", path_, errno));
  return BeneathDir(std::move(folder), path_);
}

BeneathNewFile::BeneathNewFile(OwnedFd folder, OwnedFd file, std::string temporary, std::string name, fs::path path,
                               const BeneathWriteOptions& options)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      temporary_(std::move(temporary)),
      name_(std::move(name)),
      path_(std::move(path)),
      sync_(options.sync),
      never_replace_(options.never_replace) {}

BeneathNewFile::BeneathNewFile(BeneathNewFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      temporary_(std::exchange(other.temporary_, {})),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      sync_(other.sync_),
      never_replace_(other.never_replace_) {}

BeneathNewFile& BeneathNewFile::operator=(BeneathNewFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    temporary_ = std::exchange(other.temporary_, {});
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    sync_ = other.sync_;
    never_replace_ = other.never_replace_;
  }
  return *this;
}

BeneathNewFile::~BeneathNewFile() { discard(); }

void BeneathNewFile::discard() {
  file_.close();
  if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
  temporary_.clear();
}

std::expected<void, BeneathError> BeneathNewFile::write(std::string_view bytes) {
  if (file_.get() < 0) return std::unexpected(beneath_error("write", path_, EBADF));
  if (const int error = write_all(file_.get(), bytes); error != 0)
    return std::unexpected(beneath_error("write", path_, error));
  return {};
}

std::expected<void, BeneathError> BeneathNewFile::finish() {
  if (file_.get() < 0) return std::unexpected(beneath_error("finish", path_, EBADF));
  const auto fail = [&](const char* operation, int error) {
    discard();
    return std::unexpected(beneath_error(operation, path_, error));
  };
  if (sync_ && ::fsync(file_.get()) != 0) return fail("fsync", errno);
  if (const int error = file_.close(); error != 0) return fail("close", error);
  const int folder = folder_.get();
  if (never_replace_) {
    if (::linkat(folder, temporary_.c_str(), folder, name_.c_str(), 0) != 0) return fail("link", errno);
    // The file holds its name; a temporary name left behind is only clutter.
    ::unlinkat(folder, temporary_.c_str(), 0);
  } else if (::renameat(folder, temporary_.c_str(), folder, name_.c_str()) != 0) {
    return fail("rename", errno);
  }
  temporary_.clear();
  if (sync_ && ::fsync(folder) != 0) return std::unexpected(beneath_error("fsync folder of", path_, errno));
  return {};
}

int BeneathNewFile::close() {
  auto finished = finish();
  return finished ? 0 : finished.error().error_number;
}

std::expected<BeneathNewFile, BeneathError> BeneathDir::create_file(std::string_view relative,
                                                                    const BeneathWriteOptions& options) const {
  auto parent = resolve_parent(relative, "create");
  if (!parent) return std::unexpected(std::move(parent.error()));
  // The new file keeps its folder until it is finished or discarded.
  OwnedFd kept = parent->keep();
  if (kept.get() < 0) return std::unexpected(beneath_error("create", joined(relative), errno));
  const int folder = kept.get();
  if (const int error = failing_write_error(parent->name); error != 0)
    return std::unexpected(beneath_error("create", joined(relative), error));
  if (options.refuse_link) {
    struct stat st {};
    if (::fstatat(folder, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(beneath_error("create", joined(relative), ELOOP));
  }
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string temp = options.temporary_name;
  OwnedFd file;
  if (!temp.empty()) {
    if (temp == "." || temp == ".." || temp.find('/') != std::string::npos)
      return std::unexpected(beneath_error("create", joined(relative), EINVAL));
    if (options.remove_leftover && ::unlinkat(folder, temp.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(beneath_error("remove", joined(relative).parent_path() / temp, errno));
    file = OwnedFd(::openat(folder, temp.c_str(), flags, options.mode));
    if (file.get() < 0) return std::unexpected(beneath_error("create", joined(relative).parent_path() / temp, errno));
  } else {
    file = OwnedFd(create_temporary(folder, flags, options.mode, temp));
    if (file.get() < 0) return std::unexpected(beneath_error("create", joined(relative), errno));
  }
  return BeneathNewFile(std::move(kept), std::move(file), std::move(temp), std::move(parent->name),
                        joined(relative), options);
}

std::expected<BeneathNewFile, BeneathError> BeneathDir::open_for_writing(std::string_view relative, mode_t mode) const {
  return create_file(relative, BeneathWriteOptions{.mode = mode, .sync = false});
}

std::expected<void, BeneathError> BeneathDir::write_file(std::string_view relative, std::string_view bytes,
                                                         const BeneathWriteOptions& options) const {
  auto file = create_file(relative, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(bytes); !written) return written;
  return file->finish();
}

std::expected<void, BeneathError> BeneathDir::write_file(std::string_view relative, std::string_view bytes,
                                                         mode_t mode, bool sync) const {
  return write_file(relative, bytes, BeneathWriteOptions{.mode = mode, .sync = sync});
}

std::expected<void, BeneathError> BeneathDir::remove_tree(std::string_view relative) const {
  auto parent = resolve_parent(relative, "remove");
  if (!parent) {
    if (parent.error().error_number == ENOENT) return {};
    return std::unexpected(std::move(parent.error()));
  }
  const int folder = parent->folder;
  const char* name = parent->name.c_str();
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(beneath_error("remove", joined(relative), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
      return std::unexpected(beneath_error("remove", joined(relative), errno));
    return {};
  }
  OwnedFd tree(open_one_folder(folder, parent->name));
  if (tree.get() < 0) return std::unexpected(beneath_error("remove", joined(relative), errno));
  fs::path where;
  if (const int error = empty_folder(tree.get(), joined(relative), where); error != 0)
    return std::unexpected(beneath_error("remove", where, error));
  if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(beneath_error("remove", joined(relative), errno));
  return {};
}

std::expected<void, BeneathError> BeneathDir::remove_entry(std::string_view relative) const {
  auto parent = resolve_parent(relative, "remove");
  if (!parent) {
    if (parent.error().error_number == ENOENT) return {};
    return std::unexpected(std::move(parent.error()));
  }
  struct stat st {};
  if (::fstatat(parent->folder, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(beneath_error("remove", joined(relative), errno));
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent->folder, parent->name.c_str(), flags) != 0 && errno != ENOENT)
    return std::unexpected(beneath_error("remove", joined(relative), errno));
  return {};
}

std::expected<void, BeneathError> BeneathDir::rename(std::string_view from, std::string_view to) const {
  auto source = resolve_parent(from, "move");
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve_parent(to, "move");
  if (!target) return std::unexpected(std::move(target.error()));
  if (::renameat(source->folder, source->name.c_str(), target->folder, target->name.c_str()) != 0)
    return std::unexpected(beneath_error("move", joined(from), errno));
  return {};
}

std::expected<std::optional<struct stat>, BeneathError> BeneathDir::status(std::string_view relative) const {
  auto names = split_names(relative);
  if (!names) return std::unexpected(beneath_error("examine", joined(relative), EINVAL));
  struct stat st {};
  if (names->empty()) {
    if (::fstat(fd(), &st) != 0) return std::unexpected(beneath_error("examine", joined(relative), errno));
    return st;
  }
  // A name at the top is examined in this folder itself.
  OwnedFd below;
  if (names->size() > 1) {
    below = OwnedFd(open_folder_names(fd(), *names, names->size() - 1));
    if (below.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return std::unexpected(beneath_error("examine", joined(relative), errno));
    }
  }
  const int folder = names->size() > 1 ? below.get() : fd();
  if (::fstatat(folder, std::string(names->back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(beneath_error("examine", joined(relative), errno));
  }
  return st;
}

std::expected<std::vector<BeneathEntry>, BeneathError> BeneathDir::list(std::size_t max_entries) const {
  auto entries = list_fd(fd(), max_entries);
  if (!entries) return std::unexpected(beneath_error("list", path_, entries.error()));
  return std::move(*entries);
}

std::expected<OwnedFd, BeneathError> BeneathDir::create_new(std::string_view relative, mode_t mode) const {
  auto parent = resolve_parent(relative, "create");
  if (!parent) return std::unexpected(std::move(parent.error()));
  OwnedFd file(::openat(parent->folder, parent->name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(beneath_error("create", joined(relative), errno));
  return file;
}

std::expected<OwnedFd, BeneathError> BeneathDir::create_unnamed(mode_t mode) const {
  OwnedFd file(::openat(fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (file.get() >= 0) return file;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(beneath_error("create a temporary file in", path_, errno));
  // No unnamed files on this file system: a fresh name of fixed length,
  // created exclusively and removed at once.
  std::string name;
  file = OwnedFd(create_temporary(fd(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode, name));
  if (file.get() < 0) return std::unexpected(beneath_error("create a temporary file in", path_, errno));
  (void)::unlinkat(fd(), name.c_str(), 0);
  return file;
}

std::expected<BeneathDir, BeneathError> BeneathDir::make_new_folder(std::string_view relative, mode_t mode) const {
  auto parent = resolve_parent(relative, "create folder");
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (::mkdirat(parent->folder, parent->name.c_str(), mode) != 0)
    return std::unexpected(beneath_error("create folder", joined(relative), errno));
  // The folder is made, then opened by its name (no call does both), without
  // following a link, so a link swapped in between is refused. A folder
  // swapped in between is taken only when it is what mkdirat made: one of
  // ours that holds nothing; anything else is EEXIST, as if it had stood
  // there before.
  OwnedFd made(open_one_folder(parent->folder, parent->name));
  if (made.get() < 0) {
    const int error = errno == ELOOP || errno == ENOTDIR ? EEXIST : errno;
    return std::unexpected(beneath_error("create folder", joined(relative), error));
  }
  struct stat st {};
  if (::fstat(made.get(), &st) != 0) return std::unexpected(beneath_error("create folder", joined(relative), errno));
  const int empty = holds_nothing(made.get());
  if (empty < 0) return std::unexpected(beneath_error("create folder", joined(relative), errno));
  if (st.st_uid != ::geteuid() || empty == 0)
    return std::unexpected(beneath_error("create folder", joined(relative), EEXIST));
  return BeneathDir(std::move(made), joined(relative));
}

std::expected<MadeFolder, BeneathError> BeneathDir::make_unique_folder(std::string_view prefix, mode_t mode) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  if (prefix.find('/') != std::string_view::npos)
    return std::unexpected(beneath_error("create folder", joined(std::string(prefix) + "XXXXXX"), EINVAL));
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kLetters[entropy() % (sizeof kLetters - 1)];
    auto made = make_new_folder(name, mode);
    if (made) return MadeFolder{std::move(name), std::move(*made)};
    if (made.error().error_number != EEXIST) return std::unexpected(std::move(made.error()));
  }
  return std::unexpected(beneath_error("create folder", joined(std::string(prefix) + "XXXXXX"), EEXIST));
}

std::expected<BeneathDir, BeneathError> open_or_make_root(const RootName& root) {
  std::error_code ec;
  // A ".." is the kernel's to resolve: a folder the name only passes through
  // on its way to a ".." is never made for it, so what the name holds up to
  // its last ".." must already be a folder.
  fs::path walked;
  fs::path through;
  for (const fs::path& part : root.path()) {
    walked /= part;
    if (part == "..") through = walked;
  }
  if (!through.empty() && !fs::is_directory(through, ec))
    return std::unexpected(beneath_error("create folder", root.path(), ec ? ec.value() : ENOTDIR));
  fs::create_directories(root.path(), ec);
  if (ec) return std::unexpected(beneath_error("create folder", root.path(), ec.value()));
  return BeneathDir::open_root(root);
}

std::optional<std::string> relative_below(const fs::path& root, const fs::path& path) {
  auto root_it = root.begin();
  auto path_it = path.begin();
  for (; root_it != root.end(); ++root_it, ++path_it) {
    if (root_it->empty()) {  // a trailing "/" of the root
      --path_it;
      continue;
    }
    if (path_it == path.end() || *root_it != *path_it) return std::nullopt;
  }
  std::string out;
  for (; path_it != path.end(); ++path_it) {
    const std::string name = path_it->string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

namespace beneath_testing {
void force_component_walk(bool on) { g_force_walk.store(on); }
void refuse_openat2_with(int error_number) {
  g_refuse_openat2.store(error_number);
  g_openat2_state.store(0);
}
void fail_writes_named(std::string name, int error_number) {
  const std::lock_guard lock(g_failing_write_mutex);
  g_failing_write_armed.store(!name.empty());
  g_failing_write_name = std::move(name);
  g_failing_write_error = error_number;
}
}  // namespace beneath_testing

}  // namespace qor::support
