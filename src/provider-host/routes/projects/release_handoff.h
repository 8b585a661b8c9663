#pragma once
// The release hand-off: release.openForHandoff and release.openForInspection
// open the production work project in the Unity editor for a recorded build.
// The route checks the request, the build record, its release state (hand-off
// only) and the editor to use, then submits a task that launches the editor
// (or finds it already open through its handshake) and ends with
// {schemaVersion, [operation,] buildId, projectId, editor, occurredAt}.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/host/dispatch.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"
#include "support/fs/root_sources.h"
#include "unity-bridge/editor_handoff.h"

namespace qor::host {

// One editor the hand-off may use.
struct EditorCandidate {
  std::string exe_path;
  std::string version;
  bool verified = false;  // verified from the selected folder just now
  bool operator==(const EditorCandidate&) const = default;
};

// What the hand-off task owns.
struct ReleaseHandoffInput {
  std::string build_id;
  std::string project_id;
  support::ConfiguredText project_folder;  // the work project the editor opens: the configured project root
  std::string exe_path;
  std::string version;
  std::string correlation_id;
  std::string method;  // "release.openForHandoff" or "release.openForInspection"
};

// Opens the work project in an editor, or brings forward the one already
// open. Runs on a task thread.
class ReleaseHandoffLauncher {
 public:
  struct Launched {};
  struct TimedOut {};  // no handshake in time
  struct Failed {
    std::string text;  // the handshake could not be read, or the editor not started
  };
  using Outcome = std::variant<Launched, TimedOut, Failed>;
  virtual ~ReleaseHandoffLauncher() = default;
  virtual Outcome launch_release_handoff(const ReleaseHandoffInput& input) = 0;
};

// The launcher over the editor hand-off: an editor whose handshake is live is
// brought forward; otherwise `exe_path` is started on the work project and
// its handshake awaited for up to `limit`, then its window brought forward (a
// window that cannot be focused does not fail the hand-off).
std::shared_ptr<ReleaseHandoffLauncher> new_editor_handoff_launcher(
    std::shared_ptr<const bridge::EditorHandoff> editors, orchestrator::RunDuration limit = {900, 0});

// The release state a build record allows.
struct ReleaseOpenable {
  enum class Kind { openable, blocked, unknown } kind = Kind::unknown;
  std::string state;  // for blocked: the record's status text
};
ReleaseOpenable release_openable_status(const Value& record);

// The text of member `projectId` / `unityEditorVersion`; none when absent,
// not a string or empty.
std::optional<std::string> json_project_id(const Value& record);
std::optional<std::string> json_unity_editor_version(const Value& record);

// The first verified candidate whatever its version; else the first stored
// one whose version equals `wanted` once both are trimmed of white space.
std::optional<EditorCandidate> pick_editor_for_version(const std::vector<EditorCandidate>& candidates,
                                                       std::string_view wanted);

// What the pre-check hands to the submission.
struct ReleaseHandoffPlan {
  std::string build_id;
  std::string project_id;
  EditorCandidate editor;
  support::ConfiguredText project_folder;  // the configured project root the build ran in
  orchestrator::TaskRuntimeHandle runtime;
  std::shared_ptr<ReleaseHandoffLauncher> launcher;
};

// The pre-check; an error is the reply to send.
std::expected<ReleaseHandoffPlan, DispatchOutcome> prepare_release_handoff(const ProviderHostState& state,
                                                                           const Value& payload,
                                                                           const RequestIds& ids,
                                                                           bool check_release_state);

// Submits the hand-off task; the accepted reply or "unavailable".
DispatchOutcome start_release_handoff(ReleaseHandoffPlan plan, const RequestIds& ids, std::string_view method);

// The task body: cancelled before the launch, else the launch's outcome.
orchestrator::TaskBodyResult run_release_handoff_launch_task(const ReleaseHandoffInput& input,
                                                              ReleaseHandoffLauncher& launcher,
                                                              orchestrator::TaskContext& context);

// Both methods: the pre-check, then the submission.
DispatchOutcome handle_release_handoff(const ProviderHostState& state, std::string_view method,
                                       const RequestIds& ids, const Value& payload);

}  // namespace qor::host
