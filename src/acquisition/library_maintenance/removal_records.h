#pragma once
// The records of library removals and the checks they share: removal ids,
// targets and copy-id lists, the location key of a stored file, the stored
// removal plan (the request fingerprint of the removal task) and the lookup
// of a removal by its id.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/library_view/maintenance_records.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::acquisition {

inline constexpr std::string_view REMOVE_FILES_KIND = "library.removeFiles";

struct RemovalTarget {
  std::string kind;  // "entry" or "product"
  std::string id;
  friend bool operator==(const RemovalTarget&, const RemovalTarget&) = default;
};

struct RemovalPreviewRequest {
  std::string schema_version;
  RemovalTarget target;
  std::optional<std::vector<std::string>> copy_ids;
};

struct RemovalRequest {
  std::string schema_version;
  std::string removal_id;
  RemovalTarget target;
  std::vector<std::string> copy_ids;
  std::string preview_hash;
  friend bool operator==(const RemovalRequest&, const RemovalRequest&) = default;
};

struct RemovalStatusRequest {
  std::string schema_version;
  std::string removal_id;
};

struct RemovalResolveRequest {
  std::string schema_version;
  std::string removal_id;
  std::uint64_t observed_revision = 0;
};

struct PendingRemovalsRequest {
  std::string schema_version;
  RemovalTarget target;
};

struct RemovalPlan {
  RemovalRequest request;
  std::vector<PlannedFile> files;
};

// "library-removal-" followed by 1 to 100 ASCII letters, digits, ".", ":",
// "-" or "_".
bool is_valid_removal_id(std::string_view id);
// "entry" with an item id (1 to 128 of those characters), or "product" with
// "booth:" and one or more digits.
bool is_valid_removal_target(const RemovalTarget& target);
// 1 to 200 distinct ids of 1 to 128 of those characters.
bool are_valid_copy_ids(const std::vector<std::string>& ids);

// The comparison key of a stored location: the canonical path; else the
// canonical parent joined with the file name in ASCII upper case; else the
// path unchanged.
std::filesystem::path removal_path_key(const std::filesystem::path& path);

// The compact stored text of a plan, and its reading back.
std::string write_removal_plan(const RemovalPlan& plan);
std::expected<RemovalPlan, codec::CodecError> parse_removal_plan(std::string_view text);

struct FoundRemoval {
  std::string task_id;
  RemovalPlan plan;
};
// The removal with this id; none when it was never submitted; "store_failed"
// when the journal cannot be read or the stored plan does not read back.
std::expected<std::optional<FoundRemoval>, std::string> find_removal(orchestrator::SqliteTaskStore& store,
                                                                     std::string_view removal_id);

}  // namespace qor::acquisition

namespace qor::codec {
#define QOR_REMOVAL_RECORD(Type, Name)                  \
  template <>                                           \
  struct Record<acquisition::Type> {                    \
    static constexpr std::string_view name = Name;      \
    static const Members<acquisition::Type>& members(); \
  };
QOR_REMOVAL_RECORD(RemovalTarget, "Target")
QOR_REMOVAL_RECORD(RemovalPreviewRequest, "PreviewRequest")
QOR_REMOVAL_RECORD(RemovalRequest, "RemoveRequest")
QOR_REMOVAL_RECORD(RemovalStatusRequest, "Status")
QOR_REMOVAL_RECORD(RemovalResolveRequest, "Resolve")
QOR_REMOVAL_RECORD(PendingRemovalsRequest, "Pending")
QOR_REMOVAL_RECORD(PlannedFile, "PlannedFile")
QOR_REMOVAL_RECORD(RemovalPlan, "Plan")
#undef QOR_REMOVAL_RECORD
}  // namespace qor::codec
