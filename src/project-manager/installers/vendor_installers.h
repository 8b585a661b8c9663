#pragma once
// The Steam and PICO Connect installers: each is one complete verified
// acquisition (verified_installer.h) with its own source, size rule, pin,
// signer names and acquisition record. Both block the calling thread for the
// download and the run; the caller holds the deployment mutex and checks
// afterwards that the software is there.

#include <filesystem>
#include <optional>
#include <string>

#include "orchestrator/deployment/intent.h"
#include "project-manager/installers/verified_installer.h"

namespace qor::pm {

inline constexpr std::string_view PICO_CONNECT_VERSION = "10.6.6";

// The acquisition of each installer below `data_folder`, with this build's
// hosts, pins and names.
InstallerAcquisition steam_acquisition(const support::RootName& data_folder);
InstallerAcquisition pico_connect_acquisition(const support::RootName& data_folder,
                                              orchestrator::PicoInstallRegion region);

// Installs Steam: nothing on success, else one deployment code.
std::optional<std::string> install_steam(const support::RootName& data_folder,
                                         const orchestrator::ProcessRunner& runner, orchestrator::ActivitySink& sink,
                                         const AcquisitionClock& clock = system_acquisition_clock());

// Installs PICO Connect 10.6.6 from `region`'s source: nothing on success,
// else one deployment code.
std::optional<std::string> install_pico_connect(const support::RootName& data_folder,
                                                orchestrator::PicoInstallRegion region,
                                                const orchestrator::ProcessRunner& runner,
                                                orchestrator::ActivitySink& sink,
                                                const AcquisitionClock& clock = system_acquisition_clock());

}  // namespace qor::pm
