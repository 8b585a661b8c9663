#pragma once
// Source import: the packages a production line chose end up as ordinary
// assets under Assets/ of its work project. Each chosen local input is
// turned into a plain package file (the package cache), proven to be the
// one a recipe asked for, unpacked into the project's staging area
// (`.qor/imports/prodjob-<id>/`), and every unpacked asset is checked (safe
// path, not in the line's work-scene folder Assets/QOR, GUID identity). A
// legacy copy of a known shader or tool package is held back until every
// input is unpacked: when the package is to be installed through the VPM
// environment instead, the copy is left out. Then the planned files are
// copied into the project.
//
// Unity is not started. Runs on the production task's thread; the VPM
// environment lock is held only while the legacy-install candidates are
// built, the package installs and extractions take their own locks, and the
// work project itself is not locked. Nothing is rolled back: a failure
// leaves what was staged, installed, deleted or copied before it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/run_sources.h"
#include "orchestrator/task_contract.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "orchestrator/task_runtime/task_context.h"
#include "project-manager/vpm/repo_fetch.h"
#include "support/json/json.h"

namespace qor::host {

// How an import reaches its task.
struct SourceImportHooks {
  // Polled once per chosen input, before its package is touched; its error
  // (the task's cancellation) ends the import.
  std::function<std::expected<void, orchestrator::AppErrorV1>()> check_cancelled;
  // Receives each progress event.
  std::function<void(support::json::Value)> report_progress;
};

// Hooks over a production task: its cancellation poll (correlation
// "wyk-production") and its progress events. `task` outlives the hooks.
SourceImportHooks task_import_hooks(orchestrator::TaskContext& task);

// The command identifier of the n-th chosen input's staging folder:
// "<runId>-<n>", or "<runId>-r<revision>-<n>" when replacing.
std::string import_staging_id(const orchestrator::ProductionRun& line, std::size_t n, bool replacing);

// The progress event of an import: the line progress of a copy of the line's
// last step named `text` (its key and start time kept). The line has a step.
support::json::Value import_progress(const orchestrator::ProductionRun& line, std::string_view text);

// Imports the line's `choices` into its work project and returns one
// PreparedSource per choice, in their order (asset paths in ascending byte
// order; folder assets not listed). `replaced` is null for a first import;
// otherwise the sources the new choices replace: what they brought and the
// new import does not write again is removed (with Assets/QOR) just before
// the copy, and a planned file that is already there is skipped when equal
// and overwritten when not, where a first import refuses it ("Work project
// already contains <destination>."). Errors are production errors, first
// one wins (see the source import's table: source_missing, the package
// cache's, source_unreadable, recipe_material_changed, source_invalid,
// asset_conflict, the VPM environment's, import_failed), and the hooks'
// cancellation. A line without a step is refused (import_failed) before
// anything is done. `trees` are the production data folder and the warehouse; `limits`
// are for the known-package installs (tests point them at loopback
// servers).
std::expected<std::vector<orchestrator::PreparedSource>, orchestrator::AppErrorV1> import_local_sources(
    bdl::BdlStore& store, const ProductionTrees& trees, const orchestrator::ProductionRun& line,
    const SourceImportHooks& hooks, const std::vector<orchestrator::PreparedSource>* replaced,
    const pm::vpm::VpmHttpLimits& limits = {});

}  // namespace qor::host
