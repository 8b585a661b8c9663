#pragma once
// How a production line comes into being and is prepared: create_line checks
// the material choices and the editor and writes the new line in phase
// "preparing" (quick, on the caller's thread); prepare_line, a task body,
// has the port make the work project, import the materials and let Unity
// identify the prefabs, as the steps "project", "materials" and "inspect";
// reinspect_line, a task body, lets Unity look at a retained project again.
// Every Unity, library and project action goes through the port.

#include <expected>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_SOURCE_CHOICES = 64;

// 1 to 64 choices, at most one avatar, and (unless some role is "auto")
// exactly one avatar and at least one outfit; ids non-empty and distinct.
std::expected<void, AppErrorV1> validate_source_choices(const std::vector<SourceChoice>& choices);

// Writes the new line `run_id` for `choices` and the editor at
// `editor_path`, after checking the choices, the id (run_invalid), that no
// such line exists (run_exists), that the library still offers every choice
// (source_missing, before the editor is verified) and the editor (the port's
// error). Nothing is written on failure.
std::expected<void, AppErrorV1> create_line(WykProductionService& service, std::string_view run_id,
                                            const std::vector<SourceChoice>& choices, std::string_view editor_path);

// The preparation task body of the line `run_id`. Every outcome after the
// load, cancellation included, is recorded on the line by finish_line_step.
std::expected<void, AppErrorV1> prepare_line(WykProductionService& service, std::string_view run_id, LineTask& task);

// The reinspection task body: prepare_incomplete (nothing saved) for a line
// without prepared sources; else step "reinspect", then phase "succeeded"
// when the line is still assembled as selected, else "ready", and the
// confirmed plan digest dropped.
std::expected<void, AppErrorV1> reinspect_line(WykProductionService& service, std::string_view run_id, LineTask& task);

// True when the line was assembled and the observed selection has its
// selection's avatar and the same set of outfits (all six fields equal).
bool is_assembled_as_selected(const ProductionRun& line);

}  // namespace qor::orchestrator
