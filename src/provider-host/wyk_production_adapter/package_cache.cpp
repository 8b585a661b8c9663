/*
 * Turns a listed source into a package file that can be opened, and checks that prepared sources
 * still have the bytes they had. A standalone package is used where it lies; one inside an archive
 * is extracted to the package cache in the data folder, one extraction at a time under a shared
 * lock. check_source_drift joins the steps: it lists the inputs anew, materializes each prepared
 * source and compares digests. Files to be hashed are reached through open_package_folder, which
 * accepts only paths in the data folder or the warehouse.
 */
#include "provider-host/wyk_production_adapter/package_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "orchestrator/io_error.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "support/digest.h"
#include "support/guarded.h"
#include "support/zip_reader.h"
#include "support/fs/atomic_file.h"
#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

namespace qor::host {

namespace orch = orchestrator;
namespace fs = std::filesystem;

namespace {

// Held for the whole of one extraction; it guards the cache folder's files.
support::Guarded<int>& package_cache_lock() {
  // Made on first use and shared by all callers in the process. The int carries nothing; holding
  // the lock is the point.
  static support::Guarded<int> lock("WYK package cache", 0);
  return lock;
}

orch::AppErrorV1 cache_unreadable(std::string_view prefix, std::string text) {
  return host_wyk_production_error("source_unreadable", std::string(prefix) + text);
}

bool write_fully(int fd, std::string_view bytes) {
  // write_all returns the error number; it is put into errno, where the extraction picks it up
  // right after a failed write.
  const int error = support::write_all(fd, bytes);
  if (error != 0) errno = error;
  return error == 0;
}

std::expected<fs::path, orch::AppErrorV1> extract_embedded(const ProductionTrees& trees,
                                                           const orch::ProductionSource& input,
                                                           std::uint64_t limit) {
  // Hashed first because the digest is part of the cached name: an archive with other content gets
  // another cache file, even for the same source id.
  auto archive_sha = package_sha256(trees, input.file_path);
  if (!archive_sha) return std::unexpected(cache_unreadable("Read selected ZIP: ", archive_sha.error().message));
  // The cache lies in the data folder, which other programs can write too:
  // every name below it is resolved without following links.
  auto data = support::open_or_make_root(trees.data_folder);
  if (!data) return std::unexpected(cache_unreadable("Create private package cache: ", orch::os_error_text(data.error().error_number)));
  auto cache = data->make_folders("package-cache");
  if (!cache) return std::unexpected(cache_unreadable("Create private package cache: ", orch::os_error_text(cache.error().error_number)));
  const std::string cached_name = cached_package_name(input.source_id, *archive_sha);
  // A file already at this path is not looked for or reused; each call extracts the entry again.
  const fs::path cached = cache->path() / cached_name;

  // The archive is a warehouse copy, opened below the warehouse root.
  auto warehouse = support::BeneathDir::open_root(trees.warehouse);
  if (!warehouse) return std::unexpected(cache_unreadable("", orch::os_error_text(warehouse.error().error_number)));
  auto relative = warehouse->below(input.file_path);
  if (!relative) return std::unexpected(cache_unreadable("", orch::os_error_text(relative.error().error_number)));
  auto archive = support::UntrustedFile::open_beneath(*warehouse, *relative);
  if (!archive) return std::unexpected(cache_unreadable("", orch::os_error_text(archive.error().error_number)));
  auto reader = support::zip::ZipReader::open(*archive, input.file_path.string());
  if (!reader) return std::unexpected(source_invalid_from_zip(std::move(reader.error())));
  std::optional<std::size_t> found;
  // The count is the reader's own, and the index found is used on the reader's entries below, so
  // both must run in central-directory order. The walk ends at the first entry with the wanted
  // name, and local headers after it are not checked here.
  auto walked = walk_archive_entries(archive->fd(), reader->entries().size(), input.file_path.string(),
                                     [&](const InspectedEntry& entry) {
                                       // Relies on archive_entry being set, which
                                       // materialize_source_package has tested. The comparison is
                                       // with the decoded name as it stands, any "\" included.
                                       if (entry.name != *input.archive_entry) return true;
                                       found = entry.index;
                                       return false;
                                     });
  if (!walked) return std::unexpected(walked.error());
  // Reached when the archive no longer holds the entry it had when it was listed.
  if (!found) {
    return std::unexpected(host_wyk_production_error(
        "source_invalid", input.file_path.string() + ": no entry named " + *input.archive_entry));
  }
  const support::zip::ZipEntry& entry = reader->entries()[*found];
  // The declared size is tested before an output file is made. It is only a claim of the archive,
  // so the bytes are counted again during the copy.
  if (entry.size > limit) {
    return std::unexpected(host_wyk_production_error_text("source_too_large", wyk_detail::SOURCE_TOO_LARGE_EMBEDDED));
  }

  // Written as "<name>.pending" and renamed into place: whatever stands at
  // that name (a crash's leftover, a link, a FIFO) is removed as a name first,
  // never opened; an extraction that fails removes its file again.
  support::BeneathWriteOptions how;
  // The pending name differs from the final one only in its extension: "ab-cd.unitypackage" is
  // written as "ab-cd.pending". It is the same on each attempt, so a later extraction of the same
  // entry finds and clears a leftover.
  how.temporary_name = fs::path(cached.filename()).replace_extension("pending").string();
  how.remove_leftover = true;
  auto out = cache->create_file(cached.filename().string(), how);
  if (!out) return std::unexpected(cache_unreadable("Create extracted package: ", out.error().message));
  std::uint64_t copied = 0;
  int write_errno = 0;
  auto read = reader->read(entry, [&](std::string_view piece) {
    // Counted before the write, so a piece that crosses the limit is not written.
    copied += piece.size();
    if (copied > limit) return false;
    if (!write_fully(out->get(), piece)) {
      // Saved at once, since later calls may change errno before it is reported.
      write_errno = errno;
      return false;
    }
    return true;
  });
  // A false from the callback stops the read for either of two reasons, so the counters are looked
  // at before the reader's own result. Testing read first would report a full disk or an oversized
  // package as a broken archive.
  if (copied > limit) {
    return std::unexpected(host_wyk_production_error_text("source_too_large", wyk_detail::SOURCE_TOO_LARGE_LIMIT));
  }
  // The reader stops at the first byte past the declared size (without
  // handing it on); at a declared size of exactly the limit, data that runs
  // on has passed the limit too.
  if (!read && read.error().fault == support::zip::ZipFault::size_mismatch && entry.size == limit &&
      read.error().message.ends_with(": data is longer than the declared " + std::to_string(limit) + " bytes")) {
    return std::unexpected(host_wyk_production_error_text("source_too_large", wyk_detail::SOURCE_TOO_LARGE_LIMIT));
  }
  if (write_errno != 0) return std::unexpected(source_invalid_from_message(orch::os_error_text(write_errno)));
  if (!read) return std::unexpected(source_invalid_from_zip(std::move(read.error())));
  // The file gets its final name only here, after the whole entry was read without an error, so a
  // partial package does not appear under the cached name.
  if (auto published = out->finish(); !published)
    return std::unexpected(cache_unreadable("Publish extracted package: ", published.error().message));
  return cached;
}

}  // namespace

std::string cached_package_name(std::string_view source_id, std::string_view archive_sha256) {
  // Hashing the id gives a name of fixed length without separators, whatever the id holds: 64
  // digits, "-", 24 digits and the extension, 102 characters. The archive digest is hashed once
  // more as text, so these 24 digits are not the start of the digest itself.
  return support::sha256_hex(source_id) + "-" + support::sha256_hex(archive_sha256).substr(0, 24) + ".unitypackage";
}

std::expected<fs::path, orch::AppErrorV1> materialize_source_package(const ProductionTrees& trees,
                                                                     const orch::ProductionSource& input,
                                                                     std::uint64_t limit) {
  // A package file of its own needs neither the lock nor the cache; the limit bears on archive
  // entries only.
  if (!input.archive_entry) return input.file_path;
  // Held until the return, so two callers cannot work on the same pending file at once.
  // extract_embedded does not lock and relies on this.
  auto held = package_cache_lock().lock();
  return extract_embedded(trees, input, limit);
}

std::expected<void, orch::AppErrorV1> check_source_drift(bdl::BdlStore& store, const ProductionTrees& trees,
                                                         const std::vector<orch::PreparedSource>& prepared) {
  // Listed anew on each call, so an error anywhere in the library fails the check, even in an item
  // that was not prepared.
  auto inputs = list_local_inputs(store, trees.warehouse);
  if (!inputs) return std::unexpected(inputs.error());
  const auto by_id = map_local_inputs_by_key(std::move(*inputs));
  for (const auto& source : prepared) {
    const auto input = by_id.find(source.source_id);
    // The id is gone from the inventory: the item was removed, the file is missing, or the archive
    // has no such entry any more.
    if (input == by_id.end()) {
      return std::unexpected(host_wyk_production_error_text("source_missing", wyk_detail::SOURCE_MISSING));
    }
    auto package = materialize_source_package(trees, input->second);
    if (!package) return std::unexpected(package.error());
    auto digest = package_sha256(trees, *package);
    if (!digest) return std::unexpected(host_wyk_production_error("source_unreadable", digest.error().message));
    // Compares the digest of the package, not of its archive: an archive packed anew around the
    // same package bytes is no drift. The first source that differs ends the check.
    if (*digest != source.sha256) {
      return std::unexpected(host_wyk_production_error(
          "source_drift", source.item_name + " changed after preparation. Prepare the inputs again."));
    }
  }
  return {};
}

std::expected<support::BeneathDir, support::BeneathError> open_package_folder(const ProductionTrees& trees,
                                                                              const fs::path& file) {
  for (const support::RootName* tree : {&trees.data_folder, &trees.warehouse}) {
    // Compares paths as text, with "." and ".." resolved, only to choose the tree. The real step
    // down is open_below on the opened root.
    if (!support::relative_below(tree->path().lexically_normal(), file.parent_path().lexically_normal())) continue;
    auto root = support::BeneathDir::open_root(*tree);
    if (!root) return std::unexpected(std::move(root.error()));
    return root->open_below(file.parent_path());
  }
  // EINVAL stands for a path in neither tree, as no system call has failed here.
  return std::unexpected(support::BeneathError{EINVAL, file.string() + ": not in the warehouse or the data folder"});
}

std::expected<std::string, support::DigestError> package_sha256(const ProductionTrees& trees, const fs::path& file) {
  auto folder = open_package_folder(trees, file);
  if (!folder) return std::unexpected(support::DigestError{file.string(), folder.error().error_number, folder.error().message});
  // The folder is open by now, so only the last component of the path is still to be resolved,
  // inside that folder.
  return support::sha256_file_hex(*folder, file.filename().string());
}

}  // namespace qor::host
