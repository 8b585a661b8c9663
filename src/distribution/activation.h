#pragma once
// Which installed release is active: the request to apply a staged update,
// its activation, the rollback to the previous installation, the cleanup of
// payloads nothing refers to, the removal of everything installed and the
// snapshot of the installed state.

#include "distribution/documents.h"
#include "distribution/error.h"
#include "distribution/layout.h"

namespace qor::dist {

// Marks a "staged" update as requested (holds "operation.lock").
// "update_not_staged" without one or when it is "interrupted".
Result<void> request_activation(const InstallLayout& layout);

// Makes the requested, staged wyk component active (holds both locks):
// "update_not_staged", "activation_requires_choice", compatibility and
// installed-file errors. The former state goes to "previous.json" when it
// differs; "pending.json" is deleted; the cleanup's failure is ignored.
Result<void> activate_pending(const InstallLayout& layout);

// The previous installation's record when it can be rolled back to, given
// the active host's "application" text and the active wyk release:
// the read's error, "no_retained_version", "unsupported_installed_layout",
// compatibility errors, "rollback_requires_data_repair", installed-file errors.
Result<Active> check_rollback(const InstallLayout& layout, std::string_view application, const Manifest& wyk);

// Swaps previous and active (holds both locks); a second call swaps back.
Result<void> rollback_to_previous(const InstallLayout& layout);

// Deletes payload and runtime folders that no manifest named by the active,
// previous or pending state uses. Stored envelopes, the cache and the state
// files stay.
Result<void> cleanup_unreferenced_payloads(const InstallLayout& layout);

// Deletes "payloads", "runtime", "manifests", "cache" and the three state
// files (holds both locks); the root, its marker and lock files stay. The
// first error ends it with the rest untouched.
Result<void> remove_installation(const InstallLayout& layout);

// The installed versions, the staged update and whether rollback is possible.
Result<Snapshot> take_snapshot(const InstallLayout& layout);

}  // namespace qor::dist
