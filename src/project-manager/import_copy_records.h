#pragma once
// The records of a project import copy: the plan the user confirms, the
// receipt of a finished copy, the refusal of either, the source link kept in
// the copy's ".qor/source.json", and the re-inspection of the copy. Every
// key is always written, in the order of the record; absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/editor_targets.h"
#include "orchestrator/environment/manager_settings.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::pm {

using orchestrator::ProjectAssociation;

// Why an import copy was refused; the code is "qor.project." + the word.
enum class ImportGuard : std::uint8_t {
  target_exists,
  target_inside_source,
  source_not_registered,
  source_invalid,
  insufficient_disk_space,
  plan_drift,
  execution_failed,
};

struct ImportPlanV01 {
  std::string kind = "plan";
  std::string source_path;
  std::string target_path;
  std::string target_project_name;
  std::uint64_t estimated_bytes = 0;
  std::vector<std::string> excluded_entries;   // sorted by bytes
  std::vector<std::string> source_top_levels;  // sorted by bytes
  std::string plan_digest;                     // 16 lowercase hexadecimal digits
};

struct ImportRejected {
  std::string kind = "rejected";
  ImportGuard guard = ImportGuard::execution_failed;
  std::string code;    // "qor.project." + guard word
  std::string detail;  // an English sentence
};

struct SourceLink {
  std::string source_path;
  std::vector<ProjectAssociation> source_associations;  // vcc_registered first, each at most once
  std::string imported_at;
  std::string task_correlation;
};

struct CopiedProjectInspection {
  std::optional<std::string> unity_version;
  std::optional<orchestrator::EditorTargetClass> unity_classification;
  bool manifest_present = false;
  bool manifest_schema_ok = false;
};

struct ImportReceiptV01 {
  std::string kind = "receipt";
  std::string source_path;
  std::string target_path;
  std::string target_project_name;
  std::vector<std::string> copied_top_levels;  // listing order
  std::vector<std::string> excluded_entries;   // sorted by bytes
  std::uint64_t bytes_copied = 0;
  SourceLink source_link;
  CopiedProjectInspection re_inspection;
};

// The guard's word ("target_exists", …).
std::string_view import_guard_word(ImportGuard guard);

// A refusal with its code filled in.
ImportRejected import_rejected(ImportGuard guard, std::string detail);

// The source link as its JSON object.
support::json::Value serialize_source_link(const SourceLink& link);

// The import-copy task's result: {"schemaVersion": "0.2", "operation":
// "project.import-copy", "result": the record}.
support::json::Value import_copy_result_value(support::json::Value record);

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Words<pm::ImportGuard> {
  static constexpr std::string_view names[] = {"target_exists",        "target_inside_source",
                                               "source_not_registered", "source_invalid",
                                               "insufficient_disk_space", "plan_drift",
                                               "execution_failed"};
};

#define QOR_IMPORT_RECORD(T)                     \
  template <>                                    \
  struct Record<pm::T> {                         \
    static constexpr std::string_view name = #T; \
    static const Members<pm::T>& members();      \
  };
QOR_IMPORT_RECORD(ImportPlanV01)
QOR_IMPORT_RECORD(ImportRejected)
QOR_IMPORT_RECORD(SourceLink)
QOR_IMPORT_RECORD(CopiedProjectInspection)
QOR_IMPORT_RECORD(ImportReceiptV01)
#undef QOR_IMPORT_RECORD

}  // namespace qor::codec
