#include "provider-host/editor_verifier.h"

#include <filesystem>
#include <system_error>

#include "platform/executable_version.h"

namespace qor::host {

namespace fs = std::filesystem;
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

class DefaultEditorVerifier final : public EditorVerifier {
 public:
  std::variant<VerifiedEditor, EditorRefusal> verify(const std::string& folder) const override {
    std::error_code ec;
    const fs::path root(folder);
    std::string exe;
    if (fs::is_regular_file(root, ec)) {
      exe = folder;
    } else if (!fs::is_directory(root, ec)) {
      return EditorRefusal{std::nullopt, "qor.editor_verify.target_missing", folder + " does not exist"};
    } else if (fs::is_regular_file(root / "Editor" / "Unity.exe", ec)) {
      exe = (root / "Editor" / "Unity.exe").string();
    } else if (fs::is_regular_file(root / "Unity.exe", ec)) {
      exe = (root / "Unity.exe").string();
    } else {
      return EditorRefusal{std::nullopt, "qor.editor_verify.exe_missing",
                           "no Unity.exe under " + folder + " (tried Editor/Unity.exe, Unity.exe)"};
    }
    auto version = platform::read_executable_version(exe);
    if (!version) return EditorRefusal{exe, "qor.editor_verify.identity_unreadable", version.error()};
    // The host's reader never finds a version resource; should one appear,
    // its text is not trusted as an editor identity without a version check.
    return EditorRefusal{exe, "qor.editor_verify.not_an_editor", "unrecognised version " + *version};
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
