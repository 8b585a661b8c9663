#pragma once
// The bridge command that asks Unity for one dimension of an avatar
// inspection. Inspections only look: every such command is a dry run.

#include <string>

#include "unity-bridge/bridge_request.h"

namespace qor::bridge {

// A dry-run command `command_id` for `operation` in project `project_id`
// about the avatar `avatar_global_object_id`: schema 3 for
// inspect_avatar_references, inspect_lighting and inspect_upload_readiness
// (the editor's newer inspections), else 1; no expected fingerprint; every
// other payload text and list empty, every optional member absent. The
// caller checks the command id before the request is written.
BridgeCommand new_inspection_bridge_command(std::string command_id, std::string project_id,
                                            BridgeOperation operation, std::string avatar_global_object_id);

}  // namespace qor::bridge
