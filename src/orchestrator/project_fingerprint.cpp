#include "orchestrator/project_fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <utility>

#include "orchestrator/directory_tree.h"
#include "orchestrator/production_docs/snapshot_manifest.h"
#include "support/beneath_root.h"
#include "support/digest.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFingerprintChunk = 65'536;

// One regular file found under a scope.
struct ListedFile {
  std::string relative;  // raw bytes, "/" separated, beginning with the scope as given
  std::string text;      // `relative` with "\" turned into "/" and bad UTF-8 into U+FFFD
  std::uint64_t size = 0;
  std::uint64_t modified_secs = 0;  // 0 with nanos 0 for a time before 1970
  std::uint32_t modified_nanos = 0;
};

IoError fingerprint_error(IoErrorKind kind, std::string_view message) {
  return IoError{kind, 0, std::string(message)};
}

std::string path_text_of(std::string relative) {
  std::ranges::replace(relative, '\\', '/');
  return support::to_utf8_lossy(relative);
}

std::pair<std::uint64_t, std::uint32_t> stamp_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Every regular file under `relative` (the scope first), walked with an
// explicit stack so no depth of folders can exhaust the thread's stack.
std::expected<void, IoError> collect_project_files(const fs::path& root, const std::string& scope,
                                                   std::vector<ListedFile>& files) {
  std::vector<std::string> pending{scope};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const fs::path path = root / relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno("examine", path, errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(fingerprint_error(IoErrorKind::invalid_data, FINGERPRINT_REFUSES_LINKS));
    if (S_ISREG(st.st_mode)) {
      const auto [secs, nanos] = stamp_of(st);
      files.push_back(ListedFile{relative, path_text_of(relative), static_cast<std::uint64_t>(st.st_size), secs, nanos});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(fingerprint_error(IoErrorKind::invalid_data, FINGERPRINT_REFUSES_SPECIAL_FILES));
    }
    auto entries = list_folder_entries(path);
    if (!entries) return std::unexpected(entries.error());
    for (const TreeEntry& entry : *entries) pending.push_back(relative + "/" + entry.name);
  }
  return {};
}

// The files under every scope, or none when the root cannot be examined.
std::expected<std::optional<std::vector<ListedFile>>, IoError> list_project_files(
    const fs::path& root, const std::vector<std::string>& scopes) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::optional<std::vector<ListedFile>>();
  std::vector<ListedFile> files;
  for (const std::string& scope : scopes) {
    if (auto valid = validate_snapshot_scope(scope); !valid) return std::unexpected(valid.error());
    // A scope that is missing (or a broken link) is no part of the project.
    if (::stat((root / scope).c_str(), &st) != 0) continue;
    if (auto collected = collect_project_files(root, scope, files); !collected) {
      return std::unexpected(collected.error());
    }
  }
  return std::optional<std::vector<ListedFile>>(std::move(files));
}

// A listed file opened for hashing: never through a link, never blocking on
// a FIFO put in its place since the walk.
class HashedFile {
 public:
  static std::expected<HashedFile, IoError> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return std::unexpected(fingerprint_error(IoErrorKind::invalid_data, FINGERPRINT_REFUSES_LINKS));
      return std::unexpected(io_error_from_errno("open", path, errno));
    }
    HashedFile file(fd, path);
    if (::fstat(fd, &file.stat_) != 0) return std::unexpected(io_error_from_errno("examine", path, errno));
    if (!S_ISREG(file.stat_.st_mode)) {
      return std::unexpected(fingerprint_error(IoErrorKind::invalid_data, FINGERPRINT_REFUSES_SPECIAL_FILES));
    }
    return file;
  }
  HashedFile(HashedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), stat_(other.stat_), path_(other.path_) {}
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;
  HashedFile& operator=(HashedFile&&) = delete;
  ~HashedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  const struct stat& status() const { return stat_; }

  // Feeds the file from its start to its end, 64 KiB at a time.
  std::expected<void, IoError> feed(support::Hasher& hasher) const {
    std::array<char, kFingerprintChunk> chunk{};
    for (;;) {
      const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno("read", path_, errno));
      }
      if (got == 0) return {};
      hasher.update(chunk.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  HashedFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;          // open for reading until destroyed
  struct stat stat_ {};  // taken right after the open
  fs::path path_;        // for error texts
};

void feed_u64(support::Hasher& hasher, std::uint64_t value) {
  std::array<unsigned char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  hasher.update(bytes.data(), bytes.size());
}

