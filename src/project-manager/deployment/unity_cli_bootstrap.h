#pragma once
// The Unity CLI bootstrap: one build of the Unity command-line installer
// (1.0.0-beta.11) fetched into the provider data folder when no usable copy
// is found. Its fixed place, the installer record planning offers for it, and
// the acquisition: a download from the Unity CDN (redirects only to the two
// reviewed addresses) into "unity.exe.partial", checked for its exact size,
// pinned SHA-256 and Authenticode signer, then renamed into place. Reports no
// activity. Runs on the calling thread under the deployment lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/deployment/plan.h"
#include "project-manager/deployment/unity_tools.h"

namespace qor::pm {

// <data_root>/environment/unity-cli/1.0.0-beta.11/bin/unity.exe
std::filesystem::path unity_cli_bootstrap_path(const std::filesystem::path& data_root);

// The record of kind unity_cli_bootstrap for `editor_root`, or none when the
// program or its partial file is there (or cannot be looked up), or the bin
// folder is not a plain folder chain.
std::optional<orchestrator::DeploymentInstaller> unity_cli_bootstrap_installer(const support::RootName& data_root,
                                                                               std::string_view editor_root,
                                                                               const UnityPins& pins);

// Fetches the program for the reviewed `installer` record: nothing when it is
// in place, else "qor.deployment.plan_changed", "qor.deployment.invalid_location",
// "qor.deployment.cli_acquisition_failed" or "qor.deployment.cli_integrity_failed".
// The partial file never survives the call.
std::optional<std::string> acquire_unity_cli(const UnityToolContext& ctx, const support::RootName& data_root,
                                             const orchestrator::DeploymentInstaller& installer);

// Exact size, pinned digest and signer of the file `name` of the open folder
// `folder`, opened once without following a link; every check reads that
// open file.
bool verify_unity_cli_file(const UnityToolContext& ctx, const support::BeneathDir& folder, std::string_view name);

}  // namespace qor::pm
