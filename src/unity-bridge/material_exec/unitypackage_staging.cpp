#include "unity-bridge/material_exec/unitypackage_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "support/digest.h"
#include "support/expansion_bound.h"
#include "support/fs/fd_io.h"
#include "support/utf8.h"
#include "unity-bridge/material_exec/unitypackage_paths.h"
#include "unity-bridge/unitypackage_tar.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PATHNAME_SUFFIX = "/pathname";
constexpr std::string_view META_SUFFIX = "/asset.meta";

IoError invalid_data(std::string message) { return IoError{IoErrorKind::invalid_data, 0, std::move(message)}; }

bool is_pathname_record(std::string_view path_text) {
  return path_text.size() >= PATHNAME_SUFFIX.size() && path_text.ends_with(PATHNAME_SUFFIX);
}

// Entries whose names could leave the destination are skipped: any "..",
// a root, or a drive prefix (names are also Windows paths on their way to
// the editor).
bool extractable(std::string_view path_text) {
  if (path_text.find("..") != std::string_view::npos) return false;
  if (path_text.starts_with('/')) return false;
  const bool drive = path_text.size() >= 2 && path_text[1] == ':' &&
                     ((path_text[0] >= 'A' && path_text[0] <= 'Z') || (path_text[0] >= 'a' && path_text[0] <= 'z'));
  return !drive;
}

// What one pass over an archive has taken in, against the staging limits.
// Both passes keep one: the check pass refuses an oversized archive before
// anything is written, the extraction pass holds to the same limits should
// the file change between the passes.
class StagingBudget {
 public:
  // `archive_bytes`: the size of the archive file, which bounds its data.
  explicit StagingBudget(std::uint64_t archive_bytes)
      : archive_bytes_(archive_bytes), data_max_(support::expansion_allowance(archive_bytes)) {}

  // Counts one more entry and its name.
  std::expected<void, IoError> add_entry(std::string_view path_text) {
    if (++entries_ > STAGING_MAX_ENTRIES)
      return std::unexpected(invalid_data("archive holds more than " + std::to_string(STAGING_MAX_ENTRIES) + " entries"));
    names_ += path_text.size();
    return add_text(path_text.size());
  }
  // Counts text kept for the result or the manifest.
  std::expected<void, IoError> add_text(std::size_t bytes) {
    text_ += bytes;
    if (text_ > STAGING_TEXT_MAX_BYTES)
      return std::unexpected(invalid_data("archive entry names and pathname records exceed " +
                                          std::to_string(STAGING_TEXT_MAX_BYTES) + " bytes"));
    return {};
  }
  // The most data the entry `path_text` may still hold, and the refusal
  // when it holds more.
  std::pair<std::uint64_t, std::string> data_limit(std::string_view path_text) const {
    const std::uint64_t left = data_max_ - data_;
    if (path_text.ends_with(META_SUFFIX) && STAGING_META_MAX_BYTES < left)
      return {STAGING_META_MAX_BYTES, "asset.meta record larger than " + std::to_string(STAGING_META_MAX_BYTES) +
                                          " bytes: " + std::string(path_text)};
    if (is_pathname_record(path_text) && PATHNAME_RECORD_MAX_BYTES < left)
      return {PATHNAME_RECORD_MAX_BYTES, "pathname record longer than " + std::to_string(PATHNAME_RECORD_MAX_BYTES) +
                                             " bytes: " + std::string(path_text)};
    return {left, "archive of " + std::to_string(archive_bytes_) + " bytes expands past " + std::to_string(data_max_) +
                      " bytes (at most " + std::to_string(support::EXPANSION_RATIO) + " times its size past " +
                      std::to_string(support::EXPANSION_RATIO_FLOOR) + ", at most " +
                      std::to_string(support::EXPANSION_MAX_BYTES) + " in all)"};
  }
  void add_data(std::uint64_t bytes) { data_ += bytes; }

  // The most an extraction of what was counted writes: the data, and a
  // manifest line ("sha256:", 64 digits, two spaces, the name, a line
  // feed) for every entry.
  std::uint64_t extraction_bytes() const { return data_ + names_ + entries_ * (7 + 64 + 2 + 1); }

 private:
  std::uint64_t archive_bytes_;  // size of the archive file
  std::uint64_t data_max_;       // the expansion allowance of archive_bytes_
  std::size_t entries_ = 0;      // entries seen, at most STAGING_MAX_ENTRIES
  std::size_t names_ = 0;        // bytes of their names
  std::size_t text_ = 0;         // entry names and pathname records, at most STAGING_TEXT_MAX_BYTES
  std::uint64_t data_ = 0;       // entry data, at most data_max_
};

// Whether the entry's header declares more data than `limit`, so that it
// is refused before its data is read.
bool declared_past(archive_entry* entry, std::uint64_t limit) {
  const auto size = TarPass::declared_size(entry);
  return size && *size > limit;
}

// A sink that keeps nothing: the data is only checked.
std::expected<void, IoError> discard_staging_data(std::string_view) { return {}; }

}  // namespace

