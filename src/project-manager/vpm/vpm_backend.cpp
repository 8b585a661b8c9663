/*
 * Makes or re-equips a backend and turns an exception from building the HTTP client into an error
 * value, so a failed build hands no backend back.
 */
#include "project-manager/vpm/vpm_backend.h"

#include <exception>

namespace qor::pm::vpm {

std::expected<VpmBackend, VpmError> vpm_backend_open(VpmHome home, const VpmHttpLimits& limits) {
  VpmBackend backend;
  try {
    backend.http = make_vpm_http(limits);
  } catch (const std::exception& e) {
    return std::unexpected(backend_init_error(e.what()));
  }
  backend.home = std::move(home);
  return backend;
}

std::expected<VpmBackend, VpmError> configure_vpm_http_client(VpmBackend backend, const VpmHttpLimits& limits) {
  backend.cache_only = true;
  std::shared_ptr<VpmHttp> client;
  try {
    client = make_vpm_http(limits);
  } catch (const std::exception& e) {
    return std::unexpected(repo_fetch_failed_error(e.what()));
  }
  // Reached once the new client exists; the old one lives on while other copies share it.
  backend.http = std::move(client);
  return backend;
}

}  // namespace qor::pm::vpm
