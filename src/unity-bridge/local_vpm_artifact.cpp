#include "unity-bridge/local_vpm_artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "support/beneath_root.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/utf8.h"
#include "support/zip_writer.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t ARTIFACT_CHUNK = 65536;

IoError artifact_error(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
IoError artifact_exists(std::string message) { return IoError{IoErrorKind::already_exists, EEXIST, std::move(message)}; }

bool valid_artifact_identity(std::string_view text) {
  if (text.empty() || text.size() > VPM_ARTIFACT_IDENTITY_MAX_BYTES || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool path_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether `path` is a folder; links and special files refused.
std::expected<bool, IoError> package_entry_is_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno("inspect", path, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a symlink"));
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode))
    return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a special file"));
  return false;
}

// Hands the content of the regular file `path` to `sink` chunk by chunk.
std::expected<void, IoError> stream_package_file(const fs::path& path,
                                                 const std::function<std::expected<void, IoError>(std::string_view)>& sink) {
  support::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a symlink"));
    return std::unexpected(io_error_from_errno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a special file"));
  return read_all_chunks(fd.get(), path, ARTIFACT_CHUNK, sink);
}

// Copies the file `source` to the new file `name` of `folder`.
std::expected<void, IoError> copy_package_file(const fs::path& source, const support::BeneathDir& folder,
                                               const std::string& name) {
  const fs::path target = folder.path() / name;
  auto out = folder.create_new(name, 0644);
  if (!out) return std::unexpected(orchestrator::io_error_from(out.error()));
  auto copied = stream_package_file(source, [&](std::string_view block) -> std::expected<void, IoError> {
    if (const int error = support::write_all(out->get(), block); error != 0)
      return std::unexpected(io_error_from_errno("write", target, error));
    return {};
  });
  if (!copied) return copied;
  if (const int error = out->close(); error != 0) return std::unexpected(io_error_from_errno("close", target, error));
  return {};
}

// Copies the tree at `source` into the folder `destination`, in byte order
// of the names, refusing links; below `destination` nothing is followed.
std::expected<void, IoError> copy_package_tree_into(const fs::path& source, const support::BeneathDir& destination) {
  auto names = sorted_folder_names(source);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    auto is_folder = package_entry_is_folder(source / name);
    if (!is_folder) return std::unexpected(is_folder.error());
    if (*is_folder) {
      auto folder = destination.make_folders(name);
      if (!folder) return std::unexpected(orchestrator::io_error_from(folder.error()));
      if (auto copied = copy_package_tree_into(source / name, *folder); !copied) return copied;
    } else if (auto copied = copy_package_file(source / name, destination, name); !copied) {
      return copied;
    }
  }
  return {};
}

std::expected<void, IoError> collect_below(const fs::path& root, const fs::path& folder, const std::string& relative,
                                           std::vector<std::string>& out) {
  auto names = sorted_folder_names(folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const fs::path child = folder / name;
    auto is_folder = package_entry_is_folder(child);
    if (!is_folder) return std::unexpected(is_folder.error());
    std::string child_relative = relative.empty() ? name : relative + "/" + name;
    if (*is_folder) {
      if (auto walked = collect_below(root, child, child_relative, out); !walked) return walked;
    } else {
      out.push_back(std::move(child_relative));
    }
  }
  return {};
}

std::string normalised_package_name(std::string_view relative) {
  std::string name = support::to_utf8_lossy(relative);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

support::Hasher begin_tree_digest() {
  support::Hasher tree;
  tree.update(VPM_TREE_DIGEST_TAG);
  tree.update(std::string_view("\0", 1));
  return tree;
}

void add_tree_name(support::Hasher& tree, const std::string& name) {
  std::string length;
  put_le64(length, name.size());
  tree.update(length);
  tree.update(name);
}

// Feeds the tree digest with the entry `name` of `root`: its name, then its content.
std::expected<void, IoError> add_tree_file(support::Hasher& tree, const fs::path& root, const std::string& name) {
  add_tree_name(tree, name);
  return stream_package_file(root / name, [&](std::string_view block) -> std::expected<void, IoError> {
    tree.update(block);
    return {};
  });
}

struct ArtifactPaths {
  fs::path package_root;
  fs::path archive;
  fs::path work;
  fs::path temporary_archive;
};

IoError zip_io_error(const support::zip::ZipWriteError& error) {
  return IoError{IoErrorKind::other, error.error_number, error.message};
}

// At most this many threads deflate the entries of one archive.
constexpr std::size_t ARTIFACT_DEFLATE_THREADS = 4;
// An entry's Deflate stream is held in memory up to this length; a longer
// one goes on in an unnamed file beside the archive. With at most twice the
// threads' entries ahead of the writer, the streams held between the
// threads stay within 8 MiB, whatever the sizes of the files.
constexpr std::size_t ARTIFACT_MEMORY_ENTRY_BYTES = std::size_t{1} << 20;

using DeflateOutcome = std::expected<support::zip::DeflatedEntry, IoError>;

// The entry `name` of the file `file`, deflated at `level`, its stream
// spilled into `spill_folder` past ARTIFACT_MEMORY_ENTRY_BYTES.
DeflateOutcome deflate_package_file(const fs::path& file, const std::string& name, int level,
                                    const fs::path& spill_folder) {
#ifdef QOR_TESTING
  if (artifact_deflate_hook_for_tests) artifact_deflate_hook_for_tests(name);
#endif
  auto compressor = support::zip::EntryCompressor::create(name, level, spill_folder, ARTIFACT_MEMORY_ENTRY_BYTES);
  if (!compressor) return std::unexpected(zip_io_error(compressor.error()));
  auto streamed = stream_package_file(file, [&](std::string_view block) -> std::expected<void, IoError> {
    if (auto written = compressor->write(block); !written) return std::unexpected(zip_io_error(written.error()));
    return {};
  });
  if (!streamed) return std::unexpected(streamed.error());
  auto done = std::move(*compressor).finish();
  if (!done) return std::unexpected(zip_io_error(done.error()));
  return std::move(*done);
}

// Deflates the files `names` below `root` on a few threads while the caller
// takes the entries in order with take(). At most a window of entries ahead
// of the caller is claimed, each holding at most ARTIFACT_MEMORY_ENTRY_BYTES
// in memory. An exception while an entry is deflated (an allocation failure,
// say) becomes that entry's error, so the caller fails the build instead of
// the program ending. The destructor stops and joins the threads, so the
// caller may leave at any entry.
class ParallelDeflate {
 public:
  ParallelDeflate(const fs::path& root, const std::vector<std::string>& names, int level, const fs::path& spill_folder)
      : root_(root), names_(names), level_(level), spill_folder_(spill_folder), slots_(names.size()) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::min({ARTIFACT_DEFLATE_THREADS, cores, std::max<std::size_t>(1, names.size())});
    window_ = 2 * count;
    threads_.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads only take longer
      }
    }
    serial_ = threads_.empty();
  }
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;
  ~ParallelDeflate() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Entry k (taken in order 0, 1, ...), deflated.
  DeflateOutcome take(std::size_t k) {
    if (serial_) return deflate(k);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[k].has_value(); });
    auto entry = std::move(*slots_[k]);
    slots_[k].reset();
    taken_ = k + 1;
    lock.unlock();
    changed_.notify_all();
    return entry;
  }

 private:
  // Entry k; what it throws is its error. The texts fit in a string without
  // allocating, so making the error cannot throw again.
  DeflateOutcome deflate(std::size_t k) {
    try {
      return deflate_package_file(root_ / names_[k], names_[k], level_, spill_folder_);
    } catch (const std::bad_alloc&) {
      return std::unexpected(IoError{IoErrorKind::other, ENOMEM, "out of memory"});
    } catch (...) {
      return std::unexpected(IoError{IoErrorKind::other, 0, "deflate failed"});
    }
  }

  void work() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopped_ || next_ >= names_.size() || next_ < taken_ + window_; });
      if (stopped_ || next_ >= names_.size()) return;
      const std::size_t k = next_++;
      lock.unlock();
      auto entry = deflate(k);
      lock.lock();
      slots_[k].emplace(std::move(entry));
      lock.unlock();
      changed_.notify_all();
    }
  }

  const fs::path& root_;
  const std::vector<std::string>& names_;
  const int level_;
  const fs::path& spill_folder_;
  std::vector<std::optional<DeflateOutcome>> slots_;  // entry k's outcome from its end until taken
  std::size_t window_ = 1;
  bool serial_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next entry a thread claims
  std::size_t taken_ = 0;  // entries the caller has taken
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

