#pragma once
// VPM package ids that production pins by name: recipes must record the
// exact versions of both, and the work-project adapter's table of known
// packages lists the avatar framework under the same id.

#include <string_view>

namespace qor::orchestrator {

inline constexpr std::string_view AVATARS_SDK_PACKAGE_ID = "com.vrchat.avatars";
inline constexpr std::string_view MODULAR_AVATAR_PACKAGE_ID = "nadena.dev.modular-avatar";

}  // namespace qor::orchestrator
