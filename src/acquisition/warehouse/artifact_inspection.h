#pragma once
// The content identity of a stored file and the inspection of one delivered
// download before it is stored.
//
// inspect_artifact_file is the one routine that digests a file on disk:
// "sha256:" followed by the 64 lowercase hexadecimal digits of its bytes,
// read through a 1 MiB heap buffer. ingest_delivered_download checks that a
// staged download is still the delivery the desktop shell reported (inside
// the staging folder, no link, the reported size, within the limit), hashes
// it and registers it in the BDL store as an inspected local artifact.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "support/fs/beneath_root.h"
#include "support/time.h"

namespace qor::acquisition {

// The settings of a delivery inspection or a warehouse import source.
struct DeliveryIntakeConfig {
  std::vector<std::string> allowed_extensions{"unitypackage", "zip"};
  std::uint64_t max_size = 8'589'934'592;  // 8 GiB
  bdl::BdlStore* store = nullptr;           // borrowed for the call
  support::ClockHandle clock = support::new_system_clock();
};

// "sha256:" + hex of the file's bytes (links followed, a pipe refused
// without blocking), or the error of the open or of a read.
std::expected<std::string, std::error_code> inspect_artifact_file(const std::filesystem::path& path);
// The same digest of the regular file `relative` below `root`, no link
// followed on the way or at the name (ELOOP).
std::expected<std::string, std::error_code> inspect_artifact_below(const support::BeneathDir& root,
                                                                   std::string_view relative);

struct IngestFailure {
  enum class Kind { store, not_delivered, delivery_changed, staging_missing, io, staged_link, outside_staging,
                    size_mismatch };
  Kind kind = Kind::io;
  std::uint64_t expected = 0;  // size_mismatch only
  std::uint64_t actual = 0;
};

struct IngestRejected {
  std::string download_id;
  std::string reason;  // "size <n> exceeds the allowed maximum <max>"
  std::uint64_t size = 0;
};

using IngestOutcome = std::variant<bdl::LocalArtifact, IngestRejected>;

// Inspects the completed delivery `fingerprint` (its staging key) of
// `download_id`. Nothing is written on failure or rejection, except that a
// failed verdict leaves the artifact registered as untrusted.
std::expected<IngestOutcome, IngestFailure> ingest_delivered_download(const DeliveryIntakeConfig& config,
                                                                      const std::string& fingerprint,
                                                                      const std::string& download_id,
                                                                      const support::RootName& staging_root);

// A staged download found below its staging folder: the folder opened at
// its root and the file's name below it.
struct StagedDownload {
  support::BeneathDir staging;
  std::string relative;
};

// The staging checks alone: the staged path lies below the staging folder
// (outside_staging), no name of it below that folder is a link
// (staged_link), and it is a regular file (staging_missing when it or the
// staging folder does not exist, io for anything else).
std::expected<StagedDownload, IngestFailure> check_staged_path(const std::filesystem::path& staged,
                                                               const support::RootName& staging_root);

// Whether the download staged at `staged` (the path its transfer recorded)
// is still as received: it passes check_staged_path (reopened below the
// staging folder's open root, no link followed, a regular file) and holds
// exactly `received_bytes`.
bool staged_file_as_received(const std::string& staged, std::uint64_t received_bytes,
                             const support::RootName& staging_root);

}  // namespace qor::acquisition
