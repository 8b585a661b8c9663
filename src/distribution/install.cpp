/*
 * Turns a release envelope and an input folder into the active installation. install_from_input
 * stores the manifest, decides which wyk module will be active, stages the host and wyk payloads,
 * then has install_runtime reuse or unpack the runtime. The runtime archive goes through the
 * cache, then extract_runtime_archive, then a check of the resulting files. Payload and runtime
 * folders are named by hash, so new content is placed beside the old, and active.json is rewritten
 * only after everything it will refer to is in place. A failure before that write leaves the
 * earlier installation active.
 */
#include "distribution/install.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "distribution/activation.h"
#include "distribution/component.h"
#include "distribution/file_io.h"
#include "distribution/installed.h"
#include "distribution/paths.h"
#include "distribution/stored.h"
#include "distribution/verify.h"
#include "support/fs/atomic_file.h"
#include "support/semver.h"
#include "support/zip_reader.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;
namespace semver = support::semver;

// Decides whether previous.json is written: reinstalling the same release compares equal, so the
// record of the release before it is kept.
bool install_same_identity(const Active& a, const Active& b) {
  return a.schema_version == b.schema_version && a.host_manifest == b.host_manifest &&
         a.wyk_manifest == b.wyk_manifest;
}

bool install_contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& s : list) {
    if (s == text) return true;
  }
  return false;
}

