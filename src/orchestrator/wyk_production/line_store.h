#pragma once
// Where production lines live: one JSON document per line,
// `runs/<runId>.json` in the production data folder, loaded whole, changed
// in memory and saved whole. Also the questions many line operations share:
// the usual duration of each kind of step, whether a line's work project
// still matches its recorded fingerprint, and whether Unity holds it open.
//
// A run id is 1 to 100 characters of ASCII letters, digits and "-", so it is
// always one safe path segment. The store checks ids; it never makes them.
//
// Errors are production errors (errors.h) unless a port error is passed on.
// No lock is taken on a document: callers run at most one changing operation
// of a line at a time. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_RUN_ID_CHARS = 100;
inline constexpr std::size_t LISTED_LINES = 30;

// True when `run_id` is a valid run id (above).
bool is_valid_run_id(std::string_view run_id);

// True when `a` and `b` name the same path component by component: repeated
// and trailing "/" and "." components do not matter; a leading "/" does.
// "\" is an ordinary character.
bool same_path_text(std::string_view a, std::string_view b);

// The document path `runs/<runId>.json`, or run_invalid
// "Invalid production run identity.".
std::expected<std::filesystem::path, AppErrorV1> line_record_path(const WykProductionService& service,
                                                                   std::string_view run_id);

// The line `run_id`. Errors: run_invalid (the id; or "Run project binding
// changed." when the document's runId or projectRoot is not this line's),
// run_not_found, store_failed (read failure; the reader's message with line
// and column). An older line with a restore point and no version records
// gets its legacy record in memory (until the next save stores it).
std::expected<ProductionRun, AppErrorV1> load_line(const WykProductionService& service, std::string_view run_id);

// Writes `line` whole as `runs/<runId>.json` with write_store_document.
// Drops the usual-duration cache. Errors: run_invalid, store_failed.
std::expected<void, AppErrorV1> save_line(WykProductionService& service, const ProductionRun& line);

// Writes `bytes` as the document `relative` below `data_folder` (the folder
// created, the folders below it made without following links, so a link at
// `runs`, `records` or any folder on the way refuses the write): through a
// temporary file named like the document with the extension "pending",
// flushed, renamed over the document, then the folder flushed, so a crash
// leaves the old or the new document. Whatever stands at the pending name (a
// crash's leftover, a link, a FIFO) is removed as a name first and a fresh
// file made; the document is replaced, never written where it stands.
// store_failed with the system's text on failure; until the rename the
// document is untouched, and a failed flush of the folder after it is
// reported although the document is already the new one.
std::expected<void, AppErrorV1> write_store_document(const support::RootName& data_folder,
                                                     std::string_view relative, std::string_view bytes);

// The LISTED_LINES lines with the greatest ids, descending by bytes. A
// missing `runs` lists as empty; every `*.json` entry is loaded and the first
// failure fails the whole listing; other entries are ignored.
std::expected<std::vector<ProductionRun>, AppErrorV1> list_line_records(const WykProductionService& service);

// Step key -> usual duration in whole seconds (median of the succeeded steps
// of the 30 newest lines, rounded half up). Never fails; unreadable lines are
// skipped. Cached against the listing of `runs`.
std::map<std::string, std::uint64_t> compute_usual_step_durations(WykProductionService& service);

// (unchanged, current fingerprint) of the line's work project; an older
// "sha256:" fingerprint is compared in its own form, read in full only until
// it has matched once at the project's present current form (the service
// remembers the match). Port errors unchanged.
std::expected<std::pair<bool, std::string>, AppErrorV1> compare_project_fingerprint(
    const WykProductionService& service, const ProductionRun& line);

// Succeeds when the project is unchanged, and then sets the in-memory
// `projectFingerprint` to the current form (not saved); project_drift
// "The project changed. Reinspect it before assembly." otherwise.
std::expected<void, AppErrorV1> ensure_project_unchanged(const WykProductionService& service, ProductionRun& line);

// Fails with project_open when Unity holds the line's project open; load
// errors are returned.
std::expected<void, AppErrorV1> ensure_line_project_closed(const WykProductionService& service,
                                                           std::string_view run_id);

// The port's editors and library inputs, unchanged.
std::vector<ProductionEditor> list_available_editors(const WykProductionService& service);
std::expected<std::vector<ProductionSource>, AppErrorV1> list_available_sources(const WykProductionService& service);

// run_not_found with its sentence.
AppErrorV1 run_not_found_error();

}  // namespace qor::orchestrator
