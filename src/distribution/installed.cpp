/*
 * Answers where a release's parts live below the installation root, whether they are intact, and
 * whether there is room for more, and puts the host's bootstrap and the renamed executable into
 * the runtime folder. Folder names come from the hashes in the manifest, and intactness from size
 * and SHA-256: check_installed_files goes through verify_file to verify_open_file for each listed
 * file. The disk space estimate and the alias step rest on those same checks. No state is kept
 * between calls, so each answer comes from reading the files again.
 */
#include "distribution/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "distribution/file_io.h"
#include "distribution/paths.h"
#include "support/digest.h"
#include "support/fs/free_space.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

// `prefix` must end in a slash, since the hash is appended directly. Releases with the same pack
// hash thus share one folder.
Result<fs::path> payload_dir(const InstallLayout& layout, std::string_view prefix, const std::string& sha) {
  return join_release_path(*layout.tree, layout.root, std::string(prefix) + sha);
}

const FileObject* find_file(const std::vector<FileObject>& files, std::string_view path) {
  for (const FileObject& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}


}  // namespace

Result<fs::path> host_payload_dir(const InstallLayout& layout, const Manifest& m) {
  return payload_dir(layout, "payloads/host/", m.host.pack.sha256);
}
Result<fs::path> wyk_payload_dir(const InstallLayout& layout, const Manifest& m) {
  return payload_dir(layout, "payloads/wyk/", m.wyk.pack.sha256);
}
Result<fs::path> runtime_dir(const InstallLayout& layout, const Manifest& m) {
  return payload_dir(layout, "runtime/", m.runtime.archive.sha256);
}

// Reads with explicit offsets, so the descriptor's own position does not move and the caller can
// go on to copy from it.
bool verify_open_file(int fd, std::uint64_t bytes, std::string_view sha256) {
  // The type and size are those of the file that is then read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A wrong size is refused before anything is hashed.
  if (static_cast<std::uint64_t>(st.st_size) != bytes) return false;
  support::Hasher hasher;
  std::string block(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file may grow after fstat; reading ends once it passes the expected size, so a file that
    // keeps growing cannot hold the loop.
    if (total > bytes) return false;
    hasher.update(block.data(), static_cast<std::size_t>(n));
  }
  // The total is compared again because the file may also have shrunk since fstat.
  return total == bytes && hasher.finish_hex() == sha256;
}

bool verify_file(const support::BeneathDir& tree, const fs::path& path, std::uint64_t bytes,
                 std::string_view sha256) {
  // One open below the root that follows no link on the way and never waits
  // on a FIFO.
  auto name = support::relative_below(tree.path(), path);
  if (!name || name->empty()) return false;
  auto fd = tree.open_for_reading(*name);
  if (!fd) return false;
  return verify_open_file(fd->get(), bytes, sha256);
}

// Succeeds when every listed file matches, so an empty list succeeds, and files in the folder that
// are not listed go unnoticed. Missing and altered files give the same error; a path that cannot
// be joined keeps its own.
Result<void> check_installed_files(const support::BeneathDir& tree, const fs::path& folder,
                                   const std::vector<FileObject>& files) {
  for (const FileObject& f : files) {
    auto path = join_release_path(tree, folder, f.path);
    if (!path) return std::unexpected(path.error());
    if (!verify_file(tree, *path, f.bytes, f.sha256)) return std::unexpected(Error("installed_files_need_repair"));
  }
  return {};
}

Result<std::uint64_t> free_space_statvfs(const fs::path& path) {
  const auto space = support::free_space_of(path);
  // errno has to be read directly after the failed query, before another call can change it.
  if (!space) return std::unexpected(os_error_text(errno, path));
  return space->free_bytes;
}

Result<void> check_disk_space(const InstallLayout& layout, const Manifest& m, bool with_runtime,
                              const FreeSpaceQuery& free_space) {
  // Sizes are bounded by validation (packs at most 2 GiB, 20,000 files of at
  // most 512 MiB), so these sums cannot overflow.
  std::uint64_t required = 0;
  if (!with_runtime) {
    required = 2 * m.wyk.pack.bytes + kDiskSpaceReserve;
  } else {
    // With a wyk pack of 100 bytes and a host pack of 50, this is 300 plus the reserve. If the
    // runtime must be unpacked, with an archive of 80 and files of 200 of which electron.exe is
    // 120, another 80 + 200 + 120 = 400 is added.
    required = 2 * (m.wyk.pack.bytes + m.host.pack.bytes) + kDiskSpaceReserve;
    auto dir = runtime_dir(layout, m);
    if (!dir) return std::unexpected(dir.error());
    // A runtime that verifies is reused and adds nothing; any failed check counts the whole
    // runtime, even if only one file is damaged.
    if (!check_installed_files(*layout.tree, *dir, m.runtime.files)) {
      required += m.runtime.archive.bytes;
      for (const FileObject& f : m.runtime.files) required += f.bytes;
      // Counted a second time because ensure_runtime_alias puts a full copy of it beside the
      // original.
      if (const FileObject* exe = find_file(m.runtime.files, "electron.exe")) required += exe->bytes;
    }
  }
  auto available = free_space(layout.root);
  if (!available) return std::unexpected(Error("cannot_check_disk_space"));
  // Exactly the required amount is enough.
  if (*available < required) return std::unexpected(Error("insufficient_disk_space"));
  return {};
}

// Expects the host payload and the runtime files to be in place already; it creates neither.
Result<void> ensure_runtime_alias(const InstallLayout& layout, const Manifest& m) {
  const FileObject* bootstrap = find_file(m.host.files, "bootstrap/app.asar");
  if (bootstrap == nullptr) return std::unexpected(Error("missing_bootstrap"));
  auto host_dir = host_payload_dir(layout, m);
  if (!host_dir) return std::unexpected(host_dir.error());
  auto source = join_release_path(*layout.tree, *host_dir, bootstrap->path);
  if (!source) return std::unexpected(source.error());
  if (!verify_file(*layout.tree, *source, bootstrap->bytes, bootstrap->sha256)) {
    return std::unexpected(Error("bootstrap_integrity_failed"));
  }
  auto rt_dir = runtime_dir(layout, m);
  if (!rt_dir) return std::unexpected(rt_dir.error());
  auto app_asar = join_release_path(*layout.tree, *rt_dir, "resources/app.asar");
  if (!app_asar) return std::unexpected(app_asar.error());
  // Copied on every call: the runtime folder is named by its archive alone, so a release with the
  // same runtime but another host would otherwise start with the earlier host's app.asar.
  if (auto c = copy_file_below(*layout.tree, *source, *app_asar); !c) return c;

  const FileObject* electron = find_file(m.runtime.files, "electron.exe");
  if (electron == nullptr) return std::unexpected(Error("incomplete_runtime"));
  auto alias = join_release_path(*layout.tree, *rt_dir, "QOR.Runtime.exe");
  if (!alias) return std::unexpected(alias.error());
  // The alias is a byte-for-byte copy, so electron.exe's listed size and hash verify it too, and
  // an intact one is not written again.
  if (verify_file(*layout.tree, *alias, electron->bytes, electron->sha256)) return {};
  auto exe = join_release_path(*layout.tree, *rt_dir, "electron.exe");
  if (!exe) return std::unexpected(exe.error());
  return copy_file_below(*layout.tree, *exe, *alias);
}

}  // namespace qor::dist
