#pragma once
// The two stores of build history, one JSON file per record in a folder:
// material build records (BuildRecordV01) and plan-execution build records
// (any JSON object with schemaVersion "0.3" and its own buildId). A record is
// written to ".<id>.tmp" (created exclusively, flushed) and published by a
// hard link under "<id>.json", so a stored record is never replaced and a
// reader never sees a partial one. No locks and no memory: the folder is the
// whole state.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/build_record.h"
#include "support/json/json.h"

namespace qor::orchestrator {

struct BuildRecordStoreError {
  enum class Kind { invalid_input, invalid_data, already_exists, not_found, io };
  Kind kind = Kind::io;
  int error_number = 0;  // for io and not_found: the system's errno
  std::string message;   // e.g. "invalid build record id"
};

template <class T>
using BuildRecordResult = std::expected<T, BuildRecordStoreError>;

// 1 to 128 bytes of 0-9, A-Z, a-z, "_" and "-".
bool is_build_record_id(std::string_view id);

// Material build records in `folder` (created with its parents on the first
// write). The record's version must be "0.1"; an id already stored fails with
// the link's EEXIST (io).
BuildRecordResult<std::filesystem::path> write_build_record_v01(const std::filesystem::path& folder,
                                                                const BuildRecordV01& record);
// A missing file is not_found.
BuildRecordResult<BuildRecordV01> read_build_record_v01(const std::filesystem::path& folder,
                                                        std::string_view record_id);

// Plan-execution build records in `folder`.
BuildRecordResult<std::filesystem::path> publish_build_record(const std::filesystem::path& folder,
                                                              std::string_view build_id,
                                                              const support::json::Value& document);
// The stored document; none when no file has that id.
BuildRecordResult<std::optional<support::json::Value>> find_build_record(const std::filesystem::path& folder,
                                                                         std::string_view build_id);
// Every stored document by ascending id; a missing folder lists nothing.
BuildRecordResult<std::vector<support::json::Value>> list_build_records(const std::filesystem::path& folder);

}  // namespace qor::orchestrator
