/*
 * Maps the import records to their JSON keys and builds the two small values around them, a
 * refusal and the task result. The codec asks Record<T>::members() for a list that ties each key
 * to a struct member. A record nested in another, such as the source link in a receipt, is
 * described by its own list.
 */
#include "project-manager/import_copy_records.h"

namespace qor::codec {

using namespace pm;

// The list is built on the first call and kept for the whole run, so the returned reference stays
// valid. The order of the entries is the order of the keys in the output.
const Members<ImportPlanV01>& Record<ImportPlanV01>::members() {
  static const auto m = codec::members<ImportPlanV01>(
      required("kind", &ImportPlanV01::kind), required("sourcePath", &ImportPlanV01::source_path),
      required("targetPath", &ImportPlanV01::target_path),
      required("targetProjectName", &ImportPlanV01::target_project_name),
      required("estimatedBytes", &ImportPlanV01::estimated_bytes, u64),
      required("excludedEntries", &ImportPlanV01::excluded_entries),
      required("sourceTopLevels", &ImportPlanV01::source_top_levels),
      required("planDigest", &ImportPlanV01::plan_digest));
  return m;
}

const Members<ImportRejected>& Record<ImportRejected>::members() {
  static const auto m = codec::members<ImportRejected>(
      required("kind", &ImportRejected::kind), required("guard", &ImportRejected::guard),
      required("code", &ImportRejected::code), required("detail", &ImportRejected::detail));
  return m;
}

const Members<SourceLink>& Record<SourceLink>::members() {
  static const auto m = codec::members<SourceLink>(
      required("sourcePath", &SourceLink::source_path),
      required("sourceAssociations", &SourceLink::source_associations),
      required("importedAt", &SourceLink::imported_at), required("taskCorrelation", &SourceLink::task_correlation));
  return m;
}

// The two members that may be empty are listed as optional, the two flags as required.
const Members<CopiedProjectInspection>& Record<CopiedProjectInspection>::members() {
  static const auto m = codec::members<CopiedProjectInspection>(
      optional("unityVersion", &CopiedProjectInspection::unity_version),
      optional("unityClassification", &CopiedProjectInspection::unity_classification),
      required("manifestPresent", &CopiedProjectInspection::manifest_present),
      required("manifestSchemaOk", &CopiedProjectInspection::manifest_schema_ok));
  return m;
}

const Members<ImportReceiptV01>& Record<ImportReceiptV01>::members() {
  static const auto m = codec::members<ImportReceiptV01>(
      required("kind", &ImportReceiptV01::kind), required("sourcePath", &ImportReceiptV01::source_path),
      required("targetPath", &ImportReceiptV01::target_path),
      required("targetProjectName", &ImportReceiptV01::target_project_name),
      required("copiedTopLevels", &ImportReceiptV01::copied_top_levels),
      required("excludedEntries", &ImportReceiptV01::excluded_entries),
      required("bytesCopied", &ImportReceiptV01::bytes_copied, u64),
      required("sourceLink", &ImportReceiptV01::source_link),
      required("reInspection", &ImportReceiptV01::re_inspection));
  return m;
}

}  // namespace qor::codec

namespace qor::pm {

// The enum value is used as an index, so the words must stand in the order of the enumerators:
// insufficient_disk_space is 4 and picks the fifth word. A new guard needs its word at the same
// position, or later guards get the wrong one.
std::string_view import_guard_word(ImportGuard guard) {
  return codec::Words<ImportGuard>::names[static_cast<std::size_t>(guard)];
}

// The code is derived from the guard, so the two cannot disagree: plan_drift gives
// "qor.project.plan_drift". The kind keeps its default, "rejected".
ImportRejected import_rejected(ImportGuard guard, std::string detail) {
  ImportRejected r;
  r.guard = guard;
  r.code = "qor.project." + std::string(import_guard_word(guard));
  r.detail = std::move(detail);
  return r;
}

// Uses the same member list as the link inside a receipt, so both have the same keys.
support::json::Value serialize_source_link(const SourceLink& link) { return codec::encode(link); }

// The record is moved in without being looked at, so a receipt and a refusal get the same wrapper
// and differ by their own "kind".
support::json::Value import_copy_result_value(support::json::Value record) {
  support::json::Value v = support::json::Value::object();
  v["schemaVersion"] = "0.2";
  v["operation"] = "project.import-copy";
  v["result"] = std::move(record);
  return v;
}

}  // namespace qor::pm
