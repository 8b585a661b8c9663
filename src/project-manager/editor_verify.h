#pragma once
// Whether a folder or a file is a Unity editor, which version it is, and how
// that version relates to the production editor. The identity comes from the
// executable's version resource, never from folder names, except on this
// host's own Hub layout (see HostEditorVersionReader). The editor is never
// started; nothing is written.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <expected>

#include "orchestrator/environment/editor_targets.h"

namespace qor::pm {

struct VerifiedEditor {
  std::string root;        // the folder whose Editor sub-folder holds the executable
  std::string executable;  // the executable that was read
  orchestrator::UnityVersion version;
  orchestrator::EditorTargetFinding target;
};

struct EditorVerifyError {
  std::string code;  // "qor.editor_verify.…"
  std::string message;
  std::optional<std::string> path;  // the executable, where one was found
  friend bool operator==(const EditorVerifyError&, const EditorVerifyError&) = default;
};

// Reads the version texts of an executable: a non-empty list in order, or a
// failure message.
class EditorVersionReader {
 public:
  virtual ~EditorVersionReader() = default;
  virtual std::expected<std::vector<std::string>, std::string> read_version(const std::string& executable) const = 0;
};

// The version resource's ProductVersion then FileVersion texts, for each
// translation in order (the default 0409/04B0 when the resource lists none),
// NULs dropped from the end, trimmed, without repeats. Stateless.
class VersionResourceReader final : public EditorVersionReader {
 public:
  std::expected<std::vector<std::string>, std::string> read_version(const std::string& executable) const override;
};

// This host's reader: the version resource where the executable carries one;
// without it, an executable named "Unity" in an "Editor" folder (the Hub
// layout <editors>/<version>/Editor/Unity) gives the Hub folder's name; any
// other executable fails as VersionResourceReader does. Stateless.
class HostEditorVersionReader final : public EditorVersionReader {
 public:
  std::expected<std::vector<std::string>, std::string> read_version(const std::string& executable) const override;
};

// The executable names an editor folder may hold, tried in order, first in
// its "Editor" sub-folder, then in the folder itself.
struct EditorLayout {
  std::vector<std::string> executable_names;
};
EditorLayout windows_editor_layout();  // "Unity.exe"
EditorLayout host_editor_layout();     // "Unity", then "Unity.exe"

// Verifies `path` (a file is taken as the executable whatever its name; a
// folder is searched as `layout` says) with `reader`. Codes:
// "qor.editor_verify.target_missing", "qor.editor_verify.exe_missing",
// "qor.editor_verify.identity_unreadable", "qor.editor_verify.not_an_editor".
std::expected<VerifiedEditor, EditorVerifyError> verify_editor_root(const std::string& path,
                                                                    const EditorVersionReader& reader,
                                                                    const EditorLayout& layout);

// verify_editor_root with this host's reader and layout.
std::expected<VerifiedEditor, EditorVerifyError> verify_editor_at(const std::string& path);

}  // namespace qor::pm
