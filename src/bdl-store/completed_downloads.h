#pragma once
// Which library downloads finished with their file still on disk as
// received, and into which warehouse items their content went.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

struct CompletedDownloadRow {
  std::string download_id;
  std::string source_url;  // of the last completed event
  std::optional<std::string> suggested_file_name;
  std::uint64_t received_bytes = 0;
  std::string completed_at;                             // occurred_at of the last completed event
  std::vector<std::string> adopted_warehouse_item_ids;  // ascending
  friend bool operator==(const CompletedDownloadRow&, const CompletedDownloadRow&) = default;
};

// The distinct download ids of the journal, ascending.
BdlResult<std::vector<std::string>> list_download_ids(BdlStore& store);

// Whether a finished transfer's file is still as received: given the stored
// path the download recorded and the bytes it received. The caller reopens
// the file as the download first wrote it (below the staging folder's open
// root, no link followed, a regular file only), never by the stored text.
using StillAsReceived = std::function<bool(const std::string& stored_path, std::uint64_t received_bytes)>;

// Every download whose events fold to a finished transfer and whose stored
// file still exists with exactly the received size (`still_as_received`
// says), ordered by completion
// time (byte-wise, stable over ascending ids). Adopted items are those
// holding a copy of an artifact first registered through this download.
// A history the event rules refuse fails the whole listing with
// CorruptValue ("download_events", the rule's text); store failures as they
// come. The file checks run without the store's lock.
BdlResult<std::vector<CompletedDownloadRow>> list_completed_downloads(BdlStore& store,
                                                                     const StillAsReceived& still_as_received);

}  // namespace qor::bdl