void feed_path_text(support::Hasher& hasher, const std::string& text) {
  feed_u64(hasher, text.size());
  hasher.update(text);
}

// Component-wise order of raw relative paths: "/" ranks below every byte.
bool component_order(const ListedFile& a, const ListedFile& b) {
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::ranges::lexicographical_compare(a.relative, b.relative, {}, rank, rank);
}

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digest_bytes_of(const std::string& lower_hex) {
  const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes(lower_hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(value(lower_hex[2 * i]) * 16 + value(lower_hex[2 * i + 1]));
  }
  return bytes;
}

// Replaces the cache through a fresh temporary file and a rename, so nothing
// another program placed at a name (a FIFO, a link) is opened or followed;
// any failure is left for the next computation, which only costs it time.
void store_fingerprint_cache(const fs::path& root, const FingerprintCacheDocument& cache) {
  const std::optional<std::string> text = write_fingerprint_cache(cache);
  if (!text) return;
  (void)support::write_file_beneath(root, ".qor/fingerprint-cache.json", *text, 0644, false);
}

}  // namespace

std::expected<void, IoError> validate_snapshot_scope(std::string_view scope) {
  const bool valid = !scope.empty() && scope.front() != '/' && scope.front() != '\\' &&
                     scope.find('\\') == std::string_view::npos && scope.find("..") == std::string_view::npos &&
                     scope.find(':') == std::string_view::npos && scope.back() != '/';
  if (!valid) return std::unexpected(fingerprint_error(IoErrorKind::invalid_input, INVALID_SNAPSHOT_SCOPE));
  return {};
}

FingerprintOutcome project_tree_fingerprint_v1(const fs::path& project_root, const std::vector<std::string>& scopes) {
  auto listed = list_project_files(project_root, scopes);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->has_value()) return std::optional<std::string>();
  std::vector<ListedFile>& files = **listed;
  std::ranges::stable_sort(files, component_order);
  support::Hasher tree;
  tree.update(std::string_view("qor-project-tree-v1\0", 20));
  for (const ListedFile& file : files) {
    auto opened = HashedFile::open(project_root / file.relative);
    if (!opened) return std::unexpected(opened.error());
    feed_path_text(tree, file.text);
    feed_u64(tree, static_cast<std::uint64_t>(opened->status().st_size));
    if (auto fed = opened->feed(tree); !fed) return std::unexpected(fed.error());
  }
  return std::optional<std::string>("sha256:" + tree.finish_hex());
}

FingerprintOutcome cached_project_fingerprint(const fs::path& project_root, const std::vector<std::string>& scopes) {
  auto listed = list_project_files(project_root, scopes);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->has_value()) return std::optional<std::string>();
  std::vector<ListedFile>& files = **listed;
  std::ranges::stable_sort(files, {}, &ListedFile::text);
  const FingerprintCacheDocument cached = load_fingerprint_cache_file((project_root / ".qor/fingerprint-cache.json").string());
  FingerprintCacheDocument fresh;
  support::Hasher tree;
  tree.update(std::string_view("qor-project-tree-v2\0", 20));
  for (const ListedFile& file : files) {
    FingerprintCacheEntry entry;
    std::uint64_t size = file.size;
    auto hit = cached.files.find(file.text);
    if (hit != cached.files.end() && is_lower_hex_digest(hit->second.sha256) && hit->second.size == file.size &&
        hit->second.modified_secs == file.modified_secs && hit->second.modified_nanos == file.modified_nanos) {
      entry = hit->second;
    } else {
      // Opened by its real name: a name that is not UTF-8 still reaches its file.
      auto opened = HashedFile::open(project_root / file.relative);
      if (!opened) return std::unexpected(opened.error());
      support::Hasher own;
      if (auto fed = opened->feed(own); !fed) return std::unexpected(fed.error());
      const auto [secs, nanos] = stamp_of(opened->status());
      size = static_cast<std::uint64_t>(opened->status().st_size);
      entry = FingerprintCacheEntry{size, secs, nanos, own.finish_hex()};
    }
    feed_path_text(tree, file.text);
    feed_u64(tree, size);
    tree.update(digest_bytes_of(entry.sha256));
    fresh.files.insert_or_assign(file.text, std::move(entry));
  }
  store_fingerprint_cache(project_root, fresh);
  return std::optional<std::string>("qor-project-tree-v2:" + tree.finish_hex());
}

}  // namespace qor::orchestrator
