#include "orchestrator/project_fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "orchestrator/production_docs/snapshot_manifest.h"
#include "support/fs/beneath_root.h"
#include "support/fs/foreign_files.h"
#include "support/digest.h"
#include "support/guarded.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

std::function<void(std::size_t, HashingStep)> project_fingerprint_hashing_hook;

namespace {

constexpr std::size_t kFingerprintChunk = 65'536;

// The cache's file below the project root.
constexpr std::string_view FINGERPRINT_CACHE_FILE = ".qor/fingerprint-cache.json";

// One regular file found under a scope.
struct ListedFile {
  std::string relative;  // raw bytes, "/" separated, beginning with the scope as given
  std::string text;      // `relative` with "\" turned into "/" and bad UTF-8 into U+FFFD
  std::uint64_t size = 0;
  std::uint64_t modified_secs = 0;  // 0 with nanos 0 for a time before 1970
  std::uint32_t modified_nanos = 0;
  // What else the walk saw, for a remembered version 1 (never hashed): the
  // change time moves with every write and cannot be set back by hand.
  std::uint64_t inode = 0;
  std::int64_t changed_secs = 0;
  std::int64_t changed_nanos = 0;
  bool operator==(const ListedFile&) const = default;
};

IoError fingerprint_error(IoErrorKind kind, std::string_view message) {
  return IoError{kind, 0, std::string(message)};
}

IoError refused_link() { return fingerprint_error(IoErrorKind::invalid_data, FINGERPRINT_REFUSES_LINKS); }
IoError refused_special_file() { return fingerprint_error(IoErrorKind::invalid_data, FINGERPRINT_REFUSES_SPECIAL_FILES); }

// The end of a computation whose pass was cancelled; nobody reads it.
IoError cancelled_error() { return IoError{IoErrorKind::other, ECANCELED, "cancelled"}; }

// A failure below the root: a link met on the way is refused as a link.
IoError walk_error(const char* operation, const fs::path& path, int error_number) {
  if (error_number == ELOOP) return refused_link();
  return io_error_from_errno(operation, path, error_number);
}

std::string path_text_of(std::string relative) {
  std::ranges::replace(relative, '\\', '/');
  return support::to_utf8_lossy(relative);
}

std::pair<std::uint64_t, std::uint32_t> stamp_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

ListedFile listed_file(std::string relative, const struct stat& st) {
  const auto [secs, nanos] = stamp_of(st);
  std::string text = path_text_of(relative);
  return ListedFile{std::move(relative), std::move(text), static_cast<std::uint64_t>(st.st_size), secs, nanos,
                    static_cast<std::uint64_t>(st.st_ino), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Takes what the walk met at `path`: a file is listed, a folder is left to
// be walked, a link or a special file refuses the whole walk.
std::expected<void, IoError> take_entry(std::string path, const struct stat& st, std::vector<ListedFile>& files,
                                        std::vector<std::string>& folders) {
  if (S_ISLNK(st.st_mode)) return std::unexpected(refused_link());
  if (S_ISDIR(st.st_mode)) {
    folders.push_back(std::move(path));
  } else if (S_ISREG(st.st_mode)) {
    files.push_back(listed_file(std::move(path), st));
  } else {
    return std::unexpected(refused_special_file());
  }
  return {};
}

// Every regular file under `folders`, each folder opened below the root and
// each entry examined through its folder's descriptor, walked with an
// explicit stack so no depth of folders can exhaust the thread's stack.
std::expected<void, IoError> collect_project_files(const support::BeneathDir& root, std::vector<std::string>& folders,
                                                   std::vector<ListedFile>& files, const std::atomic<bool>* cancel) {
  while (!folders.empty()) {
    const std::string relative = std::move(folders.back());
    folders.pop_back();
    auto folder = root.open_folder(relative);
    if (!folder) return std::unexpected(walk_error("examine", root.path() / relative, folder.error().error_number));
    auto entries = folder->list();
    if (!entries) return std::unexpected(io_error_from(entries.error()));
    for (const support::BeneathEntry& entry : *entries) {
      if (cancel && *cancel) return std::unexpected(cancelled_error());
      std::string path = relative + "/" + entry.name;
      auto st = folder->entry_status(entry.name);
      if (!st) return std::unexpected(io_error_from_errno("examine", root.path() / path, st.error().error_number));
      if (auto taken = take_entry(std::move(path), *st, files, folders); !taken) return taken;
    }
  }
  return {};
}

// The files under every scope and the root they lie below (none for a root
// that is a file: it has no scopes), or none at all when the root cannot be
// examined.
struct ProjectFiles {
  const support::BeneathDir* root = nullptr;  // the caller's, which outlives the listing
  std::vector<ListedFile> files;
};
using ListedProject = std::expected<std::optional<ProjectFiles>, IoError>;

// Whether the link at `relative` (its folders real ones) points at something:
// a broken link is no part of the project, a live one refuses the walk.
bool link_target_exists(const support::BeneathDir& root, std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return root.entry_status(relative, true).has_value();
  auto folder = root.open_folder(relative.substr(0, slash));
  return folder && folder->entry_status(relative.substr(slash + 1), true).has_value();
}

// The files of the open project `root`; a null `root` stands for a root that
// is a file, which has no scopes.
ListedProject list_project_files(const support::BeneathDir* root, const std::vector<std::string>& scopes,
                                 const std::atomic<bool>* cancel = nullptr) {
  if (root == nullptr) return std::optional<ProjectFiles>(ProjectFiles{});
  const fs::path& project_root = root->path();
  std::vector<ListedFile> files;
  std::vector<std::string> folders;
  for (const std::string& scope : scopes) {
    if (auto valid = validate_snapshot_scope(scope); !valid) return std::unexpected(valid.error());
    auto found = root->status(scope);
    if (!found) return std::unexpected(walk_error("examine", project_root / scope, found.error().error_number));
    // A scope that is missing, or a broken link, is no part of the project.
    if (!found->has_value() || (S_ISLNK((*found)->st_mode) && !link_target_exists(*root, scope))) continue;
    if (auto taken = take_entry(scope, **found, files, folders); !taken) return std::unexpected(taken.error());
    if (auto collected = collect_project_files(*root, folders, files, cancel); !collected) {
      return std::unexpected(collected.error());
    }
  }
  return std::optional<ProjectFiles>(ProjectFiles{root, std::move(files)});
}

// A listed file opened for hashing through its folder's descriptor: never
// through a link, never blocking on a FIFO put in its place since the walk.
class HashedFile {
 public:
  static std::expected<HashedFile, IoError> open(const support::BeneathDir& folder, const std::string& name,
                                                 fs::path path) {
    struct stat st {};
    auto fd = folder.open_entry_for_reading(name, st);
    if (!fd) {
      const int e = fd.error().error_number;
      if (e == EINVAL || e == EISDIR) return std::unexpected(refused_special_file());
      return std::unexpected(walk_error("open", path, e));
    }
    HashedFile file(std::move(*fd), std::move(path));
    file.stat_ = st;
    return file;
  }
  HashedFile(HashedFile&&) noexcept = default;
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;
  HashedFile& operator=(HashedFile&&) = delete;

  const struct stat& status() const { return stat_; }

  // Feeds the file from its start to its end, 64 KiB at a time, unless
  // `cancel` is raised on the way.
  std::expected<void, IoError> feed(support::Hasher& hasher, const std::atomic<bool>* cancel = nullptr) const {
    std::array<char, kFingerprintChunk> chunk{};
    for (;;) {
      if (cancel && *cancel) return std::unexpected(cancelled_error());
      const ssize_t got = ::read(fd_.get(), chunk.data(), chunk.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno("read", path_, errno));
      }
      if (got == 0) return {};
      hasher.update(chunk.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  HashedFile(support::OwnedFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  support::OwnedFd fd_;  // open for reading until destroyed
  struct stat stat_ {};  // taken right after the open
  fs::path path_;        // for error texts
};

// Opens listed files below the root, keeping the folder of the last one
// open: files come sorted by path, so most share the folder before them
// and cost one openat. One per thread.
class ListedFileOpener {
 public:
  // `project` outlives the opener; only a listing with files is opened from.
  explicit ListedFileOpener(const ProjectFiles& project) : root_(project.root) {}

  std::expected<HashedFile, IoError> open(const ListedFile& file) {
    const std::size_t slash = file.relative.rfind('/');
    const fs::path path = root_->path() / file.relative;
    if (slash == std::string::npos) return HashedFile::open(*root_, file.relative, path);
    const std::string_view folder_name = std::string_view(file.relative).substr(0, slash);
    if (!folder_ || folder_name != folder_name_) {
      folder_.reset();
      auto folder = root_->open_folder(folder_name);
      if (!folder) return std::unexpected(walk_error("open", path, folder.error().error_number));
      folder_ = std::move(*folder);
      folder_name_ = folder_name;
    }
    return HashedFile::open(*folder_, file.relative.substr(slash + 1), path);
  }

 private:
  const support::BeneathDir* root_;            // set whenever there is a file to open
  std::optional<support::BeneathDir> folder_;  // the folder of the last file opened below a folder
  std::string folder_name_;                    // its path below the root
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

// True when another listed file with other name bytes has the same path
// text as files[i] (files sorted by text). The same file listed twice under
// overlapping scopes does not count.
bool shares_its_text(const std::vector<ListedFile>& files, std::size_t i) {
  const auto differs_by_name = [&](std::size_t j) {
    return files[j].text == files[i].text && files[j].relative != files[i].relative;
  };
  for (std::size_t j = i; j > 0 && files[j - 1].text == files[i].text; --j) {
    if (differs_by_name(j - 1)) return true;
  }
  for (std::size_t j = i + 1; j < files.size() && files[j].text == files[i].text; ++j) {
    if (differs_by_name(j)) return true;
  }
  return false;
}

using HashedEntry = std::expected<FingerprintCacheEntry, IoError>;

// The cache entry of one file from its own bytes, opened by its real name so
// that a name that is not UTF-8 still reaches its file.
HashedEntry hash_listed_file(ListedFileOpener& opener, const ListedFile& file) {
  auto opened = opener.open(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  support::Hasher own;
  if (auto fed = opened->feed(own); !fed) return std::unexpected(std::move(fed.error()));
  const auto [secs, nanos] = stamp_of(opened->status());
  return FingerprintCacheEntry{static_cast<std::uint64_t>(opened->status().st_size), secs, nanos, own.finish_hex()};
}

// At most this many threads hash one project: the per-file digests are
// independent, and a work project of tens of thousands of files and several
// gigabytes takes seconds on one core.
constexpr std::size_t kHashingThreads = 4;

// The error of a file whose hashing threw (memory ran out, most likely). The
// text is short enough to be built without allocating.
IoError hashing_exception_error() { return IoError{IoErrorKind::other, ENOMEM, "out of memory"}; }

// files[wanted[k]] hashed into result k, on up to kHashingThreads threads
// (the caller's among them), joined before returning. Files are claimed in
// order, a failure is looked for before each claim and a claimed file is
// always finished, so every file before the first failure has its result and
// later ones may have none. Throws nothing once a helper has started.
std::vector<std::optional<HashedEntry>> hash_listed_files(const ProjectFiles& project,
                                                          const std::vector<std::size_t>& wanted) {
  const std::vector<ListedFile>& files = project.files;
  std::vector<std::optional<HashedEntry>> results(wanted.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto step = [](std::size_t k, HashingStep what) {
    if (project_fingerprint_hashing_hook) project_fingerprint_hashing_hook(k, what);
  };
  const auto work = [&]() noexcept {
    ListedFileOpener opener(project);
    while (!failed) {
      // Taken is claimed: a failure seen from here on must not drop it.
      const std::size_t k = next++;
      try {
        step(k, HashingStep::taken);
        if (k >= wanted.size()) return;
        step(k, HashingStep::claimed);
        results[k] = hash_listed_file(opener, files[wanted[k]]);
      } catch (...) {
        if (k >= wanted.size()) return;
        results[k] = std::unexpected(hashing_exception_error());
      }
      if (!*results[k]) failed = true;
      step(k, HashingStep::finished);
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min({kHashingThreads, cores, wanted.size()});
  std::vector<std::thread> threads;
  threads.reserve(kHashingThreads);
  for (std::size_t t = 1; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      break;  // fewer threads only take longer
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
  return results;
}

// Replaces the cache through a fresh temporary file and a rename, so nothing
// another program placed at a name (a FIFO, a link) is opened or followed;
// any failure is left for the next computation, which only costs it time.
// Below the project no name is followed: a link at `.qor` leaves the cache
// unwritten.
void store_fingerprint_cache(const support::BeneathDir* root, const FingerprintCacheDocument& cache) {
  if (root == nullptr) return;
  const std::optional<std::string> text = write_fingerprint_cache(cache);
  if (!text) return;
  if (!root->make_folders(".qor")) return;
  (void)root->write_file(FINGERPRINT_CACHE_FILE, *text, support::BeneathWriteOptions{.mode = 0644, .sync = false});
}

// Runs `compute` over the project named `project_root`, opened at its root
// (its own names followed, as the namer's): none when nothing is there (or
// the root cannot be examined), a null root when it is a file.
template <class Compute>
FingerprintOutcome over_named_project(const support::RootName& project_root, Compute compute) {
  auto root = support::BeneathDir::open_root(project_root);
  if (root) return compute(&*root, project_root.path());
  // The root's own names are followed, as open_root follows them.
  auto st = support::foreign_status(project_root.path());
  if (!st || !st->has_value()) return std::optional<std::string>();
  if (!S_ISDIR((*st)->st_mode)) return compute(nullptr, project_root.path());
  return std::unexpected(io_error_from(root.error()));  // a folder that cannot be opened is no empty project
}

}  // namespace

std::expected<void, IoError> validate_snapshot_scope(std::string_view scope) {
  const bool valid = !scope.empty() && scope.front() != '/' && scope.front() != '\\' &&
                     scope.find('\\') == std::string_view::npos && scope.find("..") == std::string_view::npos &&
                     scope.find(':') == std::string_view::npos && scope.back() != '/';
  if (!valid) return std::unexpected(fingerprint_error(IoErrorKind::invalid_input, INVALID_SNAPSHOT_SCOPE));
  return {};
}

namespace {

// Version 1 of listed files, sorted here.
FingerprintOutcome fingerprint_v1_of(ProjectFiles& project, const std::atomic<bool>* cancel = nullptr) {
  std::ranges::stable_sort(project.files, component_order);
  support::Hasher tree;
  tree.update(std::string_view("qor-project-tree-v1\0", 20));
  ListedFileOpener opener(project);
  for (const ListedFile& file : project.files) {
    if (cancel && *cancel) return std::unexpected(cancelled_error());
    auto opened = opener.open(file);
    if (!opened) return std::unexpected(opened.error());
    feed_path_text(tree, file.text);
    feed_u64(tree, static_cast<std::uint64_t>(opened->status().st_size));
    if (auto fed = opened->feed(tree, cancel); !fed) return std::unexpected(fed.error());
  }
  return std::optional<std::string>("sha256:" + tree.finish_hex());
}

// A version 1 text and the walk it was computed from.
struct RememberedV1 {
  std::string root;
  std::vector<std::string> scopes;
  std::vector<ListedFile> listing;  // as walked, before sorting
  std::string fingerprint;
};

// The last few projects' version 1, newest last. Never destroyed, so that a
// pass still running while the process ends finds it in place.
support::Guarded<std::vector<RememberedV1>>& remembered_v1 =
    *new support::Guarded<std::vector<RememberedV1>>("remembered project fingerprints");

}  // namespace

namespace {

FingerprintOutcome tree_fingerprint_v1(const support::BeneathDir* root, const std::vector<std::string>& scopes) {
  auto listed = list_project_files(root, scopes);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->has_value()) return std::optional<std::string>();
  return fingerprint_v1_of(**listed);
}

FingerprintOutcome remembered_tree_fingerprint_v1(const support::BeneathDir* root, const fs::path& project_root,
                                                  const std::vector<std::string>& scopes,
                                                  const std::atomic<bool>* cancel) {
  auto listed = list_project_files(root, scopes, cancel);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->has_value()) return std::optional<std::string>();
  ProjectFiles& project = **listed;
  const auto same_walk = [&](const RememberedV1& r) {
    return r.root == project_root.native() && r.scopes == scopes && r.listing == project.files;
  };
  {
    auto remembered = remembered_v1.lock();
    const auto found = std::ranges::find_if(*remembered, same_walk);
    if (found != remembered->end()) return std::optional<std::string>(found->fingerprint);
  }
  std::vector<ListedFile> listing = project.files;  // as walked: the hashing sorts its own
  auto computed = fingerprint_v1_of(project, cancel);
  if (!computed || !computed->has_value()) return computed;
  // Everything that allocates is done before the lock is taken: the memory
  // is only moved under it.
  RememberedV1 entry{project_root.native(), scopes, std::move(listing), **computed};
  auto remembered = remembered_v1.lock();
  try {
    remembered->reserve(REMEMBERED_V1_PROJECTS + 1);
  } catch (...) {
    return computed;  // not remembered: the next caller only computes again
  }
  std::erase_if(*remembered, [&](const RememberedV1& r) { return r.root == entry.root && r.scopes == entry.scopes; });
  if (remembered->size() >= REMEMBERED_V1_PROJECTS) remembered->erase(remembered->begin());
  remembered->push_back(std::move(entry));
  return computed;
}

FingerprintOutcome cached_tree_fingerprint(const support::BeneathDir* root, const std::vector<std::string>& scopes) {
  auto listed = list_project_files(root, scopes);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->has_value()) return std::optional<std::string>();
  std::vector<ListedFile>& files = (*listed)->files;
  // Files whose names differ only where their path texts cannot tell them
  // apart ("a\b" beside "a/b", two names that are not UTF-8) follow one
  // another by their names' bytes, never by the order of the listing.
  std::ranges::sort(files, [](const ListedFile& a, const ListedFile& b) {
    return std::tie(a.text, a.relative) < std::tie(b.text, b.relative);
  });
  const std::optional<FingerprintCacheDocument> cached =
      root == nullptr ? std::nullopt : load_fingerprint_cache_file(*root, FINGERPRINT_CACHE_FILE);
  // Which files the cache vouches for; every other one is hashed.
  std::vector<std::optional<FingerprintCacheEntry>> reused(files.size());
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ListedFile& file = files[i];
    const auto hit = cached ? cached->files.find(file.text) : std::map<std::string, FingerprintCacheEntry>::const_iterator();
    if (cached && !shares_its_text(files, i) && hit != cached->files.end() && is_lower_hex_digest(hit->second.sha256) &&
        hit->second.size == file.size && hit->second.modified_secs == file.modified_secs &&
        hit->second.modified_nanos == file.modified_nanos) {
      reused[i] = hit->second;
    } else {
      wanted.push_back(i);
    }
  }
  std::vector<std::optional<HashedEntry>> hashed = hash_listed_files(**listed, wanted);

  FingerprintCacheDocument fresh;
  support::Hasher tree;
  tree.update(std::string_view("qor-project-tree-v2\0", 20));
  std::size_t next_hashed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ListedFile& file = files[i];
    FingerprintCacheEntry entry;
    std::uint64_t size = file.size;
    if (reused[i]) {
      entry = std::move(*reused[i]);
    } else {
      // Every file before a failed one was hashed, so the first failure in
      // order is the one returned, as when hashing one file after another.
      std::optional<HashedEntry>& result = hashed[next_hashed++];
      if (!result) return std::unexpected(fingerprint_error(IoErrorKind::other, "a listed file was dropped unhashed"));
      if (!*result) return std::unexpected(std::move(result->error()));
      entry = std::move(**result);
      size = entry.size;
    }
    feed_path_text(tree, file.text);
    feed_u64(tree, size);
    tree.update(digest_bytes_of(entry.sha256));
    // A text shared by several files cannot say which of them an entry is for.
    if (!shares_its_text(files, i)) fresh.files.insert_or_assign(file.text, std::move(entry));
  }
  if (!cached || cached->files != fresh.files) store_fingerprint_cache(root, fresh);
  return std::optional<std::string>("qor-project-tree-v2:" + tree.finish_hex());
}

}  // namespace

FingerprintOutcome project_tree_fingerprint_v1(const support::BeneathDir& project, const std::vector<std::string>& scopes) {
  return tree_fingerprint_v1(&project, scopes);
}

FingerprintOutcome project_tree_fingerprint_v1(const support::RootName& project_root,
                                               const std::vector<std::string>& scopes) {
  return over_named_project(project_root, [&](const support::BeneathDir* root, const fs::path&) {
    return tree_fingerprint_v1(root, scopes);
  });
}

FingerprintOutcome remembered_project_tree_fingerprint_v1(const support::BeneathDir& project,
                                                          const std::vector<std::string>& scopes,
                                                          const std::atomic<bool>* cancel) {
  return remembered_tree_fingerprint_v1(&project, project.path(), scopes, cancel);
}

FingerprintOutcome remembered_project_tree_fingerprint_v1(const support::RootName& project_root,
                                                          const std::vector<std::string>& scopes,
                                                          const std::atomic<bool>* cancel) {
  return over_named_project(project_root, [&](const support::BeneathDir* root, const fs::path& path) {
    return remembered_tree_fingerprint_v1(root, path, scopes, cancel);
  });
}

FingerprintOutcome cached_project_fingerprint(const support::BeneathDir& project, const std::vector<std::string>& scopes) {
  return cached_tree_fingerprint(&project, scopes);
}

FingerprintOutcome cached_project_fingerprint(const support::RootName& project_root,
                                              const std::vector<std::string>& scopes) {
  return over_named_project(project_root, [&](const support::BeneathDir* root, const fs::path&) {
    return cached_tree_fingerprint(root, scopes);
  });
}

}  // namespace qor::orchestrator