std::expected<StagingCheck, IoError> check_unitypackage_for_staging(const PackageFile& archive) {
  TarPass pass;
  if (auto opened = pass.open(archive); !opened) return std::unexpected(opened.error());
  std::vector<std::string> asset_paths;
  StagingBudget budget(archive.size);
  for (;;) {
    auto entry = pass.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return StagingCheck{std::move(asset_paths), budget.extraction_bytes()};
    auto path_text = TarPass::path_text(**entry);
    if (!path_text) return std::unexpected(path_text.error());
    if (auto counted = budget.add_entry(*path_text); !counted) return std::unexpected(counted.error());
    const auto [limit, over_limit] = budget.data_limit(*path_text);
    if (declared_past(**entry, limit)) return std::unexpected(invalid_data(over_limit));
    if (!is_pathname_record(*path_text)) {
      auto length = pass.stream_data(*path_text, limit, over_limit, discard_staging_data);
      if (!length) return std::unexpected(length.error());
      budget.add_data(*length);
      continue;
    }
    std::string content;
    auto length = pass.stream_data(*path_text, limit, over_limit, [&content](std::string_view block) {
      content += block;
      return std::expected<void, IoError>();
    });
    if (!length) return std::unexpected(length.error());
    budget.add_data(*length);
    if (!support::is_valid_utf8(content)) {
      return std::unexpected(invalid_data("pathname record is not valid UTF-8: " + *path_text));
    }
    PathnameVerdict verdict = pathname_verdict(content);
    switch (verdict.kind) {
      case PathnameVerdict::Kind::refused_packages:
        return std::unexpected(invalid_data(std::string(PACKAGES_BOUNDARY_MESSAGE) + verdict.asset_path));
      case PathnameVerdict::Kind::refused_text:
        return std::unexpected(invalid_data(std::string(PATHNAME_TEXT_MESSAGE) + *path_text));
      case PathnameVerdict::Kind::assets:
        if (auto counted = budget.add_text(verdict.asset_path.size()); !counted) return std::unexpected(counted.error());
        asset_paths.push_back(std::move(verdict.asset_path));
        break;
      case PathnameVerdict::Kind::unsafe:
      case PathnameVerdict::Kind::elsewhere: break;
    }
  }
}

namespace {

// Entries this large are hashed on a thread of their own while they are
// written (textures and models; most entries are a few kilobytes).
constexpr std::uint64_t kHashAsideBytes = std::uint64_t{1} << 20;

// The digest of bytes handed over in order, taken on a thread of its own:
// the bytes are copied into chunks, at most kQueuedChunks of them waiting,
// so the hashing overlaps the reading and writing at bounded memory. An
// exception on that thread (an allocation failure, say) ends the hashing:
// the chunks after it are dropped and finish_hex() reports the failure.
class HashAside {
 public:
  HashAside() : worker_([this] { run(); }) {}
  HashAside(const HashAside&) = delete;
  HashAside& operator=(const HashAside&) = delete;
  ~HashAside() { stop(); }

  void update(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= kChunkBytes) hand_over();
  }
  std::expected<std::string, IoError> finish_hex() {
    hand_over();
    stop();
    if (failure_) return std::unexpected(*failure_);
    return hasher_.finish_hex();
  }

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  static constexpr std::size_t kQueuedChunks = 4;

  void hand_over() {
    if (pending_.empty()) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kQueuedChunks || failure_; });
    if (failure_) {
      pending_.clear();
      return;
    }
    queue_.push_back(std::move(pending_));
    ready_.notify_one();
    lock.unlock();
    pending_ = std::string();
    pending_.reserve(kChunkBytes);
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }
  // The texts of the failures fit in a string without allocating, so
  // making them cannot throw again.
  void run() {
    try {
      hash_chunks();
    } catch (const std::bad_alloc&) {
      fail(IoError{IoErrorKind::other, ENOMEM, "out of memory"});
    } catch (...) {
      fail(IoError{IoErrorKind::other, 0, "digest failed"});
    }
  }
  void fail(IoError failure) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(failure);
      queue_.clear();
    }
    room_.notify_one();
  }
  void hash_chunks() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
#ifdef QOR_TESTING
      if (staging_hash_hook_for_tests) staging_hash_hook_for_tests();
#endif
      hasher_.update(chunk);
    }
  }

  support::Hasher hasher_;  // the worker's until it is joined
  std::string pending_;     // the caller's: bytes not yet handed over
  std::mutex mutex_;
  std::condition_variable ready_;  // a chunk waits, or done_
  std::condition_variable room_;   // the queue has room, or failure_
  std::deque<std::string> queue_;
  std::optional<IoError> failure_;  // the worker's exception, made an error; the queue stays empty after it
  bool done_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

// The digest of one entry's data: on a thread of its own for a large entry
// (inline when no thread can be started), inline for the rest.
class EntryDigest {
 public:
  explicit EntryDigest(std::optional<std::uint64_t> declared) {
    if (declared && *declared >= kHashAsideBytes) {
      try {
        aside_.emplace();
      } catch (const std::system_error&) {
        // No thread: the entry is hashed inline, which only takes longer.
      }
    }
  }
  void update(std::string_view bytes) {
    if (aside_) {
      aside_->update(bytes);
    } else {
      inline_.update(bytes);
    }
  }
  std::expected<std::string, IoError> finish_hex() { return aside_ ? aside_->finish_hex() : inline_.finish_hex(); }

