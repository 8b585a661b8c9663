#include "project-manager/project_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/file_lock.h"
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
// listing order, until it returns an error.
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
    if (auto r = visit(name); !r) return r;
  }
}

std::expected<struct stat, std::string> link_status(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::unexpected(failure("read metadata of", path, errno));
  return st;
}

std::expected<void, std::string> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(failure("create folder", folder, ec.value()));
  return {};
}

struct TreeFd {
  int fd = -1;
  ~TreeFd() {
    if (fd >= 0) close(fd);
  }
};

// Copies the content `source` leads to (links followed) into `target`,
// created or truncated; the bytes written.
std::expected<std::uint64_t, std::string> copy_file_content(const fs::path& source, const fs::path& target) {
  const auto fail = [&](int e) { return std::unexpected(failure("copy file " + source.string() + " to", target, e)); };
  TreeFd in{open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail(errno);
  struct stat st {};
  if (fstat(in.fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  TreeFd out{open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777)};
  if (out.fd < 0) return fail(errno);
  std::uint64_t total = 0;
  bool ranged = true;
  while (true) {
    ssize_t n = -1;
    if (ranged) {
      n = copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        ranged = false;
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = read(in.fd, buffer, sizeof buffer);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errno);
        }
        done += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (close(out.fd) != 0) {
    out.fd = -1;
    return fail(errno);
  }
  out.fd = -1;
  return total;
}

std::expected<std::uint64_t, std::string> measure(const fs::path& folder, std::vector<std::string>* top_levels) {
  std::uint64_t total = 0;
  auto listed = for_each_entry(folder, [&](std::string_view name) -> std::expected<void, std::string> {
    if (is_excluded_import_entry(name)) return {};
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
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return total;
}

std::expected<std::uint64_t, std::string> copy_tree(const fs::path& source, const fs::path& target,
                                                    std::vector<std::string>* top_levels) {
  if (auto made = create_folders(target); !made) return std::unexpected(made.error());
  std::uint64_t total = 0;
  auto listed = for_each_entry(source, [&](std::string_view name) -> std::expected<void, std::string> {
    if (is_excluded_import_entry(name)) return {};
    const fs::path from = source / name;
    const fs::path to = target / support::to_utf8_lossy(name);
    auto st = link_status(from);
    if (!st) return std::unexpected(st.error());
    if (S_ISDIR(st->st_mode)) {
      auto inner = copy_tree(from, to, nullptr);
      if (!inner) return std::unexpected(inner.error());
      total += *inner;
    } else {
      auto copied = copy_file_content(from, to);
      if (!copied) return std::unexpected(copied.error());
      total += *copied;
    }
    if (top_levels) top_levels->push_back(support::to_utf8_lossy(name));
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return total;
}

}  // namespace

bool is_excluded_import_entry(std::string_view name) {
  return std::ranges::find(IMPORT_EXCLUDED_ENTRIES, name) != std::end(IMPORT_EXCLUDED_ENTRIES);
}

std::expected<std::uint64_t, std::string> measure_copy_scope(const fs::path& folder,
                                                             std::vector<std::string>& top_levels) {
  return measure(folder, &top_levels);
}

std::expected<std::uint64_t, std::string> copy_project_tree(const fs::path& source, const fs::path& target,
                                                            std::vector<std::string>& top_levels) {
  return copy_tree(source, target, &top_levels);
}

std::expected<void, std::string> copy_template_tree(const fs::path& source, const fs::path& target) {
  if (auto made = create_folders(target); !made) return made;
  return for_each_entry(source, [&](std::string_view name) -> std::expected<void, std::string> {
    const fs::path from = source / name;
    const fs::path to = target / name;
    auto st = link_status(from);
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return {};
    if (S_ISDIR(st->st_mode)) return copy_template_tree(from, to);
    auto copied = copy_file_content(from, to);
    if (!copied) return std::unexpected(copied.error());
    return {};
  });
}

}  // namespace qor::pm
