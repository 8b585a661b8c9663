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
#include <exception>
#include <system_error>
#include <thread>

#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/fs/fd_io.h"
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

IoError symlink_error() { return artifact_error(IoErrorKind::invalid_data, "package contains a symlink"); }
IoError special_file_error() { return artifact_error(IoErrorKind::invalid_data, "package contains a special file"); }

// The failure of reaching `relative` below a package folder: a link met on
// the way (or at the name) and anything but a regular file or a folder are
// the package's faults, the rest the system's.
IoError package_entry_error(const support::BeneathError& error) {
  if (error.error_number == ELOOP) return symlink_error();
  if (error.error_number == EINVAL) return special_file_error();
  return orchestrator::io_error_from(error);
}

// The entries of `folder` sorted by name bytes; a link or a special file
// refuses the package.
std::expected<std::vector<support::BeneathEntry>, IoError> sorted_package_entries(const support::BeneathDir& folder) {
  auto entries = folder.list();
  if (!entries) return std::unexpected(orchestrator::io_error_from(entries.error()));
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type == support::BeneathEntryType::link) return std::unexpected(symlink_error());
    if (entry.type == support::BeneathEntryType::other) return std::unexpected(special_file_error());
  }
  std::sort(entries->begin(), entries->end(),
            [](const support::BeneathEntry& a, const support::BeneathEntry& b) { return a.name < b.name; });
  return std::move(*entries);
}

// Hands the content of the regular file `relative` below `root` to `sink`
// chunk by chunk.
std::expected<void, IoError> stream_package_file(const support::BeneathDir& root, const std::string& relative,
                                                 const std::function<std::expected<void, IoError>(std::string_view)>& sink) {
  auto fd = root.open_for_reading(relative);
  if (!fd) return std::unexpected(package_entry_error(fd.error()));
  return read_all_chunks(fd->get(), root.path() / relative, ARTIFACT_CHUNK, sink);
}

}  // namespace