 private:
  std::optional<HashAside> aside_;
  support::Hasher inline_;
};

// Writes the current entry's data to `key` below `destination` (a fresh file
// that takes the name when closed; a link on the way is refused, whatever
// stands at the name is replaced, never written through) while hashing it,
// and returns the hex digest.
std::expected<std::string, IoError> extract_staging_file(TarPass& pass, archive_entry* entry,
                                                         std::string_view path_text,
                                                         const support::BeneathDir& destination,
                                                         const std::string& key, StagingBudget& budget) {
  const fs::path target = destination.path() / key;
  auto file = destination.open_for_writing(key);
  if (!file) return std::unexpected(orchestrator::io_error_from(file.error()));
  const int fd = file->get();
  EntryDigest hasher(TarPass::declared_size(entry));
  const auto [limit, over_limit] = budget.data_limit(path_text);
  auto length = pass.stream_data(path_text, limit, over_limit, [&](std::string_view block) -> std::expected<void, IoError> {
    hasher.update(block);
    if (const int error = support::write_all(fd, block); error != 0)
      return std::unexpected(io_error_from_errno("write", target, error));
    return {};
  });
  if (!length) return std::unexpected(length.error());
  budget.add_data(*length);
  if (const int error = file->close(); error != 0) return std::unexpected(io_error_from_errno("close", target, error));
  return hasher.finish_hex();
}

std::expected<std::string, IoError> extraction_pass(const PackageFile& archive,
                                                    const support::BeneathDir& destination) {
  TarPass pass;
  if (auto opened = pass.open(archive); !opened) return std::unexpected(opened.error());
  std::string manifest;
  StagingBudget budget(archive.size);
  for (;;) {
    auto entry = pass.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    auto path_text = TarPass::path_text(**entry);
    if (!path_text) return std::unexpected(path_text.error());
    if (auto counted = budget.add_entry(*path_text); !counted) return std::unexpected(counted.error());
    if (!extractable(*path_text)) continue;
    // Written and listed under the key the editor forms for the file.
    const std::string key = staged_entry_key(*path_text);
    if (key.empty()) continue;
    if (TarPass::is_folder(**entry)) {
      if (auto made = destination.make_folders(key); !made) return std::unexpected(orchestrator::io_error_from(made.error()));
      continue;
    }
    if (const auto [limit, over_limit] = budget.data_limit(*path_text); declared_past(**entry, limit))
      return std::unexpected(invalid_data(over_limit));
    const std::size_t slash = key.rfind('/');
    if (slash != std::string::npos)
      if (auto made = destination.make_folders(std::string_view(key).substr(0, slash)); !made)
        return std::unexpected(orchestrator::io_error_from(made.error()));
    auto digest = extract_staging_file(pass, **entry, *path_text, destination, key, budget);
    if (!digest) return std::unexpected(digest.error());
    manifest += support::SHA256_PREFIX;
    manifest += *digest;
    manifest += "  ";
    manifest += key;
    manifest += '\n';
  }
  if (manifest.empty()) manifest = "\n";
  return manifest;
}

// Extracts into `destination` once the check has passed and writes the
// manifest last.
std::expected<std::vector<std::string>, IoError> extract_checked(const PackageFile& archive,
                                                                 const support::BeneathDir& destination,
                                                                 std::vector<std::string> asset_paths) {
  auto manifest = extraction_pass(archive, destination);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto written = destination.write_file(STAGING_MANIFEST_NAME, *manifest, 0644, false); !written)
    return std::unexpected(orchestrator::io_error_from(written.error()));
  return asset_paths;
}

}  // namespace

std::expected<std::vector<std::string>, IoError> import_unitypackage_to_staging(const PackageFile& archive,
                                                                                const support::BeneathDir& root,
                                                                                std::string_view destination,
                                                                                const platform::DiskSpaceProbe& disk) {
  auto checked = check_unitypackage_for_staging(archive);
  if (!checked) return std::unexpected(checked.error());
  return extract_checked_unitypackage(archive, std::move(*checked), root, destination, disk);
}

std::expected<std::vector<std::string>, IoError> extract_checked_unitypackage(const PackageFile& archive,
                                                                              StagingCheck checked,
                                                                              const support::BeneathDir& root,
                                                                              std::string_view destination,
                                                                              const platform::DiskSpaceProbe& disk) {
  if (auto room = platform::check_disk_room(root.path() / destination, checked.extraction_bytes, disk); !room)
    return std::unexpected(IoError{IoErrorKind::other, ENOSPC, "archive does not fit on the destination's disk: " + room.error()});
  auto folder = root.make_folders(destination);
  if (!folder) return std::unexpected(orchestrator::io_error_from(folder.error()));
  return extract_checked(archive, *folder, std::move(checked.asset_paths));
}

}  // namespace qor::bridge
