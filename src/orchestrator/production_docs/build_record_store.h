#pragma once
// The two stores of build history, one JSON file per record in a folder:
// material build records (BuildRecordV01) and plan-execution build records
// (any JSON object with schemaVersion "0.3" and its own buildId). A record is
// written to ".<id>.tmp" (created exclusively, flushed) and published by a
// hard link under "<id>.json", so a stored record is never replaced and a
// reader never sees a partial one. No locks and no memory: the folder is the
// whole state. The file discipline itself (publish, read, list) is shared
// with the other stores of one-file records and declared first below.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/io_error.h"
#include "orchestrator/production_docs/build_record.h"
#include "orchestrator/store_folder.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// ---- The file discipline shared by every store of one-file records (build
// records, approved plans, production evidence, inspection evidence).

// How a record's temporary file reaches its final name.
enum class RecordPublish {
  link_new,  // a hard link: never replaces; a taken name fails with EEXIST
  replace,   // a rename over whatever file holds the final name
};

// The step of a publish that can fail without a cause a test can arrange
// (the disk filling up); tests swap it to fail it.
struct RecordFileSteps {
  // Writes all of `text` into the new temporary file (which the publish then
  // flushes and gives its name); nothing, or the failure.
  std::function<std::expected<void, support::BeneathError>(support::BeneathNewFile&, std::string_view text)> write;
};

// The real steps.
const RecordFileSteps& default_record_file_steps();

// Stores `text` and one line feed as "<folder>/<id>.json": creates the folder
// and the folders on the way (StoreFolder::open_or_make: a link at any of
// them is ELOOP, nothing written), writes ".<id>.tmp" below it with BeneathDir::create_file
// (created exclusively: a leftover of a crash, or a link or FIFO planted
// there, refuses every write of that id with EEXIST and is left alone, never
// opened), flushes it and publishes it as `how` says, the temporary name then
// gone. A failure after the temporary file was created removes it again, so
// one failed write never blocks the id; once the record holds its final name
// the write has succeeded, whether or not the temporary name could be
// removed. The caller has checked `id` (it must be a plain file name).
// Returns the final path, or the system's error (kind other, or not_found).
std::expected<std::filesystem::path, IoError> publish_record_text(
    const StoreFolder& folder, std::string_view id, std::string_view text, RecordPublish how,
    const RecordFileSteps& steps = default_record_file_steps());

// The whole of the record file `name` in `folder`; kind not_found when it
// (or the folder) does not exist, other for any other failure of the read
// (a link at the file or at a folder on the way among them).
std::expected<std::string, IoError> read_record_text(const StoreFolder& folder, std::string_view name);

// The ids of the records in `folder`: every name ending in ".json" without
// that ending, names beginning with "." skipped but for ".json" itself (the
// empty id, which the caller's id check refuses), in ascending byte order.
// None when the folder is missing or is no folder; a failure to open it (a
// link on the way: ELOOP) or to list it is returned.
// The ids are not checked here.
std::expected<std::vector<std::string>, IoError> list_record_ids(const StoreFolder& folder);

// ---- Build records.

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
BuildRecordResult<std::filesystem::path> write_build_record_v01(
    const StoreFolder& folder, const BuildRecordV01& record,
    const RecordFileSteps& steps = default_record_file_steps());
// A missing file is not_found.
BuildRecordResult<BuildRecordV01> read_build_record_v01(const StoreFolder& folder,
                                                        std::string_view record_id);

// Plan-execution build records in `folder`.
BuildRecordResult<std::filesystem::path> publish_build_record(
    const StoreFolder& folder, std::string_view build_id, const support::json::Value& document,
    const RecordFileSteps& steps = default_record_file_steps());
// The stored document; none when no file has that id.
BuildRecordResult<std::optional<support::json::Value>> find_build_record(const StoreFolder& folder,
                                                                         std::string_view build_id);
// Every stored document by ascending id; a missing folder lists nothing.
BuildRecordResult<std::vector<support::json::Value>> list_build_records(const StoreFolder& folder);

}  // namespace qor::orchestrator