std::expected<std::string, IoError> file_digest_below(const support::BeneathDir& root, const std::string& relative) {
  support::Hasher hasher;
  auto read = stream_package_file(root, relative, [&hasher](std::string_view block) -> std::expected<void, IoError> {
    hasher.update(block);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
}

namespace {

// Copies the file `name` of `source` to the new file `name` of `destination`.
std::expected<void, IoError> copy_package_file(const support::BeneathDir& source, const support::BeneathDir& destination,
                                               const std::string& name) {
  const fs::path target = destination.path() / name;
  auto out = destination.create_new(name, 0644);
  if (!out) return std::unexpected(orchestrator::io_error_from(out.error()));
  auto copied = stream_package_file(source, name, [&](std::string_view block) -> std::expected<void, IoError> {
    if (const int error = support::write_all(out->get(), block); error != 0)
      return std::unexpected(io_error_from_errno("write", target, error));
    return {};
  });
  if (!copied) return copied;
  if (const int error = out->close(); error != 0) return std::unexpected(io_error_from_errno("close", target, error));
  return {};
}

// Copies the folder `source` into the folder `destination`, in byte order of
// the names, refusing links; on neither side is anything followed.
std::expected<void, IoError> copy_package_tree_into(const support::BeneathDir& source,
                                                    const support::BeneathDir& destination) {
  auto entries = sorted_package_entries(source);
  if (!entries) return std::unexpected(entries.error());
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type == support::BeneathEntryType::folder) {
      auto from = source.open_folder(entry.name);
      if (!from) return std::unexpected(package_entry_error(from.error()));
      auto to = destination.make_folders(entry.name);
      if (!to) return std::unexpected(orchestrator::io_error_from(to.error()));
      if (auto copied = copy_package_tree_into(*from, *to); !copied) return copied;
    } else if (auto copied = copy_package_file(source, destination, entry.name); !copied) {
      return copied;
    }
  }
  return {};
}

// One file of a package: its name in the archive and the tree digest, and
// the path it is read by below the package's root.
struct PackageFileName {
  std::string name;      // normalised: "/" between folders
  std::string relative;  // as it stands below the root
};

std::expected<void, IoError> collect_below(const support::BeneathDir& folder, const std::string& relative,
                                           std::vector<PackageFileName>& out);

std::string normalised_package_name(std::string_view relative);

// Every file below `root` with its normalised name, sorted by that name.
std::expected<std::vector<PackageFileName>, IoError> package_file_names(const support::BeneathDir& root) {
  std::vector<PackageFileName> files;
  if (auto walked = collect_below(root, "", files); !walked) return std::unexpected(walked.error());
  for (PackageFileName& file : files) file.name = normalised_package_name(file.relative);
  std::sort(files.begin(), files.end(),
            [](const PackageFileName& a, const PackageFileName& b) { return a.name < b.name; });
  return files;
}

std::expected<void, IoError> collect_below(const support::BeneathDir& folder, const std::string& relative,
                                           std::vector<PackageFileName>& out) {
  auto entries = sorted_package_entries(folder);
  if (!entries) return std::unexpected(entries.error());
  for (const support::BeneathEntry& entry : *entries) {
    std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.type == support::BeneathEntryType::folder) {
      auto below = folder.open_folder(entry.name);
      if (!below) return std::unexpected(package_entry_error(below.error()));
      if (auto walked = collect_below(*below, child, out); !walked) return walked;
    } else {
      out.push_back(PackageFileName{{}, std::move(child)});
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

// Feeds the tree digest with one file below `root`: its name, then its content.
std::expected<void, IoError> add_tree_file(support::Hasher& tree, const support::BeneathDir& root,
                                           const PackageFileName& file) {
  add_tree_name(tree, file.name);
  return stream_package_file(root, file.relative, [&](std::string_view block) -> std::expected<void, IoError> {
    tree.update(block);
    return {};
  });
}

// The names of one artifact's items in its artifacts folder.
struct ArtifactNames {
  std::string id_folder;          // <id>
  std::string package_root;       // <id>/<version>
  std::string archive;            // <id>-<version>.zip
  std::string work;               // .<id>-<version>.work
  std::string temporary_archive;  // .<id>-<version>.zip.tmp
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

// The file `file` below `root`, deflated at `level`, its stream spilled into
// `spill_folder` past ARTIFACT_MEMORY_ENTRY_BYTES.
DeflateOutcome deflate_package_file(const support::BeneathDir& root, const PackageFileName& file, int level,
                                    const support::BeneathDir& spill_folder) {
#ifdef QOR_TESTING
  if (artifact_deflate_hook_for_tests) artifact_deflate_hook_for_tests(file.name);
#endif
  auto compressor = support::zip::EntryCompressor::create(file.name, level, spill_folder, ARTIFACT_MEMORY_ENTRY_BYTES);
  if (!compressor) return std::unexpected(zip_io_error(compressor.error()));
  auto streamed = stream_package_file(root, file.relative, [&](std::string_view block) -> std::expected<void, IoError> {
    if (auto written = compressor->write(block); !written) return std::unexpected(zip_io_error(written.error()));
    return {};
  });
  if (!streamed) return std::unexpected(streamed.error());
  auto done = std::move(*compressor).finish();
  if (!done) return std::unexpected(zip_io_error(done.error()));
  return std::move(*done);
}

// What an exception thrown while deflating or starting a thread becomes.
// The texts fit in a string without allocating, so making the error cannot
// throw again.
IoError deflate_exception_error(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return IoError{IoErrorKind::other, ENOMEM, "out of memory"};
  } catch (...) {
  }
  return IoError{IoErrorKind::other, 0, "deflate failed"};
}

// Deflates the files `files` below `root` on a few threads while the caller
// takes the entries in order with take(). At most a window of entries ahead
// of the caller is claimed, each holding at most ARTIFACT_MEMORY_ENTRY_BYTES
// in memory. An exception while an entry is deflated (an allocation failure,
// say) becomes that entry's error, and one while the threads start becomes
// the pool's failure(), so the caller fails the build instead of the program
// ending. The destructor stops and joins the threads, so the caller may
// leave at any entry.
class ParallelDeflate {
 public:
  ParallelDeflate(const support::BeneathDir& root, const std::vector<PackageFileName>& files, int level,
                  const support::BeneathDir& spill_folder)
      : root_(root), files_(files), level_(level), spill_folder_(spill_folder) {
    try {
      slots_.resize(files.size());
      const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
      std::size_t count = std::min({ARTIFACT_DEFLATE_THREADS, cores, std::max<std::size_t>(1, files.size())});
#ifdef QOR_TESTING
      if (artifact_deflate_threads_for_tests != 0) count = artifact_deflate_threads_for_tests;
      artifact_peak_in_flight_for_tests = 0;
#endif
      window_ = 2 * count;
      threads_.reserve(count);
      for (std::size_t t = 0; t < count; ++t) {
        try {
#ifdef QOR_TESTING
          if (artifact_thread_start_hook_for_tests) artifact_thread_start_hook_for_tests(t);
#endif
          threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;  // no further thread to be had: fewer threads only take longer
        }
      }
    } catch (...) {
      failure_ = deflate_exception_error(std::current_exception());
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

  // The failure of starting the pool; take() must not be called after one.
  const std::optional<IoError>& failure() const { return failure_; }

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
  // Entry k; what it throws is its error.
  DeflateOutcome deflate(std::size_t k) {
    try {
      return deflate_package_file(root_, files_[k], level_, spill_folder_);
    } catch (...) {
      return std::unexpected(deflate_exception_error(std::current_exception()));
    }
  }

  void work() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        const bool open = stopped_ || next_ >= files_.size() || next_ < taken_ + window_;
#ifdef QOR_TESTING
        if (!open && artifact_window_full_hook_for_tests) artifact_window_full_hook_for_tests();
#endif
        return open;
      });
      if (stopped_ || next_ >= files_.size()) return;
      const std::size_t k = next_++;
#ifdef QOR_TESTING
      artifact_peak_in_flight_for_tests = std::max(artifact_peak_in_flight_for_tests, next_ - taken_);
#endif
      lock.unlock();
      auto entry = deflate(k);
      lock.lock();
      slots_[k].emplace(std::move(entry));
      lock.unlock();
      changed_.notify_all();
    }
  }

  const support::BeneathDir& root_;
  const std::vector<PackageFileName>& files_;
  const int level_;
  const support::BeneathDir& spill_folder_;
  std::vector<std::optional<DeflateOutcome>> slots_;  // entry k's outcome from its end until taken
  std::size_t window_ = 1;  // entries claimed ahead of the caller at most
  bool serial_ = false;
  std::optional<IoError> failure_;  // the pool could not be started
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next entry a thread claims
  std::size_t taken_ = 0;  // entries the caller has taken
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// The build proper, in the artifacts folder `artifacts`, from the opened
// package folder `package`. `archive_made` is set once the temporary
// archive is this build's, so that a failure removes only what it made.
std::expected<LocalVpmArtifact, IoError> build_local_vpm_artifact(const support::BeneathDir& package,
                                                                  const support::BeneathDir& artifacts,
                                                                  const ArtifactNames& names, bool& archive_made) {
  auto work = artifacts.make_folders(names.work);
  if (!work) return std::unexpected(orchestrator::io_error_from(work.error()));
  if (auto copied = copy_package_tree_into(package, *work); !copied) return std::unexpected(copied.error());
  auto files = package_file_names(*work);
  if (!files) return std::unexpected(files.error());

  // A new file: whatever took the name since the check (a hard link to a
  // file elsewhere, say) refuses the build and is never written through.
  auto writer = support::zip::ZipWriter::create(artifacts, names.temporary_archive, VPM_ARCHIVE_DEFLATE_LEVEL);
  if (!writer) return std::unexpected(zip_io_error(writer.error()));
  archive_made = true;
  support::Hasher tree = begin_tree_digest();
  {
    // The entries are deflated side by side; this thread feeds the tree
    // digest in the archive's order and writes each entry as it comes.
    ParallelDeflate deflated(*work, *files, VPM_ARCHIVE_DEFLATE_LEVEL, artifacts);
    if (deflated.failure()) return std::unexpected(*deflated.failure());
    for (std::size_t k = 0; k < files->size(); ++k) {
      if (auto hashed = add_tree_file(tree, *work, (*files)[k]); !hashed) return std::unexpected(hashed.error());
      auto entry = deflated.take(k);
      if (!entry) return std::unexpected(entry.error());
      if (auto added = writer->add_deflated(*entry); !added) return std::unexpected(zip_io_error(added.error()));
    }
  }
  if (auto finished = writer->finish(); !finished) return std::unexpected(zip_io_error(finished.error()));

  LocalVpmArtifact artifact;
  artifact.package_root = artifacts.path() / names.package_root;
  artifact.archive_path = artifacts.path() / names.archive;
  artifact.tree_digest = std::string(support::SHA256_PREFIX) + tree.finish_hex();
  auto manifest = file_digest_below(*work, "package.json");
  if (!manifest) return std::unexpected(manifest.error());
  artifact.manifest_digest = std::move(*manifest);
  auto archive = file_digest_below(artifacts, names.temporary_archive);
  if (!archive) return std::unexpected(archive.error());
  artifact.archive_digest = std::move(*archive);

  if (auto made = artifacts.make_folders(names.id_folder); !made)
    return std::unexpected(orchestrator::io_error_from(made.error()));
  if (auto moved = artifacts.rename(names.temporary_archive, names.archive); !moved)
    return std::unexpected(orchestrator::io_error_from(moved.error()));
  archive_made = false;
  if (auto moved = artifacts.rename(names.work, names.package_root); !moved) {
    const IoError error = orchestrator::io_error_from(moved.error());
    (void)artifacts.remove_entry(names.archive);
    return std::unexpected(error);
  }
  return artifact;
}

// Whether anything stands at `name` in `folder`; a query that fails counts
// as nothing (the build's own creations then refuse what is there).
bool present(const support::BeneathDir& folder, const std::string& name) {
  auto found = folder.status(name);
  return found && found->has_value();
}

}  // namespace

std::expected<void, IoError> copy_package_tree(const support::BeneathDir& source,
                                               const support::BeneathDir& destination) {
  return copy_package_tree_into(source, destination);
}

std::expected<std::vector<std::string>, IoError> collect_package_files(const support::BeneathDir& root) {
  auto files = package_file_names(root);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> names;
  names.reserve(files->size());
  for (PackageFileName& file : *files) names.push_back(std::move(file.name));
  return names;
}

namespace {

std::expected<std::string, IoError> tree_digest_of(const support::BeneathDir& root) {
  auto files = package_file_names(root);
  if (!files) return std::unexpected(files.error());
  support::Hasher tree = begin_tree_digest();
  for (const PackageFileName& file : *files) {
    if (auto hashed = add_tree_file(tree, root, file); !hashed) return std::unexpected(hashed.error());
  }
  return std::string(support::SHA256_PREFIX) + tree.finish_hex();
}

ArtifactNames artifact_names(std::string_view package_id, std::string_view version) {
  const std::string id(package_id);
  const std::string stem = id + "-" + std::string(version);
  return ArtifactNames{id, id + "/" + std::string(version), stem + ".zip", "." + stem + ".work", "." + stem + ".zip.tmp"};
}

}  // namespace

std::expected<std::string, IoError> package_tree_digest(const support::BeneathDir& root) { return tree_digest_of(root); }

std::expected<LocalVpmArtifact, IoError> open_local_vpm_artifact(const support::BeneathDir& artifacts_folder,
                                                                 std::string_view package_id, std::string_view version) {
  if (!valid_artifact_identity(package_id) || !valid_artifact_identity(version))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "invalid artifact identity"));
  const ArtifactNames names = artifact_names(package_id, version);
  const support::BeneathDir* artifacts = &artifacts_folder;
  auto package = artifacts->open_folder(names.package_root);
  if (!package) return std::unexpected(package_entry_error(package.error()));
  LocalVpmArtifact artifact;
  artifact.package_root = artifacts_folder.path() / names.package_root;
  artifact.archive_path = artifacts_folder.path() / names.archive;
  auto tree = tree_digest_of(*package);
  if (!tree) return std::unexpected(tree.error());
  artifact.tree_digest = std::move(*tree);
  auto manifest = file_digest_below(*package, "package.json");
  if (!manifest) return std::unexpected(manifest.error());
  artifact.manifest_digest = std::move(*manifest);
  auto archive = file_digest_below(*artifacts, names.archive);
  if (!archive) return std::unexpected(archive.error());
  artifact.archive_digest = std::move(*archive);
  return artifact;
}

