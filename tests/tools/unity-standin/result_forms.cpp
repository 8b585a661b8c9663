// The documents as the editor package reads and writes them: the command
// with the initial values of its fields, and the result in its two text
// forms (every field pretty-printed; the compact version-4 projection).

#include "standin.h"

namespace standin {

// A missing key and a value that is not a string both give empty text, so read_command() needs no
// error path for its text fields.
std::string text_of(const Value& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// Doubles as the list of accepted payload members: read_command() copies only keys found here, and
// only with the same JSON type. A new payload field must be added here or it is dropped.
Value empty_payload() {
  Value p = Value::object();
  for (const char* key : {"avatarGlobalObjectId", "avatarArmatureGlobalObjectId", "outfitGlobalObjectId",
                          "outfitArmatureGlobalObjectId", "toggleName", "sourcePackagePath", "sourcePackageSha256",
                          "manifestSha256", "packageId", "packageDisplayName", "packageVersion"})
    p[key] = "";
  p["packageDependencies"] = Value::array();
  p["stagingToken"] = "";
  p["expectedAssetPaths"] = Value::array();
  for (const char* key : {"planHash", "planSchemaVersion", "planRef", "snapshotId"}) p[key] = "";
  return p;
}

// Lists the whole data object, so the pretty form shows fields even when an operation did not set
// them; project() later removes some of the empty ones.
Value empty_data() {
  Value d = Value::object();
  for (const char* key : {"projectFingerprint", "projectFingerprintBefore", "avatarName", "outfitName", "basis"})
    d[key] = "";
  for (const char* key : {"triangles", "materialSlots", "skinnedMeshRenderers", "bones"}) d[key] = 0;
  d["recommendations"] = Value::array();
  d["importedAssetPaths"] = Value::array();
  d["packageRoot"] = "";
  d["loadedAssetPaths"] = Value::array();
  d["commandFingerprint"] = "";
  d["replayed"] = false;
  d["dryRun"] = false;
  d["planHash"] = "";
  d["steps"] = Value::array();
  for (const char* key : {"snapshotId", "restoredFrom", "instanceGlobalObjectId"}) d[key] = "";
  return d;
}

// The compact projection of one value; `data_of_result` marks BridgeData.
Value project(const Value& v, bool data_of_result) {
  // Builds a new value and leaves its input alone. Anything that is not an object comes back as it
  // is.
  if (!v.is_object()) return v;
  Value out = Value::object();
  for (const auto& [key, value] : v.items()) {
    // Null members are dropped at each object level the projection reaches.
    if (value.is_null()) continue;
    // These five are left out when empty, but only directly inside "data". An empty planHash there
    // disappears, while an empty avatarName stays.
    if (data_of_result && value.is_string() && value.get<std::string>().empty() &&
        (key == "commandFingerprint" || key == "planHash" || key == "snapshotId" || key == "restoredFrom" ||
         key == "instanceGlobalObjectId"))
      continue;
    if (key == "warehouseItemId" && value.is_string() && value.get<std::string>().empty()) continue;
    if (value.is_array()) {
      Value list = Value::array();
      // List items are projected as ordinary objects, so the five keys above are kept in them even
      // when empty.
      for (const auto& item : value) list.push_back(project(item, false));
      out[key] = list;
    } else {
      // The key name decides whether the next level counts as result data.
      out[key] = project(value, key == "data");
    }
  }
  return out;
}

// Every field of a production result's data with its initial value.
Value production_data() {
  // ProductionRun overwrites what it observes; the rest reaches the result as set here, such as
  // "pending" for visualReview.
  Value d = Value::object();
  for (const char* key : {"editorVersion", "projectFingerprint", "avatarName", "avatarGlobalObjectId"}) d[key] = "";
  d["prefabs"] = Value::array();
  d["instances"] = Value::array();
  d["sdkDescriptorRecognized"] = false;
  d["officialSdkChecks"] = "not_run";
  d["visualReview"] = "pending";
  d["missingReferences"] = 0;
  d["hasMissingScripts"] = false;
  // process() takes an empty avatarPrefab after an assembly as the sign that the scene could not
  // be confirmed.
  d["observedSelection"] = {{"avatarPrefab", ""}, {"outfits", Value::array()}};
  d["usedSourceIds"] = Value::array();
  d["avatars"] = Value::array();
  d["missingShaderMaterials"] = Value::array();
  d["sdkSignedIn"] = "unknown";
  d["previews"] = Value::array();
  d["materialUse"] = Value::array();
  d["turntable"] = {{"folder", ""}, {"frames", 0}, {"size", 0}};
  d["sdkReview"] = {{"state", "not_run"}, {"platform", ""}, {"overall", ""},
                    {"issues", Value::array()}, {"stats", Value::array()}, {"detail", ""}};
  d["sdkFixesApplied"] = Value::array();
  d["fitChanges"] = Value::array();
  d["fitSkipped"] = Value::array();
  Value ft = Value::object();
  for (const char* key : {"schemaVersion", "evidence", "observedAt", "state", "runtime", "builtParameterBudget"}) ft[key] = "";
  ft["truncated"] = false;
  ft["manualReplayRequired"] = false;
  ft["expressionParametersObserved"] = false;
  ft["sourceSyncedParameterBits"] = 0;
  for (const char* key : {"meshes", "parameters", "components", "patchMenus"}) ft[key] = Value::array();
  d["faceTracking"] = ft;
  return d;
}

}  // namespace

Command read_command(const Value& doc) {
  // A field that is missing or mistyped keeps its initial value and nothing is thrown; refusing
  // the command is left to the later checks.
  Command c;
  if (const auto it = doc.find("schemaVersion"); it != doc.end() && it->is_number_integer()) {
    // A number past the field's range is no version the package serves.
    const bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 0x7fffffffu
                                               : it->get<std::int64_t>() >= -0x7fffffff;
    // Without the range test a plain cast could wrap: 4294967301 is 2^32 + 5 and would come out as
    // 5, a served version. It becomes -1 instead.
    c.schema_version = fits ? static_cast<int>(it->get<std::int64_t>()) : -1;
  }
  c.command_id = text_of(doc, "commandId");
  c.operation = text_of(doc, "operation");
  c.project_id = text_of(doc, "projectId");
  if (const auto it = doc.find("dryRun"); it != doc.end() && it->is_boolean()) c.dry_run = it->get<bool>();
  c.expected_project_fingerprint = text_of(doc, "expectedProjectFingerprint");
  c.payload = empty_payload();
  if (const auto it = doc.find("payload"); it != doc.end()) {
    // An explicit null stands for a command without its payload object.
    c.has_payload = !it->is_null();
    // Walks the known keys, not the sent ones, so unknown members are ignored.
    if (it->is_object())
      for (auto& [key, value] : c.payload.items()) {
        const auto member = it->find(key);
        // A member of another type is treated as absent: a planHash sent as the number 7 leaves
        // the empty text in place.
        if (member == it->end() || member->type() != value.type()) continue;
        if (key != "packageDependencies") {
          value = *member;
          continue;
        }
        // Dependencies are rebuilt with just their two text members. Items that are not objects
        // are skipped, and a missing version becomes empty text.
        for (const auto& dep : *member)
          if (dep.is_object())
            value.push_back({{"packageId", text_of(dep, "packageId")}, {"version", text_of(dep, "version")}});
      }
  }
  return c;
}

Value core_result(const Command* command, const std::string& status) {
  Value r = Value::object();
  r["schemaVersion"] = 1;
  // Without a command, or with a blank id, the result still carries an id: "unknown".
  r["commandId"] = command && !is_blank(command->command_id) ? command->command_id : "unknown";
  r["operation"] = "";
  r["status"] = status;
  r["changedPaths"] = Value::array();
  r["diagnostics"] = Value::array();
  r["data"] = empty_data();
  // Only a version 4 command has its operation and dry-run flag echoed. Others get schemaVersion 1
  // and an empty operation.
  if (command && command->schema_version == 4) {
    r["schemaVersion"] = 4;
    r["operation"] = command->operation;
    r["data"]["dryRun"] = command->dry_run;
    // Echoes the plan the job was given, and for a restore the snapshot, so the result can be
    // matched to its request.
    if (command->operation == "execute_production_job" && r["data"]["planHash"] == "")
      r["data"]["planHash"] = command->payload["planHash"];
    if (command->operation == "restore_project" && r["data"]["restoredFrom"] == "")
      r["data"]["restoredFrom"] = command->payload["snapshotId"];
  }
  return r;
}

std::string serialize_core_result(const Value& result) {
  // Results of other versions keep their empty fields and are written out in full.
  if (result.value("schemaVersion", 0) != 4) return qor::support::json::write_pretty(result);
  Value out = project(result, false);
  const Value& data = result["data"];
  // A real job that failed before it had a snapshot is written without its "data" member. With a
  // snapshot id, or as a dry run, the data stays.
  if (result["operation"] == "execute_production_job" && result["status"] == "failed" &&
      !data.value("dryRun", false) && data.value("snapshotId", std::string()).empty())
    out.erase("data");
  return qor::support::json::write_compact(out);
}

// The command may be null: production_entry() needs a failed result before it has parsed one, and
// fills in the id and operation afterwards.
Value production_result(const Command* command, const std::string& status) {
  Value r = Value::object();
  r["schemaVersion"] = 5;
  r["commandId"] = command ? command->command_id : "";
  r["operation"] = command ? command->operation : "";
  r["status"] = status;
  r["changedPaths"] = Value::array();
  r["diagnostics"] = Value::array();
  r["data"] = production_data();
  return r;
}

}  // namespace standin
