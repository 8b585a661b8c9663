#pragma once
// The three request operations of library download batches, behind
// library.beginDownload, library.observeDownload and library.downloadStatus:
// begin plans a product's downloadable files (and which stored copy each
// replaces) and records the batch task; observe records what the desktop
// shell reports about one file, checked against the download events it
// reported to the BDL store; status answers the batch's view.

#include <expected>
#include <string>
#include <string_view>

#include "acquisition/library_download/service.h"
#include "support/json/json.h"

namespace qor::acquisition {

// Runs `method` with `params` (null when absent) under download_mutations
// and answers the batch's DownloadBatchStatus as JSON, or a reason word
// ("invalid_params", "store_failed", "batch_not_found", "inspect_required",
// "file_not_selected", "delivery_conflict", "batch_terminal",
// "delivery_not_settled", "delivery_not_persisted", "batch_conflict",
// "file_busy", "file_not_captured", "replacement_target_conflict",
// "replacement_ambiguous"). Events the operation writes go to `events`.
std::expected<support::json::Value, std::string> handle_library_download(LibraryDownloadService& service,
                                                                         std::string_view method,
                                                                         const support::json::Value& params,
                                                                         RuntimeEvents& events);

}  // namespace qor::acquisition
