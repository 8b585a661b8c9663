#include "project-manager/project_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/file_lock.h"
#include "support/beneath_root.h"
#include "support/utf8.h"

namespace qor::pm {

namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view operation, const fs::path& path, int error_number) {
  return std::string(operation) + " " + path.string() + ": " + platform::os_error_text(error_number);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Calls `visit(name)` for each entry of `folder` but "." and "..", in
// listing order, until it returns an error or false.
template <class Visit>
std::expected<void, std::string> for_each_entry(const fs::path& folder, Visit&& visit) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return std::unexpected(failure("list folder", folder, errno));
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(failure("list folder", folder, errno));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto r = visit(name);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

std::expected<struct stat, std::string> link_status(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::unexpected(failure("read metadata of", path, errno));
  return st;
}

// The destination root, created with its parents (the caller vouches for
// that path) and opened once; every name below it is resolved beneath it.
std::expected<support::BeneathDir, std::string> open_target_root(const fs::path& target) {
  auto root = support::open_or_make_root(target);
  if (!root) return std::unexpected(failure("create folder", target, root.error().error_number));
  return std::move(*root);
}

// The folder `name` (raw bytes) in `folder`, made when missing; a link in
// its place is refused, never followed.
std::expected<support::BeneathDir, std::string> target_folder(const support::BeneathDir& folder,
                                                              std::string_view name) {
  auto made = folder.make_folders(name, 0777);
  if (!made) return std::unexpected(made.error().message);
  return std::move(*made);
}

// How much one copy step moves before the stop poll is asked again.
constexpr std::size_t kCopyChunk = std::size_t{8} << 20;

bool stop_asked(const TreeCopyStop& stop) { return stop && stop(); }

// Moves up to one chunk from `in` to `out`: the bytes moved, 0 at the end,
// -1 with errno set. Where the kernel cannot copy between the two files it
// falls back to reading and writing, and clears `ranged` for the rest.
ssize_t move_chunk(int in, int out, bool& ranged) {
  while (ranged) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    ranged = false;
  }
  char buffer[1 << 16];
  std::size_t moved = 0;
  while (moved < kCopyChunk) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += w;
    }
    moved += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(moved);
}

// Copies the regular file `source` leads to (links followed) into the new
// file `name` of `folder`; the bytes written, or none when `stop` answered
// true. The source is opened without blocking and its type is taken from
// the descriptor: a FIFO would hold a plain open until a writer came, and a
// FIFO or a device has no content of its own to copy.
TreeCopied copy_file_content(const fs::path& source, const support::BeneathDir& folder, std::string_view name,
                             const TreeCopyStop& stop) {
  const fs::path target = folder.path() / name;
  const std::string operation = "copy file " + source.string() + " to";
  const auto fail = [&](int e) { return std::unexpected(failure(operation, target, e)); };
  support::OwnedFd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(operation + " " + target.string() + ": not a regular file");
  auto out = folder.create_new(name, st.st_mode & 0777);
  if (!out) return fail(out.error().error_number);
  std::uint64_t total = 0;
  bool ranged = true;
  while (true) {
    if (stop_asked(stop)) return std::optional<std::uint64_t>();
    const ssize_t n = move_chunk(in.get(), out->get(), ranged);
    if (n < 0) return fail(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (const int e = out->close(); e != 0) return fail(e);
  return std::optional<std::uint64_t>(total);
}

std::expected<std::uint64_t, std::string> measure(const fs::path& folder, std::vector<std::string>* top_levels) {
  std::uint64_t total = 0;
  auto listed = for_each_entry(folder, [&](std::string_view name) -> std::expected<bool, std::string> {
    if (is_excluded_import_entry(name)) return true;
    const fs::path path = folder / name;
    auto st = link_status(path);
    if (!st) return std::unexpected(st.error());
    if (S_ISDIR(st->st_mode)) {
      auto inner = measure(path, nullptr);
      if (!inner) return std::unexpected(inner.error());
      total += *inner;
    } else {
      total += static_cast<std::uint64_t>(st->st_size);
    }
    if (top_levels) top_levels->push_back(support::to_utf8_lossy(name));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  return total;
}

// Copies the entries of `source` into `target`, names as bytes: a name
// that is no UTF-8 lands under its own bytes, so two such names never merge
// into one. Only `top_levels` holds text, for the receipt.
TreeCopied copy_tree(const fs::path& source, const support::BeneathDir& target, std::vector<std::string>* top_levels,
                     const TreeCopyStop& stop) {
  std::uint64_t total = 0;
  bool stopped = false;
  auto listed = for_each_entry(source, [&](std::string_view name) -> std::expected<bool, std::string> {
    if (is_excluded_import_entry(name)) return true;
    if (stop_asked(stop)) return !(stopped = true);
    const fs::path from = source / name;
    auto st = link_status(from);
    if (!st) return std::unexpected(st.error());
    TreeCopied copied;
    if (S_ISDIR(st->st_mode)) {
      auto folder = target_folder(target, name);
      if (!folder) return std::unexpected(folder.error());
      copied = copy_tree(from, *folder, nullptr, stop);
    } else {
      copied = copy_file_content(from, target, name, stop);
    }
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) return !(stopped = true);
    total += **copied;
    if (top_levels) top_levels->push_back(support::to_utf8_lossy(name));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  if (stopped) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(total);
}

std::expected<void, std::string> copy_template(const fs::path& source, const support::BeneathDir& target) {
  return for_each_entry(source, [&](std::string_view name) -> std::expected<bool, std::string> {
    const fs::path from = source / name;
    auto st = link_status(from);
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return true;
    if (S_ISDIR(st->st_mode)) {
      auto folder = target_folder(target, name);
      if (!folder) return std::unexpected(folder.error());
      if (auto inner = copy_template(from, *folder); !inner) return std::unexpected(inner.error());
      return true;
    }
    auto copied = copy_file_content(from, target, name, {});
    if (!copied) return std::unexpected(copied.error());
    return true;
  });
}

}  // namespace

bool is_excluded_import_entry(std::string_view name) {
  return std::ranges::find(IMPORT_EXCLUDED_ENTRIES, name) != std::end(IMPORT_EXCLUDED_ENTRIES);
}

std::expected<std::uint64_t, std::string> measure_copy_scope(const fs::path& folder,
                                                             std::vector<std::string>& top_levels) {
  return measure(folder, &top_levels);
}

TreeCopied copy_project_tree(const fs::path& source, const fs::path& target, std::vector<std::string>& top_levels,
                             const TreeCopyStop& stop) {
  auto root = open_target_root(target);
  if (!root) return std::unexpected(root.error());
  return copy_tree(source, *root, &top_levels, stop);
}

std::expected<void, std::string> copy_template_tree(const fs::path& source, const fs::path& target) {
  auto root = open_target_root(target);
  if (!root) return std::unexpected(root.error());
  return copy_template(source, *root);
}

}  // namespace qor::pm
