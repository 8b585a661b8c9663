#pragma once
// The Unity editor installer: obtains UnitySetup64-2022.3.22f1.exe (from its
// own cache below the provider data folder, or by download from the official
// host or through a mirror page), proves it by a pinned MD5 and the
// publisher's Authenticode signer, records where it came from in
// acquisition.json, runs it silently into the editor root and verifies the
// installed editor. Editions (global, China) and sources (official, mirror)
// are tried in the order of the plan's download policy; when nothing worked
// the answer is "qor.deployment.hub_fallback_required".
//
// Runs on the calling thread under the deployment lock the caller holds;
// each download blocks it for up to the client's limits and the installer
// for up to the context's limit, without a cancel check.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/deployment/backend.h"
#include "project-manager/deployment/unity_tools.h"

namespace qor::pm {

// <data_root>/environment/unity-editor/<edition's version>/UnitySetup64-2022.3.22f1.exe
std::filesystem::path editor_installer_path(const std::filesystem::path& data_root,
                                            orchestrator::EditorEdition edition);

// The https address of an edition's installer on its download host.
std::string official_editor_installer_url(const UnityPins& pins, orchestrator::EditorEdition edition);

// The first href="…" value of `page` that is exactly the global installer's
// address; none otherwise and for pages over 2,000,000 bytes. Nothing is
// decoded or normalised.
std::optional<std::string> find_official_installer_link(std::string_view page, const UnityPins& pins);

// Installs the editor into `editor_root` (a Windows drive path): the
// installed editor folder (editor_root joined with the installed version) or
// one code.
std::expected<std::string, std::string> install_editor_from_installer(const UnityToolContext& ctx,
                                                                      const support::RootName& data_root,
                                                                      std::string_view editor_root,
                                                                      const orchestrator::EditorDownloadPolicy& policy,
                                                                      orchestrator::ActivitySink& sink);

}  // namespace qor::pm