std::expected<LocalVpmArtifact, IoError> build_local_vpm_artifact(const fs::path& package_folder,
                                                                  const support::BeneathDir& artifacts,
                                                                  const ArtifactPaths& paths) {
  const std::string work_name = paths.work.filename().string();
  if (auto made = artifacts.make_folders(work_name); !made) return std::unexpected(orchestrator::io_error_from(made.error()));
  auto work = artifacts.open_folder(work_name);
  if (!work) return std::unexpected(orchestrator::io_error_from(work.error()));
  if (auto copied = copy_package_tree_into(package_folder, *work); !copied) return std::unexpected(copied.error());
  auto files = collect_package_files(paths.work);
  if (!files) return std::unexpected(files.error());

  auto writer = support::zip::ZipWriter::create(paths.temporary_archive, VPM_ARCHIVE_DEFLATE_LEVEL);
  if (!writer) return std::unexpected(zip_io_error(writer.error()));
  support::Hasher tree = begin_tree_digest();
  {
    // The entries are deflated side by side; this thread feeds the tree
    // digest in the archive's order and writes each entry as it comes.
    const fs::path spill_folder = paths.temporary_archive.parent_path();
    ParallelDeflate deflated(paths.work, *files, VPM_ARCHIVE_DEFLATE_LEVEL, spill_folder);
    for (std::size_t k = 0; k < files->size(); ++k) {
      const std::string& name = (*files)[k];
      if (auto hashed = add_tree_file(tree, paths.work, name); !hashed) return std::unexpected(hashed.error());
      auto entry = deflated.take(k);
      if (!entry) return std::unexpected(entry.error());
      if (auto added = writer->add_deflated(*entry); !added) return std::unexpected(zip_io_error(added.error()));
    }
  }
  if (auto finished = writer->finish(); !finished) return std::unexpected(zip_io_error(finished.error()));

  LocalVpmArtifact artifact;
  artifact.package_root = paths.package_root;
  artifact.archive_path = paths.archive;
  artifact.tree_digest = std::string(support::SHA256_PREFIX) + tree.finish_hex();
  auto manifest = file_digest_text(paths.work / "package.json");
  if (!manifest) return std::unexpected(manifest.error());
  artifact.manifest_digest = std::move(*manifest);
  auto archive = file_digest_text(paths.temporary_archive);
  if (!archive) return std::unexpected(archive.error());
  artifact.archive_digest = std::move(*archive);

  // The names below the artifacts folder, moved into place there.
  const std::string id_folder = paths.package_root.parent_path().filename().string();
  const std::string package_root = id_folder + "/" + paths.package_root.filename().string();
  if (auto made = artifacts.make_folders(id_folder); !made) return std::unexpected(orchestrator::io_error_from(made.error()));
  if (auto moved = artifacts.rename(paths.temporary_archive.filename().string(), paths.archive.filename().string()); !moved)
    return std::unexpected(orchestrator::io_error_from(moved.error()));
  if (auto moved = artifacts.rename(work_name, package_root); !moved) {
    const IoError error = orchestrator::io_error_from(moved.error());
    (void)artifacts.remove_entry(paths.archive.filename().string());
    return std::unexpected(error);
  }
  return artifact;
}

}  // namespace

