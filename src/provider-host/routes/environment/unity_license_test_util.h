#pragma once
// Test helper for the Unity licence tests: a copy of the stand-in editor
// installed as a Unity Hub editor.

#include <filesystem>
#include <string>

namespace qor::host::testing {

// Installs the stand-in editor (QOR_BIN_DIR/unity-standin) as
// <editors>/<version>/Editor/Unity with its version resource and returns the
// editor root <editors>/<version>. Fails the current test when it cannot.
std::filesystem::path install_standin_editor(const std::filesystem::path& editors, const std::string& version);

}  // namespace qor::host::testing
