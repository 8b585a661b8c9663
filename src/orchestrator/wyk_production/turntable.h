#pragma once
// The turntable bake: 60 frames of the assembled Avatar rendered in Unity
// into `<projectRoot>/.qor/turntables/<commandId>/frame-NN.png`, checked
// frame by frame (no links, no folders, 1 to MAX_TURNTABLE_FRAME_BYTES
// bytes, inside the project), recorded in the line's release record, older
// frame folders pruned once a bake has succeeded; and reading one recorded
// frame for display.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/release_record.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"
#include "support/json/json.h"

namespace qor::orchestrator {

inline constexpr std::uint32_t TURNTABLE_FRAMES = 60;
inline constexpr std::uint32_t TURNTABLE_SIZE = 512;
inline constexpr std::uint64_t MAX_TURNTABLE_FRAME_BYTES = 0xA0000;  // 655,360

// 1 to 160 ASCII characters: a letter or digit, then letters, digits, "_", "-".
bool is_valid_turntable_command_id(std::string_view id);

// Nothing when a bake may start: the line is releasable, Unity does not
// hold its project (project_open), and the project is unchanged since its
// last check (project_drift).
std::expected<void, AppErrorV1> check_turntable_preconditions(WykProductionService& service,
                                                              std::string_view run_id);

// The body of a bake task (see the header comment): nothing or the error
// that ends the task. The step "turntable" records the outcome.
std::expected<void, AppErrorV1> run_turntable_bake(WykProductionService& service, std::string_view run_id,
                                                   LineTask& task);

// The Turntable of what Unity reported (`facts.turntable`), every frame
// checked in the open work project `project`; receipt_invalid with the first
// fault.
std::expected<Turntable, AppErrorV1> build_turntable(const support::json::Value& reported,
                                                     const support::BeneathDir& project,
                                                     std::string_view unity_fingerprint, std::string_view baked_at);

// The path of frame `index` of folder `command_id` in the open work project,
// checked: turntable_invalid (a bad folder name or index), turntable_missing
// (no such entry, or a link on the way: every name below the project is
// taken without following one), turntable_unusable (a link, a folder, empty
// or too large).
std::expected<std::filesystem::path, AppErrorV1> turntable_frame_path(const support::BeneathDir& project,
                                                                      std::string_view command_id,
                                                                      std::uint32_t index);

// Removes every real folder of the open project's `.qor/turntables` but
// `keep`; links and files stay, failures are ignored, links are never
// followed (a link at `.qor` or `.qor/turntables` prunes nothing).
void prune_turntable_folders(const support::BeneathDir& project, const std::optional<std::string>& keep);

// The PNG bytes of frame `index` of the line's recorded turntable, read in
// the line's work project below the data folder (project_missing when it
// cannot be opened, a link in its place or at `projects` included).
std::expected<std::string, AppErrorV1> read_turntable_frame(WykProductionService& service, std::string_view run_id,
                                                            std::uint32_t index);

}  // namespace qor::orchestrator