std::expected<void, IoError> copy_package_tree(const fs::path& source, const fs::path& destination) {
  auto root = support::open_or_make_root(destination);
  if (!root) return std::unexpected(orchestrator::io_error_from(root.error()));
  return copy_package_tree_into(source, *root);
}

std::expected<std::vector<std::string>, IoError> collect_package_files(const fs::path& root) {
  std::vector<std::string> relative;
  if (auto walked = collect_below(root, root, "", relative); !walked) return std::unexpected(walked.error());
  for (std::string& name : relative) name = normalised_package_name(name);
  std::sort(relative.begin(), relative.end());
  return relative;
}

std::expected<std::string, IoError> file_digest_text(const fs::path& file) {
  support::Hasher hasher;
  auto read = stream_package_file(file, [&hasher](std::string_view block) -> std::expected<void, IoError> {
    hasher.update(block);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
}

std::expected<std::string, IoError> package_tree_digest(const fs::path& root) {
  auto files = collect_package_files(root);
  if (!files) return std::unexpected(files.error());
  support::Hasher tree = begin_tree_digest();
  for (const std::string& name : *files) {
    if (auto hashed = add_tree_file(tree, root, name); !hashed) return std::unexpected(hashed.error());
  }
  return std::string(support::SHA256_PREFIX) + tree.finish_hex();
}

std::expected<LocalVpmArtifact, IoError> open_local_vpm_artifact(const fs::path& artifacts_folder,
                                                                 std::string_view package_id, std::string_view version) {
  if (!valid_artifact_identity(package_id) || !valid_artifact_identity(version))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "invalid artifact identity"));
  LocalVpmArtifact artifact;
  artifact.package_root = artifacts_folder / std::string(package_id) / std::string(version);
  artifact.archive_path = artifacts_folder / (std::string(package_id) + "-" + std::string(version) + ".zip");
  auto tree = package_tree_digest(artifact.package_root);
  if (!tree) return std::unexpected(tree.error());
  artifact.tree_digest = std::move(*tree);
  auto manifest = file_digest_text(artifact.package_root / "package.json");
  if (!manifest) return std::unexpected(manifest.error());
  artifact.manifest_digest = std::move(*manifest);
  auto archive = file_digest_text(artifact.archive_path);
  if (!archive) return std::unexpected(archive.error());
  artifact.archive_digest = std::move(*archive);
  return artifact;
}