// The result points into `files`, so it is valid only while that vector is unchanged; null means
// the path is not listed.
const FileObject* find_file_entry(const std::vector<FileObject>& files, std::string_view path) {
  for (const FileObject& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Copies the entry's inflated content into a new file that takes the name
// `target` only once it is whole: what stood there (a hard link to anyone's
// file included) is replaced, never written into. The shared reader stops
// one byte past the size the archive declares (which matches the listed
// size), so a stream that runs past it is refused before it can fill the
// disk. Any failure leaves the name as it was.
Result<void> copy_entry(const support::BeneathDir& tree, const support::zip::ZipReader& reader,
                        const support::zip::ZipEntry& entry, const fs::path& target, bool executable) {
  auto file = new_file_below(tree, target, executable ? 0755 : 0644);
  if (!file) return std::unexpected(file.error());
  Result<void> result;
  // Returning false from the callback stops the reader at the first failed write, and the write's
  // own error is then already held in `result`.
  auto read = reader.read(entry, [&](std::string_view bytes) {
    if (const int err = support::write_all(file->get(), bytes); err != 0) result = std::unexpected(os_error_text(err, target));
    return result.has_value();
  });
  // The reader's fault counts only when no write failed; otherwise a full disk would be reported
  // as a bad archive.
  if (result && !read) {
    result = std::unexpected(Error(read.error().fault == support::zip::ZipFault::size_mismatch
                                       ? "runtime_integrity_failed"
                                       : "invalid_runtime_archive"));
  }
  if (!result) return result;
  return finish_below(*file, target);
}

// The pack file `name` of the input folder when it is there as a regular
// file (no link followed), or none.
std::optional<SuppliedPack> supplied_file(const support::BeneathDir& input, std::string_view name) {
  auto fd = input.open_for_reading(name);
  if (!fd) return std::nullopt;
  return SuppliedPack{std::move(*fd), input.path() / std::string(name)};
}

// Leaves the runtime folder of `n` complete and verified. Any failure of the first check, a
// missing folder included, leads to a full unpack over what is there.
Result<void> install_runtime(const InstallLayout& layout, TransferContext& ctx, const support::BeneathDir& input,
                             const Manifest& n) {
  auto folder = runtime_dir(layout, n);
  if (!folder) return std::unexpected(folder.error());
  if (check_installed_files(*layout.tree, *folder, n.runtime.files)) {
    report_progress(ctx, "runtime-reused", 1, 1);
    return {};
  }
  auto cache = join_release_path(*layout.tree, layout.root, fmt::format("cache/{}.zip", n.runtime.archive.sha256));
  if (!cache) return std::unexpected(cache.error());
  const auto supplied = supplied_file(input, "runtime.zip");
  // The check and the copy use the same open descriptor, so replacing the name runtime.zip in
  // between cannot change which file is copied. A supplied file that is absent or fails the check
  // is not an error: the pack is downloaded instead.
  if (supplied && verify_open_file(supplied->fd.get(), n.runtime.archive.bytes, n.runtime.archive.sha256)) {
    if (auto c = copy_into_below(*layout.tree, supplied->fd.get(), *cache); !c) return c;
  } else if (auto d = download_pack(ctx, *layout.tree, n.runtime.archive, *cache); !d) {
    return d;
  }
  if (auto made = make_folders_below(*layout.tree, *folder); !made) return made;
  if (auto x = extract_runtime_archive(ctx, *layout.tree, *cache, *folder, n.runtime.files); !x) return x;
  // Extraction refuses unlisted files but does not notice listed ones the archive lacks, nor wrong
  // content of the right size. This last check catches both.
  return check_installed_files(*layout.tree, *folder, n.runtime.files);
}

}  // namespace

Result<void> extract_runtime_archive(TransferContext& ctx, const support::BeneathDir& tree, const fs::path& archive,
                                     const fs::path& folder, const std::vector<FileObject>& files) {
  // A repeated name is written again in its turn, as any entry is: what
  // stays is checked against the listed files afterwards.
  auto archive_name = below(tree, archive);
  if (!archive_name) return std::unexpected(archive_name.error());
  auto reader = support::zip::ZipReader::open_beneath(tree, *archive_name, {.repeated_names = true});
  if (!reader) return std::unexpected(Error("invalid_runtime_archive"));
  const auto& entries = reader->entries();
  const auto n = static_cast<std::uint64_t>(entries.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    // Cancellation is seen between entries, so files already unpacked stay in the folder; a later
    // install checks them against the list again.
    if (auto c = check_cancelled(ctx); !c) return c;
    const support::zip::ZipEntry& entry = entries[i];
    if (entry.link) return std::unexpected(Error("runtime_archive_link"));
    // Folder entries end in a slash: "resources/" becomes "resources" before it is joined to the
    // folder.
    std::string name = entry.name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    // The join comes before the entry is used for anything, so a name such as "../evil" ends the
    // unpacking with "unsafe_release_path" and nothing is written for it.
    auto target = join_release_path(tree, folder, name);
    if (!target) return std::unexpected(target.error());
    if (entry.directory) {
      if (auto made = make_folders_below(tree, *target); !made) return made;
      continue;
    }
    const FileObject* listed = find_file_entry(files, name);
    if (listed == nullptr) return std::unexpected(Error("unexpected_runtime_file"));
    // Ties the declared size to the listed one before any byte is written. Since the reader stops
    // by the declared size, this is what makes the listed size the limit for copy_entry.
    if (entry.size != listed->bytes) return std::unexpected(Error("runtime_integrity_failed"));
    if (!target->has_parent_path()) return std::unexpected(Error("invalid_release_path"));
    // An archive need not have entries for its folders, so the parent is made for each file.
    if (auto made = make_folders_below(tree, target->parent_path()); !made) return made;
    // Any one execute bit is enough: 0100755 & 0111 is nonzero and gives mode 0755, while 0100644
    // & 0111 is 0 and gives 0644.
    if (auto copied = copy_entry(tree, *reader, entry, *target, (entry.unix_mode & 0111) != 0); !copied) return copied;
    // Counts by position among all entries: with one folder entry first and four files after it,
    // the reports run 2/5, 3/5, 4/5, 5/5.
    report_progress(ctx, "extracting", i + 1, n);
  }
  return {};
}

Result<void> install_from_input(const InstallLayout& layout, TransferContext& ctx, const support::BeneathDir& input,
                                std::string_view envelope) {
  // Both locks are held by these locals until the function returns, so they must stay in this
  // scope.
  auto operation = lock_file(layout, kOperationLock);
  if (!operation) return std::unexpected(operation.error());
  auto running = lock_file(layout, kRunningLock);
  if (!running) return std::unexpected(running.error());

  auto stored = store_manifest(layout, envelope);
  if (!stored) return std::unexpected(stored.error());
  // `n` refers into `stored`, and `selected` may point to `n` or into `wc`; these must stay alive
  // and unmoved to the end.
  const Manifest& n = stored->manifest;

  std::optional<Active> current;
  std::optional<Manifest> hc;
  std::optional<Manifest> wc;
  // Only a missing active.json counts as a fresh install. One that exists but cannot be read fails
  // here instead of being silently replaced.
  if (entry_kind_below(*layout.tree, layout.root / kActiveFile) != EntryKind::missing) {
    auto active = read_active_installation(layout);
    if (!active) return std::unexpected(active.error());
    current = std::move(active->state);
    hc = std::move(active->host);
    wc = std::move(active->wyk);
  }

  const Manifest* selected = &n;
  if (wc) {
    const auto installed_version = semver::parse_version(wc->wyk.version);
    const auto new_version = semver::parse_version(n.wyk.version);
    if (!installed_version || !new_version) return std::unexpected(Error("invalid_version"));
    // The installed module stays only if it is strictly newer and the new host accepts it:
    // installed 2.0.0 against 1.5.0 stays, while equal versions take the new release's module. A
    // newer module the host does not accept falls through to the data check below.
    if (semver::compare(*installed_version, *new_version) > 0 && check_host_compatibility(*wc, n)) {
      selected = &*wc;
    } else if (!install_contains(n.compatibility.bdl_read, wc->compatibility.bdl_write)) {
      return std::unexpected(Error("data_requires_newer_wyk"));
    }
  }

  // Runs before payloads are staged. It counts the new release's wyk pack even when the installed
  // module is kept, so the estimate is then on the high side.
  if (auto space = check_disk_space(layout, n, true); !space) return space;
  auto cache = join_release_path(*layout.tree, layout.root, "cache");
  if (!cache) return std::unexpected(cache.error());
  if (auto made = make_folders_below(*layout.tree, *cache); !made) return made;

  auto host_target = host_payload_dir(layout, n);
  if (!host_target) return std::unexpected(host_target.error());
  auto wyk_target = wyk_payload_dir(layout, *selected);
  if (!wyk_target) return std::unexpected(wyk_target.error());
  // Stays empty on a fresh install; otherwise it names the active host's payload folder, which
  // stage_component gets as a source for reuse.
  std::optional<fs::path> host_reuse;
  if (hc) {
    auto dir = host_payload_dir(layout, *hc);
    if (!dir) return std::unexpected(dir.error());
    host_reuse = *dir;
  }
  // The cache names are fixed release paths, joined like every other one.
  auto host_cache = join_release_path(*layout.tree, layout.root, "cache/host.bin");
  if (!host_cache) return std::unexpected(host_cache.error());
  auto wyk_cache = join_release_path(*layout.tree, layout.root, "cache/wyk.bin");
  if (!wyk_cache) return std::unexpected(wyk_cache.error());

  const auto host_pack = supplied_file(input, "host.bin");
  if (auto staged = stage_component(ctx, *layout.tree, n.host.files, n.host.pack, *host_target, host_reuse,
                                    host_pack ? &*host_pack : nullptr, *host_cache);
      !staged) {
    return staged;
  }
  // Compares pack hashes, not manifests. If the newer installed module has the same pack as the
  // release, both name the same payload folder, so it is staged normally and recorded under the
  // new manifest.
  const bool keeps_installed_wyk = selected->wyk.pack.sha256 != n.wyk.pack.sha256;
  if (keeps_installed_wyk) {
    // A kept module is only checked, never staged again: the input folder holds the new release's
    // pack, not this one. Damage to it therefore fails the install.
    if (auto checked = check_installed_files(*layout.tree, *wyk_target, selected->wyk.files); !checked) return checked;
  } else {
    std::optional<fs::path> wyk_reuse;
    if (wc) {
      auto dir = wyk_payload_dir(layout, *wc);
      if (!dir) return std::unexpected(dir.error());
      wyk_reuse = *dir;
    }
    const auto wyk_pack = supplied_file(input, "wyk.bin");
    if (auto staged = stage_component(ctx, *layout.tree, n.wyk.files, n.wyk.pack, *wyk_target, wyk_reuse,
                                      wyk_pack ? &*wyk_pack : nullptr, *wyk_cache);
        !staged) {
      return staged;
    }
  }

  if (auto runtime = install_runtime(layout, ctx, input, n); !runtime) return runtime;
  // Needs both earlier steps: it copies the bootstrap out of the staged host payload and
  // electron.exe out of the runtime folder.
  if (auto alias = ensure_runtime_alias(layout, n); !alias) return alias;

  Active next{std::string(kSchemaVersion), stored->id, stored->id};
  if (keeps_installed_wyk) {
    // active.json still describes the old installation at this point, so it supplies the manifest
    // id of the module being kept, while the host id is the new one.
    auto again = read_active(layout);
    if (!again) return std::unexpected(again.error());
    next.wyk_manifest = again->wyk_manifest;
  }
  // previous.json is written first: if that fails, active.json is untouched, and a stop between
  // the two writes leaves the old release active.
  if (current && !install_same_identity(*current, next)) {
    if (auto w = write_active(layout, kPreviousFile, *current); !w) return w;
  }
  if (auto w = write_active(layout, kActiveFile, next); !w) return w;

  // The new release is already active here, so a failed cleanup is reported as "cleanup-later" and
  // does not fail the install.
  if (!cleanup_unreferenced_payloads(layout)) report_progress(ctx, "cleanup-later", 0, 1);
  report_progress(ctx, "ready", 1, 1);
  return {};
}

}  // namespace qor::dist
