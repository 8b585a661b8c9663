#include "distribution/stored.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "distribution/atomic_write.h"
#include "distribution/file_io.h"
#include "distribution/paths.h"
#include "distribution/verify.h"
#include "support/fs/atomic_file.h"
#include "support/digest.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

bool is_identity_text(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Compares what already lies under the id with the bytes being stored.
Result<void> compare_existing(const InstallLayout& layout, const fs::path& path, std::string_view envelope) {
  auto existing = read_below(*layout.tree, path, kMaxEnvelopeBytes, "manifest_integrity_failed");
  if (!existing) return std::unexpected(existing.error());
  if (*existing != envelope) return std::unexpected(Error("manifest_integrity_failed"));
  return {};
}

}  // namespace

Result<StoredManifest> store_manifest(const InstallLayout& layout, std::string_view envelope) {
  auto manifest = verify_signed_manifest(envelope, layout.trust_key);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string id = support::sha256_hex(envelope);
  auto path = join_release_path(*layout.tree, layout.root, fmt::format("manifests/{}.json", id));
  if (!path) return std::unexpected(path.error());
  if (!path->has_parent_path()) return std::unexpected(Error("invalid_release_path"));
  if (auto made = make_folders_below(*layout.tree, path->parent_path()); !made) return std::unexpected(made.error());

  auto name = below(*layout.tree, *path);
  if (!name) return std::unexpected(name.error());
  auto status = layout.tree->status(*name);
  if (!status) return std::unexpected(beneath_error_text(status.error(), *path));
  if (*status) {
    if (auto same = compare_existing(layout, *path, envelope); !same) return std::unexpected(same.error());
    return StoredManifest{id, std::move(*manifest)};
  }

  // Written under a temporary name and linked into place without replacing
  // anything: a failed write never leaves a broken envelope under the id.
  const fs::path temp = atomic_temp_path(*path, current_write_facts());
  const support::BeneathWriteOptions how{.mode = 0644, .sync = true, .never_replace = true,
                                         .temporary_name = temp.filename().string()};
  auto file = layout.tree->create_file(*name, how);
  if (!file) return std::unexpected(beneath_error_text(file.error(), temp));
  if (const int err = support::write_all(file->get(), envelope); err != 0) {
    return std::unexpected(os_error_text(err, temp));
  }
  if (auto done = file->finish(); !done) {
    if (done.error().error_number != EEXIST) return std::unexpected(beneath_error_text(done.error(), *path));
    // Another store got there first.
    if (auto same = compare_existing(layout, *path, envelope); !same) return std::unexpected(same.error());
  }
  return StoredManifest{id, std::move(*manifest)};
}

Result<Manifest> load_stored_manifest(const InstallLayout& layout, std::string_view id) {
  if (!is_identity_text(id)) return std::unexpected(Error("invalid_manifest_identity"));
  // Envelopes are stored under the lower-case digest. An identity given in
  // upper case reads that file and then fails the byte-for-byte comparison,
  // as it would on a file system that ignores case.
  std::string name(id);
  for (char& c : name) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  auto path = join_release_path(*layout.tree, layout.root, fmt::format("manifests/{}.json", name));
  if (!path) return std::unexpected(path.error());
  auto bytes = read_below(*layout.tree, *path, kMaxEnvelopeBytes, "manifest_integrity_failed");
  if (!bytes) return std::unexpected(bytes.error());
  if (support::sha256_hex(*bytes) != id) return std::unexpected(Error("manifest_integrity_failed"));
  return verify_signed_manifest(*bytes, layout.trust_key);
}

Result<Active> read_state_document(const InstallLayout& layout, std::string_view name) {
  auto path = join_release_path(*layout.tree, layout.root, name);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_below(*layout.tree, *path, kMaxStateDocumentBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_active(*bytes);
}

Result<ActiveInstallation> read_active_installation(const InstallLayout& layout) {
  auto active = read_state_document(layout, kActiveFile);
  if (!active) return std::unexpected(active.error());
  if (active->schema_version != kSchemaVersion) return std::unexpected(Error("unsupported_installed_layout"));
  auto host = load_stored_manifest(layout, active->host_manifest);
  if (!host) return std::unexpected(host.error());
  auto wyk = load_stored_manifest(layout, active->wyk_manifest);
  if (!wyk) return std::unexpected(wyk.error());
  return ActiveInstallation{std::move(*active), std::move(*host), std::move(*wyk)};
}

Result<Active> read_active(const InstallLayout& layout) {
  auto installation = read_active_installation(layout);
  if (!installation) return std::unexpected(installation.error());
  return std::move(installation->state);
}

Result<std::optional<Pending>> read_pending(const InstallLayout& layout) {
  auto path = join_release_path(*layout.tree, layout.root, kPendingFile);
  if (!path) return std::unexpected(path.error());
  auto status = layout.tree->status(kPendingFile);
  if (!status) return std::unexpected(beneath_error_text(status.error(), *path));
  if (!*status) return std::optional<Pending>{};
  auto bytes = read_below(*layout.tree, *path, kMaxStateDocumentBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto pending = parse_pending(*bytes);
  if (!pending) return std::unexpected(pending.error());
  if (pending->schema_version != kSchemaVersion || (pending->state != "staged" && pending->state != "interrupted")) {
    return std::unexpected(Error("invalid_pending_update"));
  }
  if (auto m = load_stored_manifest(layout, pending->manifest); !m) return std::unexpected(m.error());
  return std::optional<Pending>(std::move(*pending));
}

}  // namespace qor::dist
