#pragma once
// The records of a library download batch: the phase of one file, one file
// of the batch, the batch checkpoint carried as the payload of the batch
// task's events, the parameters of the three batch methods, the status view
// a batch answers with, and the report of one archive expansion. Read and
// written with the record codec (support/codec/codec.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/task_contract.h"
#include "support/codec/codec.h"

namespace qor::acquisition {

// Where one file of a batch stands. Positions 0 to 3 are unsettled, 4 to 7
// settled; the batch operations compare phases by this order.
enum class FilePhase : std::uint8_t { queued, downloading, downloaded, inspecting, stored, failed, cancelled, unconfirmed };

// True for stored, failed, cancelled and unconfirmed.
bool file_phase_settled(FilePhase phase);

namespace library_download {

inline constexpr std::string_view BATCH_ID_PREFIX = "library-download-";
inline constexpr std::string_view CHECKPOINT_OPERATION = "library.download";

// One file of a batch.
struct File {
  std::int64_t downloadable_id = 0;
  std::string file_name;
  FilePhase phase = FilePhase::queued;
  std::optional<std::string> download_id;
  std::optional<std::string> error_code;  // a full code, "qor.library.<reason>"
  std::optional<std::string> entry_id;
  std::optional<std::string> copy_id;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> artifact_sha256;
  bool replaced = false;
  bool operator==(const File&) const = default;
};

// The whole state of one batch; the newest event payload of the batch task
// whose "operation" is "library.download".
struct Checkpoint {
  std::string schema_version = "0.1";
  std::string operation = std::string(CHECKPOINT_OPERATION);
  std::string batch_id;
  std::string product_id;
  std::vector<File> files;
  std::optional<std::string> adoption_task_id;
  bool operator==(const Checkpoint&) const = default;
};

struct Target {
  std::int64_t downloadable_id = 0;
  std::string copy_id;
};

// Parameters of library.beginDownload.
struct Begin {
  std::string schema_version;
  std::string batch_id;
  std::string product_id;
  std::vector<std::int64_t> downloadable_ids;
  std::vector<Target> replacement_targets;  // missing: none
};

enum class Observation : std::uint8_t { started, settled, initiation_failed, cancelled, unconfirmed };

// Parameters of library.observeDownload.
struct Observe {
  std::string schema_version;
  std::string batch_id;
  std::int64_t downloadable_id = 0;
  Observation outcome = Observation::started;
  std::optional<std::string> download_id;
};

// Parameters of library.downloadStatus.
struct Status {
  std::string schema_version;
  std::string batch_id;
};

// True for "library-download-" followed by 1 to 100 ASCII letters, digits,
// '-', '.', ':' or '_'.
bool is_batch_id(std::string_view text);

// True when the lists have the same length and equal files position by
// position.
bool files_equal(const std::vector<File>& a, const std::vector<File>& b);

// The checkpoint as compact JSON text: every key in order, absent values as
// null, no white space. The request fingerprint of the adoption task, so it
// must stay byte for byte what it is.
std::string download_checkpoint_to_json_bytes(const Checkpoint& checkpoint);

}  // namespace library_download

enum class RecoveryDisposition : std::uint8_t { none, inspect_required };

// A file as the status view shows it: without its expected digest.
struct DownloadBatchFileView {
  std::int64_t downloadable_id = 0;
  std::string file_name;
  FilePhase phase = FilePhase::queued;
  std::optional<std::string> download_id;
  std::optional<std::string> error_code;
  std::optional<std::string> entry_id;
  std::optional<std::string> copy_id;
  std::optional<std::string> artifact_sha256;
  bool replaced = false;
};

// The view of one batch.
struct DownloadBatchStatus {
  std::string schema_version = "0.1";
  std::string batch_id;
  std::string task_id;
  std::string product_id;
  std::uint64_t revision = 0;
  orchestrator::TaskState state = orchestrator::TaskState::queued;
  bool cancellation_requested = false;
  RecoveryDisposition recovery_disposition = RecoveryDisposition::none;
  std::vector<DownloadBatchFileView> files;
};

DownloadBatchFileView file_view(const library_download::File& file);

enum class ExpansionState : std::uint8_t { expanded, failed, cancelled };

// The outcome of expanding one stored archive; written only.
struct ExpansionReport {
  std::string archive_copy_id;
  ExpansionState state = ExpansionState::expanded;
  std::uint64_t files = 0;
  std::uint64_t unitypackage_candidates = 0;
  std::optional<std::string> error_code;
};

}  // namespace qor::acquisition

namespace qor::codec {

template <>
struct Words<acquisition::FilePhase> {
  static constexpr std::string_view names[] = {"queued", "downloading", "downloaded", "inspecting",
                                               "stored", "failed",      "cancelled",  "unconfirmed"};
};
template <>
struct Words<acquisition::library_download::Observation> {
  static constexpr std::string_view names[] = {"started", "settled", "initiation_failed", "cancelled",
                                               "unconfirmed"};
};
template <>
struct Words<acquisition::RecoveryDisposition> {
  static constexpr std::string_view names[] = {"none", "inspect_required"};
};
template <>
struct Words<acquisition::ExpansionState> {
  static constexpr std::string_view names[] = {"expanded", "failed", "cancelled"};
};

#define QOR_LIBRARY_DOWNLOAD_RECORD(Type, Name)                  \
  template <>                                                    \
  struct Record<Type> {                                          \
    static constexpr std::string_view name = Name;               \
    static const Members<Type>& members();                       \
  };
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::library_download::File, "File")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::library_download::Checkpoint, "Checkpoint")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::library_download::Target, "Target")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::library_download::Begin, "Begin")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::library_download::Observe, "Observe")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::library_download::Status, "Status")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::DownloadBatchFileView, "File")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::DownloadBatchStatus, "DownloadBatchStatus")
QOR_LIBRARY_DOWNLOAD_RECORD(acquisition::ExpansionReport, "ExpansionReport")
#undef QOR_LIBRARY_DOWNLOAD_RECORD

}  // namespace qor::codec
