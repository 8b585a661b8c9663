#include "provider-host/faces/editor_verifier.h"

#include "project-manager/editor_verify.h"

namespace qor::host {

using support::json::Value;

std::string_view unity_classification_word(UnityClassification c) {
  switch (c) {
    case UnityClassification::production_target: return "production_target";
    case UnityClassification::migration_source: return "migration_source";
    case UnityClassification::other_unity_version: return "other_unity_version";
    case UnityClassification::tuanjie_family: return "tuanjie_family";
  }
  return "other_unity_version";
}

namespace {

UnityClassification classification_of(orchestrator::EditorTargetClass c) {
  switch (c) {
    case orchestrator::EditorTargetClass::production_target: return UnityClassification::production_target;
    case orchestrator::EditorTargetClass::migration_source: return UnityClassification::migration_source;
    case orchestrator::EditorTargetClass::other_unity_version: return UnityClassification::other_unity_version;
    case orchestrator::EditorTargetClass::tuanjie_family: return UnityClassification::tuanjie_family;
  }
  return UnityClassification::other_unity_version;
}

class DefaultEditorVerifier final : public EditorVerifier {
 public:
  std::variant<VerifiedEditor, EditorRefusal> verify(const std::string& folder) const override {
    auto verified = pm::verify_editor_at(folder);
    if (!verified) return EditorRefusal{verified.error().path, verified.error().code, verified.error().message};
    return VerifiedEditor{verified->root,
                          verified->executable,
                          verified->version.text,
                          classification_of(verified->target.target_class),
                          std::string(verified->target.guidance_code),
                          verified->version.china_revision.has_value()};
  }
};

}  // namespace

std::shared_ptr<const EditorVerifier> default_editor_verifier() { return std::make_shared<DefaultEditorVerifier>(); }

Value editor_verification_json(const std::variant<VerifiedEditor, EditorRefusal>& result) {
  Value v = Value::object();
  if (const auto* e = std::get_if<VerifiedEditor>(&result)) {
    v["verdict"] = "verified";
    v["editorRoot"] = e->editor_root;
    v["exePath"] = e->exe_path;
    v["version"] = e->version;
    v["classification"] = unity_classification_word(e->classification);
    v["guidanceCode"] = e->guidance_code;
    v["chinaDistribution"] = e->china_distribution;
  } else {
    const auto& r = std::get<EditorRefusal>(result);
    v["verdict"] = "refused";
    v["exePath"] = r.exe_path ? Value(*r.exe_path) : Value(nullptr);
    v["code"] = r.code;
    v["detail"] = r.detail;
  }
  v["schemaVersion"] = "0.1";
  return v;
}

}  // namespace qor::host
