/*
 * Fetches one pinned build of the Unity command-line tool and puts it at a fixed place below the
 * data folder. Planning asks for a record, which is given only while neither the program nor its
 * partial file is there; acquisition rebuilds that record, compares it, downloads into the partial
 * file, checks it and renames it. The pins supply hosts, size, digest and signers, so a record
 * made under another pinned digest no longer matches. Names below the data folder are reached
 * through an open folder, not by their full path.
 */
#include "project-manager/deployment/unity_cli_bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "project-manager/installers/deployment_codes.h"
#include "support/fs/atomic_file.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/transfer/http_client.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"

namespace qor::pm {

namespace {

constexpr std::string_view kCliPath = "/hub/prod/cli/1.0.0-beta.11/unity-windows-x64.exe";

// Absent (nothing there, a missing folder on the way included) is the only
// answer that lets the bootstrap be offered; a link on the way is not.
bool absent(const support::BeneathDir* root, const std::string& relative) {
  // No open root means the data folder does not exist yet, so nothing can stand below it. A status
  // that fails is not taken as absence: the answer is false then.
  if (root == nullptr) return true;
  const auto st = root->status(relative);
  return st && !*st;
}

std::filesystem::path partial_path(const std::filesystem::path& data_root) {
  return unity_cli_bootstrap_path(data_root).parent_path() / "unity.exe.partial";
}

std::string download_url(const UnityPins& pins) { return "https://" + pins.cdn_host + std::string(kCliPath); }

// Deletes the partial file on every way out.
struct PartialGuard {
  const support::BeneathDir& folder;  // outlives the guard
  std::string name;                   // the partial file in folder
  // After a successful rename the partial name is gone, so this removal finds nothing and the
  // program stays.
  ~PartialGuard() { (void)folder.remove_entry(name); }
};

std::optional<std::string> download_unity_cli(const UnityPins& pins, support::NewFile& file) {
  support::transfer::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.read_timeout = std::chrono::hours(24);  // no read limit: the overall limit bounds it
  support::transfer::Client client(settings);
  const std::string reviewed = download_url(pins);
  const std::string china = "https://" + pins.china_cdn_host + std::string(kCliPath);
  support::transfer::Request request;
  request.url = reviewed;
  request.deadline = support::transfer::Clock::now() + std::chrono::seconds(600);
  // Compares the whole address, so another path on an allowed host is refused just as another host
  // is.
  request.redirect = [reviewed, china](int visited, const std::string& next) {
    return visited <= 2 && (next == reviewed || next == china);
  };
  request.body_window = std::size_t{8} << 20;
  const std::atomic<bool> never{false};
  auto response = client.send(request, never);
  if (!response || (*response)->status() != 200) return deploy_code::cli_acquisition_failed;
  // Compared as text with the pinned size, so a wrong announcement fails before the body is read.
  // Without the header the count below decides.
  if (auto length = (*response)->header("Content-Length")) {
    if (*length != std::to_string(pins.cli_size)) return deploy_code::cli_acquisition_failed;
  }
  support::Hasher hasher(support::DigestAlgorithm::sha256);
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = (*response)->next_chunk(never);
    if (!chunk) return deploy_code::cli_acquisition_failed;
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    // Checked before hashing and writing, so the partial file cannot outgrow the pinned size: with
    // 4096 pinned and 4096 read, one more byte ends the download.
    if (total + bytes.size() > pins.cli_size) return deploy_code::cli_integrity_failed;
    hasher.update(bytes);
    if (!file.write(bytes)) return deploy_code::cli_acquisition_failed;
    total += bytes.size();
  }
  // A body that ends early shows up here as a smaller total. An empty pinned digest refuses every
  // file instead of skipping the check.
  if (total != pins.cli_size || pins.cli_sha256.empty() || hasher.finish_hex() != pins.cli_sha256) {
    return deploy_code::cli_integrity_failed;
  }
  if (!file.sync_and_close()) return deploy_code::cli_acquisition_failed;
  return std::nullopt;
}

}  // namespace

std::filesystem::path unity_cli_bootstrap_path(const std::filesystem::path& data_root) {
  return data_root / "environment" / "unity-cli" / std::string(UNITY_CLI_VERSION) / "bin" / "unity.exe";
}

