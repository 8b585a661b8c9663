/*
 * Describes how two vendor installers are fetched, checked and recorded, and hands each
 * description to acquire_and_run_installer. The builders only fill in data: where the file goes,
 * which address and redirect host to use, what the file must satisfy and what the record says.
 * Hosts, signer names and the pinned sizes and digests come from the build settings, while the
 * paths are spelled out here.
 */
#include "project-manager/installers/vendor_installers.h"

#include "installers/installer_build_settings.h"

namespace qor::pm {

namespace {

using orchestrator::PicoInstallRegion;
using support::json::Value;

constexpr std::uint64_t kSteamMaxBytes = 33554432;          // 32 MiB
constexpr std::uint64_t kPicoAnnouncedBound = 536870912;    // 512 MiB

// One regional build: path belongs to the download host and page_path to the vendor's site, while
// sha256 and size pin the exact file that path must deliver.
struct PicoConnectSource {
  const char* region;
  const char* path;
  const char* page_path;
  const char* sha256;
  std::uint64_t size;
};

// The entries are static, so the returned reference stays valid after the call. Any region other
// than china_mainland gets the second entry. The paths spell out the version, while the local file
// name and the record use PICO_CONNECT_VERSION, so a version change has to update both, along with
// the digests and sizes.
const PicoConnectSource& pico_source(PicoInstallRegion region) {
  static const PicoConnectSource china{
      "china_mainland",
      "/obj/tron-demo/7276443370203912508/204284404/10.6.6/win32-x64/PICOConnect-v10.6.6-win32-x64.exe",
      "/cn/software/pico-link", QOR_INSTALLER_PICO_CHINA_SHA256, QOR_INSTALLER_PICO_CHINA_SIZE};
  static const PicoConnectSource other{
      "other", "/obj/tron-demo/7322368297905690907/204284616/10.6.6/win32-x64/PICOConnect-v10.6.6-win32-x64.exe",
      "/global/software/pico-link", QOR_INSTALLER_PICO_OTHER_SHA256, QOR_INSTALLER_PICO_OTHER_SIZE};
  return region == PicoInstallRegion::china_mainland ? china : other;
}

}  // namespace

// No digest is pinned for this installer, so its verification rests on a size window of up to 32
// MiB and on the signer names.
InstallerAcquisition steam_acquisition(const support::RootName& data_folder) {
  const std::string content_host = QOR_INSTALLER_STEAM_CONTENT_HOST;
  InstallerAcquisition a;
  a.data_folder = data_folder;
  a.relative_path = std::filesystem::path("environment") / "steam" / "SteamSetup.exe";
  a.stem = "SteamSetup";
  a.source.download_url = "https://" + content_host + "/client/installer/SteamSetup.exe";
  a.source.official_page = std::string("https://") + QOR_INSTALLER_STEAM_STORE_HOST + "/about/";
  // Redirects are tied to the same host the download address uses, so both follow one build
  // setting.
  a.source.redirect_host = content_host;
  a.source.refusal_text = "unreviewed Steam installer redirect";
  a.source.total_limit = std::chrono::seconds(1800);
  a.verification.size = SizeRule::window_of(kSteamMaxBytes);
  a.verification.signer_names = QOR_INSTALLER_STEAM_SIGNERS;
  // Filled after the source because it copies two addresses from there. The file's digest and
  // signer are null at this point, since nothing has been downloaded yet.
  a.record = {{"source", "official"},
              {"sourcePage", a.source.official_page},
              {"downloadRoute", a.source.download_url},
              {"fileSha256", nullptr},
              {"leafSigner", nullptr}};
  return a;
}

// Stricter than steam_acquisition: the file has to match an exact size and a pinned digest as well
// as the signer names.
InstallerAcquisition pico_connect_acquisition(const support::RootName& data_folder, PicoInstallRegion region) {
  const PicoConnectSource& source = pico_source(region);
  const std::string content_host = QOR_INSTALLER_PICO_CONTENT_HOST;
  const std::string version(PICO_CONNECT_VERSION);
  InstallerAcquisition a;
  a.data_folder = data_folder;
  // The region is a folder of its own, so the two builds do not overwrite each other even though
  // their file names are equal. For version X and region other this gives
  // environment/pico-connect/other/vX/PICOConnect-vX-win32-x64.exe.
  a.relative_path = std::filesystem::path("environment") / "pico-connect" / source.region / ("v" + version) /
                    ("PICOConnect-v" + version + "-win32-x64.exe");
  a.stem = "PICOConnect";
  // An unset download host leaves no address to ask: the download fails.
  a.source.download_url = content_host.empty() ? std::string() : "https://" + content_host + source.path;
  a.source.official_page = std::string("https://") + QOR_INSTALLER_PICO_SITE_HOST + source.page_path;
  a.source.redirect_host = content_host;
  a.source.refusal_text = "unreviewed PICO Connect installer redirect";
  // One hour, twice the limit of the other installer.
  a.source.total_limit = std::chrono::seconds(3600);
  a.verification.size = SizeRule::exact_size(source.size, kPicoAnnouncedBound);
  a.verification.pinned_sha256 = std::string(source.sha256);
  a.verification.signer_names = QOR_INSTALLER_PICO_SIGNERS;
  // Keeps the expected size and digest next to the still empty fileSha256, so the record can show
  // both what was required and what was found. With no download host set, downloadRoute is an
  // empty string.
  a.record = {{"source", "official"},
              {"sourcePage", a.source.official_page},
              {"region", source.region},
              {"downloadRoute", a.source.download_url},
              {"version", version},
              {"expectedSize", source.size},
              {"expectedSha256", source.sha256},
              {"fileSha256", nullptr},
              {"leafSigner", nullptr}};
  return a;
}

// The result of the shared routine is passed on unchanged, as it is in install_pico_connect.
std::optional<std::string> install_steam(const support::RootName& data_folder,
                                         const orchestrator::ProcessRunner& runner, orchestrator::ActivitySink& sink,
                                         const AcquisitionClock& clock) {
  return acquire_and_run_installer(steam_acquisition(data_folder), runner, sink, clock);
}

std::optional<std::string> install_pico_connect(const support::RootName& data_folder, PicoInstallRegion region,
                                                const orchestrator::ProcessRunner& runner,
                                                orchestrator::ActivitySink& sink, const AcquisitionClock& clock) {
  return acquire_and_run_installer(pico_connect_acquisition(data_folder, region), runner, sink, clock);
}

}  // namespace qor::pm
