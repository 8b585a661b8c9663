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

// The stamp of a regular file at `path` (links followed, as the read
// follows them); none for anything else or a failed stat.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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

std::expected<RepoFile, std::string> read_repo_cache_file(const std::filesystem::path& path) {
  ParsedFiles& cache = parsed_files();
  const auto before = stamp_of(path);
  if (before) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.files.find(path.native());
    if (it != cache.files.end() && it->second.stamp == *before) return it->second.file;
  }
  const auto text = read_whole_file(path);
  if (!text) return std::unexpected(path.string() + ": " + text.error().message());
  auto doc = read_repo_cache_document(*text);
  if (!doc) return std::unexpected(path.string() + ": " + doc.error());
  RepoFile out{std::move(doc->repo.id), std::move(doc->repo.name), std::move(doc->etag),
               listed_packages(doc->repo.doc)};
  // Kept only when nothing touched the file while it was read.
  if (const auto after = stamp_of(path); before && after && *after == *before) {
    std::lock_guard lock(cache.mutex);
    if (cache.files.size() >= kMaxParsedFiles && !cache.files.contains(path.native())) cache.files.clear();
    cache.files.insert_or_assign(path.native(), ParsedFile{*after, out});
  }
  return out;
}

void forget_parsed_repo_files() {
  ParsedFiles& cache = parsed_files();
  std::lock_guard lock(cache.mutex);
  cache.files.clear();
}

}  // namespace qor::pm::vpm
