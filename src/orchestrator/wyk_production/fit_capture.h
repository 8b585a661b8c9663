#pragma once
// Capturing a garment's fit from the two files the editor package keeps in a
// line's work project: the baseline `.qor/wyk-fit-baseline.json` (each
// garment's objects as the assembly left them) and the report
// `.qor/bridge/wyk-fit-changes.json` (what moved since, written when the user
// saves the scene). Also the changes digest a user reviews, composing a fit
// from baseline and changes, settling both files after a save, and saving a
// garment's changes into the fit store.
//
// The files are read and written without locks; each write replaces a whole
// file by renaming a fresh temporary file over it, and every write and
// removal resolves the names below the project root without following links.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/fit_documents.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

inline constexpr std::string_view FIT_BASELINE_FILE = ".qor/wyk-fit-baseline.json";
inline constexpr std::string_view FIT_CHANGES_FILE = ".qor/bridge/wyk-fit-changes.json";

// The report's changes when it is readable, of this line and provably newer
// than the line's `observedAt` (strictly, after normalising both; a line
// without `observedAt` takes any valid report); else the line's `fitChanges`.
// The report is read in the line's work project below `data_folder`; a link
// on the way (at `projects`, the project, `.qor` or `.qor/bridge`) leaves it
// unread.
std::vector<GarmentFitChanges> choose_reported_fit_changes(const support::RootName& data_folder,
                                                           const ProductionRun& line);

// The compact digest input {binding, missing, moved, runId, sourceId} and its
// SHA-256 as 64 lowercase hex digits.
std::string fit_changes_digest_input(std::string_view run_id, std::string_view source_id,
                                     const GarmentFitChanges& changes);
std::string compute_fit_changes_digest(std::string_view run_id, std::string_view source_id,
                                       const GarmentFitChanges& changes);

// The baseline in the open work project, or none when unreadable (a link on
// the way included) or malformed.
std::optional<FitBaseline> read_project_fit_baseline(const support::BeneathDir& project);

// One object per surviving baseline object in baseline order: the first
// moved entry of its path, else the baseline object; missing paths left out.
std::vector<FitObject> compose_fit_objects(const BaselineGarment& garment, const GarmentFitChanges& changes);

// Whole-file writes of the two documents at their places below
// the open work project (folders created); store_failed with the OS text.
// No link below the project is followed (ELOOP). A failed write leaves the
// target as it was.
std::expected<void, AppErrorV1> write_fit_baseline_file(const support::BeneathDir& project,
                                                        const FitBaseline& baseline);
std::expected<void, AppErrorV1> write_fit_changes_report(const support::BeneathDir& project,
                                                         const FitChangesFile& report);

// After garment `source_id` was stored with `objects`: the baseline takes the
// objects and is written; the garment leaves the line's `fitChanges` (in
// memory) and the report (rewritten, or deleted once empty).
// Both files are in the open work project `project`.
std::expected<void, AppErrorV1> settle_saved_garment(const support::BeneathDir& project, ProductionRun& line,
                                                     FitBaseline baseline, std::string_view source_id,
                                                     const std::vector<FitObject>& objects);

// What a line shows of its garments: the reported changes and the stored
// fit of every selected outfit that has one. Never fails.
struct ReportedFitChanges {
  std::vector<GarmentFitChanges> fit_changes;
  std::vector<FitRef> fits;
  bool operator==(const ReportedFitChanges&) const = default;
};
ReportedFitChanges read_fit_changes(const support::RootName& data_folder, const ProductionRun& line);

// Saves the reported changes of garment `source_id` of line `run_id` as a
// stored fit named `name` (an update when the garment already has a fit on
// this Avatar), settles the files and saves the line.
std::expected<StoredFit, AppErrorV1> save_fit(WykProductionService& service, std::string_view run_id,
                                              std::string_view source_id, std::string_view name,
                                              std::string_view changes_digest);

}  // namespace qor::orchestrator
