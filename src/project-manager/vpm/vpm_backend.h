#pragma once
// The VPM backend: one VPM home folder, one shared HTTP client with its
// limits, and the cache-only switch. Every VPM operation takes a backend by
// const reference and runs on the calling thread, blocking it while its
// requests run; operations keep nothing between calls and load the settings
// and state files afresh from `home`.
//
// Several threads may call operations on one backend at once: the client is
// shared by reference counting and makes one transfer per request. Changes
// of the settings and of the repository state file on one home folder are
// serialised by lock_vpm_home (vpm_settings.h).

#include <expected>
#include <filesystem>
#include <memory>

#include "project-manager/vpm/held_package_folders.h"
#include "project-manager/vpm/repo_fetch.h"
#include "project-manager/vpm/vpm_files.h"
#include "project-manager/vpm/vpm_errors.h"

namespace qor::pm::vpm {

struct VpmBackend {
  VpmHome home;                   // the path stored as given: neither checked, created nor made absolute
  std::shared_ptr<VpmHttp> http;  // never null
  bool cache_only = false;        // set by configure_vpm_http_client, never cleared
  // What the backend keeps of the package folders of ours: those a running
  // operation holds open, and the manifests last read; never null, shared by
  // copies.
  std::shared_ptr<HeldPackageFolders> held = std::make_shared<HeldPackageFolders>();
};

// Opens a backend on `home` (the user's home, or one of ours; see vpm_files.h) with a client bounded by `limits` (connect 20 s,
// listing 30 s, any request 600 s unless a test passes shorter ones). Creates
// no folder and reads no file. Fails (qor.vpm.backend_unavailable,
// corr-vpm-lib-init) only when the client cannot be made.
std::expected<VpmBackend, VpmError> vpm_backend_open(VpmHome home, const VpmHttpLimits& limits = {});

// Takes the backend over, switches cache-only on and gives it a new client
// with the connect and whole-request limits (20 s and 600 s unless `limits`
// says otherwise). When the client cannot be built the backend is dropped
// and qor.vpm.repo_fetch_failed returned.
std::expected<VpmBackend, VpmError> configure_vpm_http_client(VpmBackend backend, const VpmHttpLimits& limits = {});

}  // namespace qor::pm::vpm
