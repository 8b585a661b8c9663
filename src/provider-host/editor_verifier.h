#pragma once
// The host's default editor verification: the folder must hold "Unity.exe" in
// its "Editor" sub-folder (or in the folder itself) whose version resource
// names the editor's version.

#include <memory>

#include "provider-host/services.h"

namespace qor::host {

// The default verifier; stateless.
std::shared_ptr<const EditorVerifier> default_editor_verifier();

// The reply value of environment.verifyEditor for one verification result.
support::json::Value editor_verification_json(const std::variant<VerifiedEditor, EditorRefusal>& result);

}  // namespace qor::host