std::expected<LocalVpmArtifact, IoError> create_local_vpm_artifact(const support::BeneathDir& parent,
                                                                   std::string_view package_folder,
                                                                   const support::BeneathDir& artifacts_folder,
                                                                   std::string_view package_id,
                                                                   std::string_view version) {
  if (!valid_artifact_identity(package_id) || !valid_artifact_identity(version))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "invalid artifact identity"));
  // The package folder is read below itself from here on: what is packed is
  // what the tree walk found there, never a file reached through a link.
  auto package = parent.open_folder(package_folder);
  // A link at package.json passes here and is refused by the copy.
  auto manifest = package ? package->entry_status("package.json", true)
                          : std::expected<struct stat, support::BeneathError>(std::unexpected(package.error()));
  if (!manifest || !S_ISREG(manifest->st_mode))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "package.json is missing"));
  const support::BeneathDir* artifacts = &artifacts_folder;
  const ArtifactNames names = artifact_names(package_id, version);
  // Early refusals only: the build's own creations below refuse a name taken
  // in between, so nothing that stands there is written through.
  if (present(*artifacts, names.package_root) || present(*artifacts, names.archive))
    return std::unexpected(artifact_exists("artifact already exists"));
  if (present(*artifacts, names.work) || present(*artifacts, names.temporary_archive))
    return std::unexpected(artifact_exists("incomplete artifact needs recovery"));
#ifdef QOR_TESTING
  if (artifact_checked_hook_for_tests) artifact_checked_hook_for_tests();
#endif
  bool archive_made = false;
  auto built = build_local_vpm_artifact(*package, *artifacts, names, archive_made);
  if (!built) {
    // The work folder was absent at the check; the temporary archive is
    // removed only once it is known to be this build's.
    if (archive_made) (void)artifacts->remove_entry(names.temporary_archive);
    (void)artifacts->remove_tree(names.work);
  }
  return built;
}

}  // namespace qor::bridge
