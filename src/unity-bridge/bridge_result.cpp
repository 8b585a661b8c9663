/*
 * Reads and writes the editor's answer purely through the records in the header, so a change of
 * format belongs there.
 */
#include "unity-bridge/bridge_result.h"

#include "unity-bridge/bridge_request.h"

namespace qor::bridge {

std::string_view unity_result_status_display_name(UnityResultStatus status) {
  switch (status) {
    case UnityResultStatus::succeeded: return "Succeeded";
    case UnityResultStatus::failed: return "Failed";
    case UnityResultStatus::rejected: return "Rejected";
  }
  // Reached only by a value outside the enumeration, since each status returns above.
  return "Failed";
}

std::expected<UnityResult, codec::CodecError> parse_unity_result(std::string_view bytes) {
  return codec::decode_text<UnityResult>(bytes);
}

codec::Value encode_unity_result(const UnityResult& result) { return codec::encode(result); }

std::filesystem::path bridge_result_path(const std::filesystem::path& project_root, std::string_view command_id) {
  return bridge_folder(project_root) / (std::string(command_id) + ".result.json");
}

}  // namespace qor::bridge