std::expected<LocalVpmArtifact, IoError> create_local_vpm_artifact(const fs::path& package_folder,
                                                                   const fs::path& artifacts_folder,
                                                                   std::string_view package_id,
                                                                   std::string_view version) {
  if (!valid_artifact_identity(package_id) || !valid_artifact_identity(version))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "invalid artifact identity"));
  struct stat st {};
  // Links are followed here; the copy refuses any link, package.json included.
  if (::stat((package_folder / "package.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "package.json is missing"));
  auto artifacts = support::open_or_make_root(artifacts_folder);
  if (!artifacts) return std::unexpected(orchestrator::io_error_from(artifacts.error()));
  const std::string stem = std::string(package_id) + "-" + std::string(version);
  const ArtifactPaths paths{artifacts_folder / std::string(package_id) / std::string(version),
                            artifacts_folder / (stem + ".zip"), artifacts_folder / ("." + stem + ".work"),
                            artifacts_folder / ("." + stem + ".zip.tmp")};
  if (path_present(paths.package_root) || path_present(paths.archive))
    return std::unexpected(artifact_exists("artifact already exists"));
  if (path_present(paths.work) || path_present(paths.temporary_archive))
    return std::unexpected(artifact_exists("incomplete artifact needs recovery"));
  auto built = build_local_vpm_artifact(package_folder, *artifacts, paths);
  if (!built) {
    // Both leftovers are this build's own (their absence was checked above),
    // so a failure frees the id and version for the next attempt.
    (void)artifacts->remove_entry(paths.temporary_archive.filename().string());
    (void)artifacts->remove_tree(paths.work.filename().string());
  }
  return built;
}

}  // namespace qor::bridge
