#pragma once
// What the Unity installs share: the fixed values of the production editor
// build, this build's Unity hosts, pins and publisher names, the signer check
// every tool and installer must pass, and how an editor root written as a
// Windows drive path reaches this host's file system.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/process/runner.h"
#include "project-manager/installers/verified_installer.h"
#include "support/fs/untrusted_file.h"

namespace qor::pm {

inline constexpr std::string_view UNITY_CLI_VERSION = "1.0.0-beta.11";
inline constexpr std::string_view HUB_CLI_VERSION = "legacy-hub-cli";
inline constexpr std::string_view EDITOR_VERSION = "2022.3.22f1";
inline constexpr std::string_view EDITOR_CHINA_VERSION = "2022.3.22f1c1";
inline constexpr std::string_view EDITOR_CHANGESET = "887be4894c44";
inline constexpr std::string_view EDITOR_ARCHITECTURE = "x86_64";
inline constexpr std::string_view EDITOR_INSTALLER_NAME = "UnitySetup64-2022.3.22f1.exe";

// Hosts, pins and names of the Unity installs. The build's values come from
// unity_build_pins(); tests give their own.
struct UnityPins {
  std::string cdn_host;             // the command-line installer's download host
  std::string china_cdn_host;       // its reviewed redirect host
  std::string download_host;        // the global editor installer's host
  std::string china_download_host;  // the China editor installer's host
  std::string china_domain;         // redirects into it are regional
  std::string web_host;             // the release-notes page
  std::string mirror_host;          // the mirror page
  std::vector<std::string> global_signers;
  std::vector<std::string> china_signers;
  std::uint64_t cli_size = 26154920;
  std::string cli_sha256;
  std::string editor_md5_global;
  std::string editor_md5_china;
  std::string cli_checksum;  // "md5-" and the Base64 of the global MD5 text
};
UnityPins unity_build_pins();

// Whether `file` carries an accepted Authenticode signer.
using SignerCheck = std::function<bool(const std::filesystem::path& file, std::span<const std::string> names)>;
// check_installer_signer with this build's anchors.
SignerCheck system_signer_check();
// A name that opens the very file open at `fd` (/proc/self/fd/<fd>): handed
// to a SignerCheck, the file checked is the one the caller holds and goes on
// to read or run, whatever its own name holds by then. Pure.
std::filesystem::path open_file_name(int fd);

// Where an editor root path lies on this host: a Windows drive path
// ("D:\Unity", "d:/x") in the folder of its drive, none when its drive has
// no folder here; a path of this host ("/home/u/Unity") as it is.
using HostPath = std::function<std::optional<std::filesystem::path>(std::string_view path)>;
// This host's drives: the root file system is drive C; no other drive maps.
HostPath system_host_path();
// Drive letter (upper case) to host folder, for tests.
HostPath host_path_from(std::vector<std::pair<char, std::filesystem::path>> drives);

// SHA-256 of the file at `path` as 64 lowercase hexadecimal digits, when its
// size is from `min_size` to `max_size` bytes and exactly that many bytes
// are read (64 KiB at a time, never more than `max_size`); none otherwise
// and for any open or read failure.
std::optional<std::string> sha256_of_sized_file(const std::filesystem::path& path, std::uint64_t min_size,
                                                std::uint64_t max_size);
// The same for a file the caller has opened.
std::optional<std::string> sha256_of_sized_file(const support::UntrustedFile& file, std::uint64_t min_size,
                                                std::uint64_t max_size);

// `base` joined with `name` in the base's own form. A path of this host
// (starting with "/") joins with "/" and keeps `name` as it is; any other
// text joins as Windows joins texts: one backslash between them, "/" in
// `name` as "\". No separator is added after a trailing one.
std::string root_join(std::string_view base, std::string_view name);

// Everything the Unity installs run through.
struct UnityToolContext {
  std::shared_ptr<const orchestrator::ProcessRunner> runner;  // never null
  SignerCheck signer_check;                                   // never empty
  HostPath host_path;                                         // never empty
  UnityPins pins;
  const AcquisitionClock* clock = &system_acquisition_clock();
  orchestrator::RunDuration editor_installer_limit{1800, 0};
  // Given: receives an editor installer that outlived its limit and keeps
  // running, so the caller can hold the deployment lock until it ends.
  std::shared_ptr<const orchestrator::RunningInstaller>* still_running = nullptr;
};

}  // namespace qor::pm
