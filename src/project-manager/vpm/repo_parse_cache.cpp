#include "project-manager/vpm/repo_parse_cache.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "project-manager/vpm/vpm_files.h"

namespace qor::pm::vpm {

namespace {

// What identifies a file's bytes without reading them.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// The stamp of the open regular file `fd`; none when fstat fails.
std::optional<FileStamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct ParsedFile {
  FileStamp stamp;
  RepoFile file;
};

// Listings are few (the official, the curated and the user's); a cache past
// this many paths is emptied rather than grown.
constexpr std::size_t kMaxParsedFiles = 64;

struct ParsedFiles {
  std::mutex mutex;  // guards files
  std::unordered_map<std::string, ParsedFile> files;  // by path text
};

ParsedFiles& parsed_files() {
  static ParsedFiles cache;
  return cache;
}

}  // namespace

std::expected<RepoFile, std::string> read_repo_cache_file(const VpmHome& home, const std::filesystem::path& path) {
  ParsedFiles& cache = parsed_files();
  // One open: the stamps around the read are those of the file read, not of
  // whatever takes its name meanwhile.
  auto file = home.open_file(path);
  if (!file) return std::unexpected(path.string() + ": " + std::generic_category().message(file.error().error_number));
  const auto before = stamp_of(file->fd());
  if (before) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.files.find(path.native());
    if (it != cache.files.end() && it->second.stamp == *before) return it->second.file;
  }
  const auto text = file->read_all(kRepoCacheLimit);
  if (!text) return std::unexpected(path.string() + ": " + std::generic_category().message(text.error().error_number));
  auto doc = read_repo_cache_document(*text);
  if (!doc) return std::unexpected(path.string() + ": " + doc.error());
  RepoFile out{std::move(doc->repo.id), std::move(doc->repo.name), std::move(doc->etag),
               listed_packages(doc->repo.doc)};
  // Kept only when nothing touched the file while it was read.
  if (const auto after = stamp_of(file->fd()); before && after && *after == *before) {
    std::lock_guard lock(cache.mutex);
    if (cache.files.size() >= kMaxParsedFiles && !cache.files.contains(path.native())) cache.files.clear();
    cache.files.insert_or_assign(path.native(), ParsedFile{*after, out});
  }
  return out;
}

std::expected<RepoFile, std::string> read_repo_cache_file(const std::filesystem::path& path) {
  return read_repo_cache_file(VpmHome(), path);
}

void forget_parsed_repo_files() {
  ParsedFiles& cache = parsed_files();
  std::lock_guard lock(cache.mutex);
  cache.files.clear();
}

}  // namespace qor::pm::vpm