std::optional<orchestrator::DeploymentInstaller> unity_cli_bootstrap_installer(const support::RootName& data_folder,
                                                                               std::string_view editor_root,
                                                                               const UnityPins& pins) {
  const std::filesystem::path& data_root = data_folder.path();
  const auto program = unity_cli_bootstrap_path(data_root);
  const auto program_relative = support::relative_below(data_root, program);
  const auto partial_relative = support::relative_below(data_root, partial_path(data_root));
  if (!program_relative || !partial_relative || !program.has_parent_path()) return std::nullopt;
  // The data folder as it is named (its own chain plain folders); below it
  // every name is looked at without following a link. A data folder not
  // made yet holds nothing.
  if (!is_plain_directory_chain(data_root)) return std::nullopt;
  auto root = support::BeneathDir::open_root(data_folder);
  // Only ENOENT counts as a data folder not made yet; after any other error the content is unknown
  // and no record is given.
  if (!root && root.error().error_number != ENOENT) return std::nullopt;
  const support::BeneathDir* below = root ? &*root : nullptr;
  if (!absent(below, *program_relative) || !absent(below, *partial_relative)) return std::nullopt;
  if (below != nullptr &&
      !is_plain_directory_chain_below(*below, std::filesystem::path(*program_relative).parent_path().generic_string())) {
    return std::nullopt;
  }
  if (!support::is_valid_utf8(program.string())) return std::nullopt;
  return orchestrator::DeploymentInstaller{orchestrator::InstallerKind::unity_cli_bootstrap, program.string(),
                                           std::string(UNITY_CLI_VERSION), pins.cli_sha256, std::string(editor_root)};
}

std::optional<std::string> acquire_unity_cli(const UnityToolContext& ctx, const support::RootName& data_folder,
                                             const orchestrator::DeploymentInstaller& installer) {
  const std::filesystem::path& data_root = data_folder.path();
  // Builds the record afresh and wants it equal to the reviewed one, so a program or partial file
  // that appeared since, or a changed digest pin, stops here before anything is written.
  auto again = unity_cli_bootstrap_installer(data_folder, installer.editor_root, ctx.pins);
  if (!again || !(*again == installer)) return deploy_code::plan_changed;
  const auto program = unity_cli_bootstrap_path(data_root);
  if (!program.has_parent_path()) return deploy_code::invalid_location;
  const auto bin = program.parent_path();
  // The data folder is the root, made by its path; the program's folders are
  // made below it with no name on the way followed as a link.
  const auto bin_relative = support::relative_below(data_root, bin);
  if (!bin_relative) return deploy_code::invalid_location;
  auto root = support::open_or_make_root(data_folder);
  if (!root) return deploy_code::cli_acquisition_failed;
  auto folder = root->make_folders(*bin_relative);
  if (!folder) {
    const int error = folder.error().error_number;
    // ELOOP and ENOTDIR mean a link or a non-folder stands on the way, which is a matter of the
    // location; other errors count as a failed acquisition.
    return error == ELOOP || error == ENOTDIR ? deploy_code::invalid_location : deploy_code::cli_acquisition_failed;
  }
  const auto partial = partial_path(data_root);
  const std::string partial_name = partial.filename().string();
  auto file = support::NewFile::create(*folder, partial_name);
  if (!file) return deploy_code::cli_acquisition_failed;
  // Set up only after the creation succeeded; when it fails, nothing is deleted.
  PartialGuard guard{*folder, partial_name};
  if (auto code = download_unity_cli(ctx.pins, *file)) return code;
  // Done while the file still has its partial name, so the final name appears only after size,
  // digest and signer have passed.
  if (!verify_unity_cli_file(ctx, *folder, partial_name)) return deploy_code::cli_integrity_failed;
  if (!folder->rename(partial_name, program.filename().string())) return deploy_code::cli_acquisition_failed;
  return std::nullopt;
}

bool verify_unity_cli_file(const UnityToolContext& ctx, const support::BeneathDir& folder, std::string_view name) {
  // Opened below the folder: a regular file only, never through a link.
  auto file = support::UntrustedFile::open_beneath(folder, name);
  if (!file) return false;
  const auto digest = sha256_of_sized_file(*file, ctx.pins.cli_size, ctx.pins.cli_size);
  if (!digest || ctx.pins.cli_sha256.empty() || *digest != ctx.pins.cli_sha256) return false;
  // The signer check gets a name made from the open descriptor, so it concerns the file just
  // hashed even if the folder entry has been replaced.
  return ctx.signer_check(open_file_name(file->fd()), ctx.pins.global_signers);
}

}  // namespace qor::pm
