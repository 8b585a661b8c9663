/*
 * Brings a new wyk component onto the disk beside the active one. The compatibility, version, data
 * and disk space checks all come before the pending record is first written, so a refusal by one
 * of them leaves that record alone. After that the order matters: the record is written,
 * stage_component places the files, and the record is rewritten with its final state.
 */
#include "distribution/update.h"

#include <system_error>

#include <fmt/format.h>

#include "distribution/component.h"
#include "distribution/file_io.h"
#include "distribution/installed.h"
#include "distribution/paths.h"
#include "distribution/stored.h"
#include "distribution/verify.h"
#include "support/semver.h"

namespace qor::dist {

namespace fs = std::filesystem;
namespace semver = support::semver;

Result<void> stage_update(const InstallLayout& layout, TransferContext& ctx, std::string_view envelope,
                          const SuppliedPack* local_pack) {
  // Kept in a local so that the lock lasts until the function returns, early returns included.
  auto lock = lock_file(layout, kOperationLock);
  if (!lock) return std::unexpected(lock.error());
  auto active = read_active_installation(layout);
  if (!active) return std::unexpected(active.error());
  // Both pointers refer into the local result above and are valid only as long as it is.
  const Manifest* host = &active->host;
  const Manifest* wyk = &active->wyk;
  auto stored = store_manifest(layout, envelope);
  if (!stored) return std::unexpected(stored.error());
  const Manifest& n = stored->manifest;
  if (auto compatible = check_host_compatibility(n, *host); !compatible) return compatible;

  const auto new_version = semver::parse_version(n.wyk.version);
  const auto installed_version = semver::parse_version(wyk->wyk.version);
  if (!new_version || !installed_version) return std::unexpected(Error("invalid_version"));
  // An equal or older version passes only with the installed pack's digest. With 2.1.0 installed,
  // another pack marked 2.1.0 is refused, but the same pack can be staged again.
  if (semver::compare(*new_version, *installed_version) <= 0 && n.wyk.pack.sha256 != wyk->wyk.pack.sha256) {
    return std::unexpected(Error("update_not_newer"));
  }
  bool readable = false;
  // The new component must read what the installed one writes: an installed "5" needs "5" in the
  // new list.
  for (const std::string& v : n.compatibility.bdl_read) readable = readable || v == wyk->compatibility.bdl_write;
  if (!readable) return std::unexpected(Error("unsupported_data_migration"));
  if (auto space = check_disk_space(layout, n, false); !space) return space;

  auto cache = join_release_path(*layout.tree, layout.root, "cache");
  if (!cache) return std::unexpected(cache.error());
  if (auto made = make_folders_below(*layout.tree, *cache); !made) return made;

  Pending pending{std::string(kSchemaVersion), stored->id, "interrupted", false};
  if (auto w = write_pending(layout, pending); !w) return w;

  auto reuse = wyk_payload_dir(layout, *wyk);
  if (!reuse) return std::unexpected(reuse.error());
  auto target = wyk_payload_dir(layout, n);
  if (!target) return std::unexpected(target.error());
  // Named by digest, so a different pack gets a different cache file.
  auto pack_cache = join_release_path(*layout.tree, layout.root, fmt::format("cache/{}.bin", n.wyk.pack.sha256));
  if (!pack_cache) return std::unexpected(pack_cache.error());
  if (auto staged = stage_component(ctx, *layout.tree, n.wyk.files, n.wyk.pack, *target, *reuse, local_pack, *pack_cache);
      !staged) {
    return staged;
  }
  pending.state = "staged";
  if (auto w = write_pending(layout, pending); !w) return w;
  // Sent only after the final record was written, so "ready" is never reported for a failed write.
  report_progress(ctx, "ready", 1, 1);
  return {};
}

}  // namespace qor::dist
