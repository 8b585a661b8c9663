#pragma once
// The host's default editor verification: the editor verification of the
// project manager (verify_editor_at) with this host's reader and layout,
// answered in the host's terms.

#include <memory>

#include "provider-host/faces/services.h"

namespace qor::host {

// The default verifier; stateless.
std::shared_ptr<const EditorVerifier> default_editor_verifier();

// The reply value of environment.verifyEditor for one verification result.
support::json::Value editor_verification_json(const std::variant<VerifiedEditor, EditorRefusal>& result);

}  // namespace qor::host
