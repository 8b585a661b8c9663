/*
 * Gives each deployment failure code one shared constant, so code that reports a failure and code
 * that tests for it use the same text. Each constant is named after the part that follows
 * "qor.deployment.", and the list is kept in alphabetical order.
 */
#pragma once
// The failure codes the installers and the deployment adapter answer, each
// written once.

#include <string>

namespace qor::pm::deploy_code {

// As inline variables these are one object across all source files that include the header. They
// are std::string objects, not constant expressions, so they cannot be used where a compile-time
// value is needed.
inline const std::string action_refused = "qor.deployment.action_refused";
inline const std::string busy = "qor.deployment.busy";
inline const std::string cancelled = "qor.deployment.cancelled";
inline const std::string cli_acquisition_failed = "qor.deployment.cli_acquisition_failed";
inline const std::string cli_integrity_failed = "qor.deployment.cli_integrity_failed";
inline const std::string editor_download_failed = "qor.deployment.editor_download_failed";
// A timeout has its own code, so a test for editor_download_failed does not cover it.
inline const std::string editor_download_timeout = "qor.deployment.editor_download_timeout";
inline const std::string editor_http_failed = "qor.deployment.editor_http_failed";
inline const std::string editor_integrity_failed = "qor.deployment.editor_integrity_failed";
inline const std::string editor_redirect_failed = "qor.deployment.editor_redirect_failed";
inline const std::string editor_regional_redirect = "qor.deployment.editor_regional_redirect";
inline const std::string editor_registration_failed = "qor.deployment.editor_registration_failed";
inline const std::string editor_source_changed = "qor.deployment.editor_source_changed";
inline const std::string elevation_declined = "qor.deployment.elevation_declined";
inline const std::string elevation_required = "qor.deployment.elevation_required";
inline const std::string hub_fallback_required = "qor.deployment.hub_fallback_required";
inline const std::string install_failed = "qor.deployment.install_failed";
inline const std::string installer_download_failed = "qor.deployment.installer_download_failed";
inline const std::string installer_integrity_failed = "qor.deployment.installer_integrity_failed";
// Ends in "timed_out" where the editor download code ends in "timeout", so a search for one form
// misses the other.
inline const std::string installer_timed_out = "qor.deployment.installer_timed_out";
inline const std::string installer_unavailable = "qor.deployment.installer_unavailable";
inline const std::string invalid_intent = "qor.deployment.invalid_intent";
inline const std::string invalid_location = "qor.deployment.invalid_location";
inline const std::string lock_unavailable = "qor.deployment.lock_unavailable";
inline const std::string plan_changed = "qor.deployment.plan_changed";
inline const std::string process_failed = "qor.deployment.process_failed";
// Contains the words of install_failed, so codes have to be compared whole and not by their
// ending.
inline const std::string vendor_install_failed = "qor.deployment.vendor_install_failed";
inline const std::string vendor_result_unreadable = "qor.deployment.vendor_result_unreadable";
inline const std::string verification_failed = "qor.deployment.verification_failed";

}  // namespace qor::pm::deploy_code
