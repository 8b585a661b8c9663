/*
 * Builds the dry-run command for one avatar inspection, choosing the schema version by operation
 * and leaving fields it doesn't set at their defaults.
 */
#include "unity-bridge/inspection_command.h"

namespace qor::bridge {

BridgeCommand new_inspection_bridge_command(std::string command_id, std::string project_id,
                                            BridgeOperation operation, std::string avatar_global_object_id) {
  BridgeCommand command;
  // An operation not listed here gets schema 1, so another one that needs schema 3 must be added.
  const bool newer = operation == BridgeOperation::inspect_avatar_references ||
                     operation == BridgeOperation::inspect_lighting ||
                     operation == BridgeOperation::inspect_upload_readiness;
  command.schema_version = newer ? 3 : 1;
  command.command_id = std::move(command_id);
  command.operation = operation;
  command.project_id = std::move(project_id);
  command.dry_run = true;
  command.payload.avatar_global_object_id = std::move(avatar_global_object_id);
  return command;
}

}  // namespace qor::bridge
