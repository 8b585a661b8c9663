#pragma once
// Release envelopes kept under "manifests/<id>.json" (the id being the
// SHA-256 of the envelope's bytes) and the state files that name them. A
// stored envelope is verified again every time it is loaded.

#include <optional>
#include <string>
#include <string_view>

#include "distribution/documents.h"
#include "distribution/error.h"
#include "distribution/layout.h"

namespace qor::dist {

struct StoredManifest {
  std::string id;  // 64 lowercase hexadecimal digits
  Manifest manifest;
};

// Verifies `envelope` (nothing is written when that fails) and keeps it byte
// for byte as "manifests/<id>.json". The file is written under a temporary
// name, flushed and then linked into place, so an interrupted store never
// leaves a broken file under a release's id. Storing identical bytes again
// succeeds without writing; different bytes already under the id fail with
// "manifest_integrity_failed". Other errors: the safe join's codes and the
// file system's texts.
Result<StoredManifest> store_manifest(const InstallLayout& layout, std::string_view envelope);

// Loads and verifies the envelope stored under `id`: "invalid_manifest_identity"
// unless 64 hexadecimal digits, the read failure's text (also for a missing
// file), "manifest_integrity_failed" when the bytes' digest is not `id`
// (an upper-case id never loads), then the verification's result.
Result<Manifest> load_stored_manifest(const InstallLayout& layout, std::string_view id);

// Reads "active.json" or "previous.json" (`name`) as an Active record:
// join, read and reader failures are the result.
Result<Active> read_state_document(const InstallLayout& layout, std::string_view name);

// The active installation: the record of "active.json" and the two releases
// it names, each loaded and verified once.
struct ActiveInstallation {
  Active state;   // "active.json" as read
  Manifest host;  // the release named by state.host_manifest
  Manifest wyk;   // the release named by state.wyk_manifest
};

// Reads the active installation: "unsupported_installed_layout" for a
// schema other than "0.1" (before loading anything), then the host release's
// and the wyk release's load_stored_manifest failures, in that order.
Result<ActiveInstallation> read_active_installation(const InstallLayout& layout);

// read_active_installation for callers that need only the record.
Result<Active> read_active(const InstallLayout& layout);

// The staged update, or none when "pending.json" does not exist.
// "invalid_pending_update" for a wrong schema or a state other than
// "staged"/"interrupted"; the staged release must load.
Result<std::optional<Pending>> read_pending(const InstallLayout& layout);

// Writes a state document whole at root + `name`.
Result<void> write_active(const InstallLayout& layout, std::string_view name, const Active& active);
Result<void> write_pending(const InstallLayout& layout, const Pending& pending);

}  // namespace qor::dist
